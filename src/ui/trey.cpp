/*
 * Holds the recording flag and the troubles, asks for the waiting count when needed, and reduces
 * them to a kind code with a tooltip, from which stroka_sostoyaniya makes a menu line. Setters
 * that change what is shown end in izmeneno, which wakes one listener; the new state is then
 * pulled through seychas. History is written in two steps: otlozhit builds a record in memory, and
 * zapisat_otlozhennye rewrites the file with the whole batch. History readers go to the file, so a
 * record kept but not yet written is not seen. PrezhneeOkno needs zapomnit before vernut, which
 * otherwise has nothing to bring forward.
 */
#include "ui/trey.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "obnovlenie/obnovlenie.h"
#include "os/atomarno.h"
#include "os/okna.h"
#include "os/sistema.h"
#include "yadro/konsol.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace fs = std::filesystem;

std::pair<std::string, std::string> pokazat(bool zapis, long long zhdut,
                                            const std::optional<std::string>& oshibka) {
    if (zapis) return {"zapis", yazyki::t("tr_zapis")};
    // An empty trouble text counts as no trouble. The cut to PODPIS_MAKS covers the whole label,
    // translated prefix included.
    if (oshibka && !oshibka->empty())
        return {"oshibka", utf8::pervye(yazyki::t("tr_oshibka") + ": " + *oshibka, PODPIS_MAKS)};
    if (zhdut > 0) return {"otpravka", yazyki::t("tr_otpravka") + " (" + std::to_string(zhdut) + ")"};
    return {"gotov", yazyki::t("tr_gotov")};
}

size_t slov(const std::string& tekst) {
    return utf8::chislo_slov(tekst);
}

std::string korotko(const std::string& tekst, size_t n) {
    std::string s;
    for (const auto& slovo : utf8::slova(tekst)) s += (s.empty() ? "" : " ") + slovo;
    if (utf8::simvolov(s) <= n) return s;
    // One character is given up for the ellipsis: with n = 5, "ab  cd ef" becomes "ab cd ef" (8
    // characters) and then "ab c…". The test on n keeps n - 1 from wrapping round when n is 0.
    return utf8::pervye(s, n > 0 ? n - 1 : 0) + "…";
}

namespace {

// The tooltip's words without the program's name in front: "Talvo", the spaces a language puts before
// its colon (French: a no-break space), the colon (or the full-width one of Chinese and Japanese) and
// the spaces after it.
std::string bez_imeni(const std::string& podpis) {
    if (podpis.rfind("Talvo", 0) != 0) return podpis;
    // Returns the first position at or after i that holds none of the three spaces. The steps of
    // 1, 2 and 3 are their UTF-8 lengths in bytes. Since i moves only over matched bytes it never
    // passes the end, where compare would throw.
    auto probely = [&](size_t i) {
        for (;;) {
            if (podpis.compare(i, 1, " ") == 0)
                i += 1;
            else if (podpis.compare(i, 2, "\u00a0") == 0)
                i += 2;
            else if (podpis.compare(i, 3, "\u202f") == 0)
                i += 3;
            else
                return i;
        }
    };
    // 5 is the length of "Talvo". For "Talvo: ready" the colon is found at 5, the space after it
    // is skipped and "ready" is returned; "Talvo ready" has no colon and comes back whole.
    size_t i = probely(5);
    if (podpis.compare(i, 1, ":") == 0)
        i += 1;
    else if (podpis.compare(i, 3, "\uff1a") == 0)
        i += 3;
    else
        return podpis;
    return podpis.substr(probely(i));
}

}  // namespace

std::string stroka_sostoyaniya(const std::string& kod, const std::string& podpis,
                               const Podskazka& podskazka) {
    // Resolved before kod is looked at, so a hint given as a function runs for every kind, and it
    // must hold a callable: an empty one throws std::bad_function_call.
    const std::string hint = std::holds_alternative<std::string>(podskazka)
                                 ? std::get<std::string>(podskazka)
                                 : std::get<std::function<std::string()>>(podskazka)();
    if (kod == "gotov") {
        for (const char* klyuch : {"podskazka_nazhmite", "podskazka_derzhite"}) {
            // The hint is a finished sentence, so the key's name is recovered by matching it back
            // against the language's own patterns. A hint that fits neither pattern is put whole
            // into the line after the loop.
            const auto najdeno = yazyki::obrazec(klyuch).razobrat(hint);
            if (najdeno && najdeno->count("klavisha") != 0)
                return yazyki::t("tr_gotov_klavisha", {{"klavisha", najdeno->at("klavisha")}});
        }
        return yazyki::t("tr_gotov_s", {{"podskazka", hint}});
    }
    return utf8::s_bolshoy(bez_imeni(podpis));
}

// ---- Shared state -------------------------------------------------------------------------------

Sostoyanie::Sostoyanie(std::function<long long()> zhdut) : zhdut_(std::move(zhdut)) {
    // An empty function is replaced by one that answers 0, so zhdut and seychas can call it
    // without a check.
    if (!zhdut_) zhdut_ = [] { return 0LL; };
}

void Sostoyanie::izmeneno() {
    // Counted before the listener is told, so a thread it wakes already reads the new number.
    izmeneniy_.fetch_add(1);
    // The lock stays held during the call, so once slushat returns the old listener is no longer
    // running. For the same reason a listener must not call izmeneno or slushat: the mutex is not
    // recursive.
    std::lock_guard<std::mutex> z(zamok_slushatelya_);
    if (slushatel_) slushatel_();
}

void Sostoyanie::slushat(std::function<void()> f) {
    std::lock_guard<std::mutex> z(zamok_slushatelya_);
    slushatel_ = std::move(f);
}

void Sostoyanie::beda(const std::string& istochnik, const std::optional<std::string>& tekst) {
    bool drugaya;
    {
        std::lock_guard<std::mutex> z(zamok_);
        const auto it = bedy_.find(istochnik);
        const bool est = tekst && !tekst->empty();
        // True only for a real change: a new or different text, or the removal of a trouble that
        // was there. Repeating the same failure therefore does not wake the listener again.
        drugaya = est ? (it == bedy_.end() || it->second != *tekst) : it != bedy_.end();
        if (est)
            bedy_[istochnik] = *tekst;
        else if (it != bedy_.end())
            bedy_.erase(it);
    }
    if (drugaya) izmeneno();
}

std::map<std::string, std::string> Sostoyanie::bedy() const {
    std::lock_guard<std::mutex> z(zamok_);
    return bedy_;
}

std::optional<std::string> Sostoyanie::oshibka() const {
    std::lock_guard<std::mutex> z(zamok_);
    // The order of ISTOCHNIKI decides, not the order of arrival: with both "otpravka" and
    // "mikrofon" set, the text of "mikrofon" is returned. A source outside that list appears only
    // in bedy.
    for (const auto& i : ISTOCHNIKI)
        if (auto it = bedy_.find(i); it != bedy_.end() && !it->second.empty()) return it->second;
    return std::nullopt;
}

void Sostoyanie::vstavleno(const std::string& tekst) {
    const auto slova = static_cast<long long>(slov(tekst));
    {
        std::lock_guard<std::mutex> z(zamok_);
        // Both counts change under one lock, so vstavki never returns a new insertion count with
        // an old word count.
        vstavki_ = {vstavki_.first + 1, vstavki_.second + slova};
    }
    izmeneno();
}

std::pair<long long, long long> Sostoyanie::vstavki() const {
    std::lock_guard<std::mutex> z(zamok_);
    return vstavki_;
}

std::pair<std::string, std::string> Sostoyanie::seychas() const {
    // The waiting count is asked without holding the state's lock.
    const long long zhdut = zhdut_();
    return pokazat(zapis(), zhdut, oshibka());
}

Otpravit Sostoyanie::obernut(Otpravit otpravit) {
    // The returned sender keeps a plain pointer to this object, which must outlive it.
    return [this, otpravit = std::move(otpravit)](Nomer seq, const std::string& wav) {
        std::string tekst;
        try {
            tekst = otpravit(seq, wav);
        } catch (const std::exception& e) {
            beda("otpravka", slovami(e));
            // Rethrown so that the caller still sees the original failure; here it is only noted
            // for display.
            throw;
        }
        beda("otpravka", std::nullopt);
        return tekst;
    };
}

std::optional<Json> Sostoyanie::novaya() const {
    std::lock_guard<std::mutex> z(zamok_);
    return novaya_;
}
void Sostoyanie::novaya(std::optional<Json> zapis) {
    {
        std::lock_guard<std::mutex> z(zamok_);
        // Setting an equal value ends here, without a change being counted or the listener woken.
        if (novaya_ == zapis) return;
        novaya_ = std::move(zapis);
    }
    izmeneno();
}
std::shared_ptr<Obnovlenie> Sostoyanie::obnovlenie() const {
    std::lock_guard<std::mutex> z(zamok_);
    return obnovlenie_;
}
// Unlike novaya, this setter does not call izmeneno, and neither does the one for obnovit_seychas.
void Sostoyanie::obnovlenie(std::shared_ptr<Obnovlenie> o) {
    std::lock_guard<std::mutex> z(zamok_);
    obnovlenie_ = std::move(o);
}
std::function<bool()> Sostoyanie::obnovit_seychas() const {
    // The function is handed out as a copy, so the caller runs it after the lock is released.
    std::lock_guard<std::mutex> z(zamok_);
    return obnovit_seychas_;
}
void Sostoyanie::obnovit_seychas(std::function<bool()> f) {
    std::lock_guard<std::mutex> z(zamok_);
    obnovit_seychas_ = std::move(f);
}

// ---- History ------------------------------------------------------------------------------------

namespace {
// One decimal, rounded as the printed number is (halves of the stored value to the even side).
double do_desyatyh(double x) {
    char b[64];
    // For example 12.34 is printed as "12.3" and read back as 12.3. Both calls use the same
    // locale's decimal point, so the text always parses back.
    std::snprintf(b, sizeof b, "%.1f", x);
    return std::strtod(b, nullptr);
}
}  // namespace

Istoriya::Istoriya(const fs::path& home, size_t n, Log zhurnal, size_t predel, const Chasy& chasy)
    : path_(home / "istoriya.jsonl"),
      n_(n),
      zhurnal_(std::move(zhurnal)),
      predel_(std::max(predel, n)),
      chasy_(chasy) {
    if (!zhurnal_) zhurnal_ = log;
}

void Istoriya::zadat_dlitelnost(Dlitelnost f) {
    // The length function has its own mutex, so setting it does not wait for a file rewrite.
    std::lock_guard<std::mutex> z(dlit_zamok_);
    dlitelnost_ = std::move(f);
}

// The caller must already hold zamok_. With brosat a read failure is thrown; without it the
// failure goes to the journal and the result is empty.
std::vector<Json> Istoriya::prochitat_pod_zamkom(bool brosat) {
    std::vector<Json> v;
    try {
        std::ifstream f(path_, std::ios::binary);
        if (!f) {
            std::error_code e;
            // A file that does not exist is an empty history, not a failure.
            if (!fs::exists(path_, e) && !e) return v;
            throw fs::filesystem_error("open", path_,
                                       std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
        }
        std::string stroka;
        while (std::getline(f, stroka)) {
            if (!stroka.empty() && stroka.back() == '\r') stroka.pop_back();
            try {
                Json j = json_razobrat(stroka);
                // Every record let through has a string "text", which is why callers take it
                // without checking.
                if (j.is_object() && j.contains("text") && j["text"].is_string()) v.push_back(std::move(j));
            } catch (const std::exception&) {
                // a damaged line is skipped, and dropped at the next rewrite
            }
        }
        // The loop also ends on a read error, and this test tells that from the plain end of file,
        // so a partial read is not taken for the whole history.
        if (f.bad()) throw fs::filesystem_error("read", path_, std::error_code(EIO, std::generic_category()));
    } catch (const std::exception& e) {
        // The rewrite depends on this: given an empty list instead, it would replace the whole
        // history with just the new records.
        if (brosat) throw;
        zhurnal_("История не прочиталась: " + vid_i_tekst(e));
        return {};
    }
    return v;
}

std::vector<std::string> Istoriya::posledniye() {
    std::vector<Json> vse;
    {
        std::lock_guard<std::mutex> z(zamok_);
        vse = prochitat_pod_zamkom(false);
    }
    std::vector<std::string> v;
    for (auto it = vse.rbegin(); it != vse.rend() && v.size() < n_; ++it)
        v.push_back((*it)["text"].get<std::string>());
    return v;
}

std::vector<Json> Istoriya::zapisi(const std::string& poisk, std::optional<size_t> n) {
    std::vector<Json> vse;
    {
        std::lock_guard<std::mutex> z(zamok_);
        vse = prochitat_pod_zamkom(false);
    }
    // Trimmed and case-folded, as each text is below; a search of nothing but spaces matches every
    // record.
    const std::string iskat = utf8::bez_registra(utf8::obrezat(poisk));
    std::vector<Json> v;
    for (auto it = vse.rbegin(); it != vse.rend(); ++it) {
        // The limit counts matching records, not records looked at.
        if (n && v.size() >= *n) break;
        const std::string text = (*it)["text"].get<std::string>();
        if (!iskat.empty() && utf8::bez_registra(text).find(iskat) == std::string::npos) continue;
        Json r = Json::object();
        const Json t = it->value("t", Json());
        // A missing, non-numeric or zero time is given out as 0, so "t" is always a number for the
        // window.
        r["t"] = (t.is_number() && t.get<double>() != 0) ? t : Json(0);
        r["text"] = text;
        r["dlit_s"] = it->contains("dlit_s") ? (*it)["dlit_s"] : Json();
        const Json s = it->value("slov", Json());
        // Records without a whole-number word count get one computed from their text.
        r["slov"] = s.is_number_integer() ? s : Json(slov(text));
        v.push_back(std::move(r));
    }
    return v;
}

void Istoriya::dobavit(const std::string& tekst) {
    otlozhit(tekst);
    // Also writes whatever earlier calls of otlozhit have kept.
    zapisat_otlozhennye();
}

void Istoriya::otlozhit(const std::string& tekst) {
    if (tekst.empty()) return;
    std::optional<double> dlit;
    Dlitelnost f;
    {
        std::lock_guard<std::mutex> z(dlit_zamok_);
        // Copied so that the function runs with neither lock held, however long it takes.
        f = dlitelnost_;
    }
    if (f) {
        try {
            dlit = f(tekst);
        } catch (const std::exception& e) {
            zhurnal_(std::string("История: длительность не узнать (") + vid_i_tekst(e) + ")");
            // A failure here costs only the length; the text is still recorded.
            dlit.reset();
        }
    }
    Json zapis = Json::object();
    zapis["t"] = chasy_.seychas();
    zapis["text"] = tekst;
    // Unknown, zero and non-finite lengths are stored as null, since JSON has no infinity or NaN;
    // 12.34 is stored as 12.3.
    zapis["dlit_s"] = (dlit && std::isfinite(*dlit) && *dlit != 0) ? Json(do_desyatyh(*dlit)) : Json();
    zapis["slov"] = slov(tekst);
    std::lock_guard<std::mutex> z(zamok_);
    otlozheny_.push_back(std::move(zapis));
}

void Istoriya::vosstanovit(const std::string& tekst, double prishlo) {
    if (tekst.empty()) return;
    {
        // This scope must end before zapisat_otlozhennye, which takes the same mutex itself.
        std::lock_guard<std::mutex> z(zamok_);
        for (const Json& j : prochitat_pod_zamkom(false)) {
            const Json t = j.value("t", Json());
            // For a text that came at 100, a record of it at 103 proves it was saved and nothing
            // is added. One at 90 belongs to an earlier insertion of the same words, so a new
            // record is appended.
            if (j["text"] == tekst && t.is_number() && t.get<double>() >= prishlo) return;
        }
        Json zapis = Json::object();
        zapis["t"] = prishlo;
        zapis["text"] = tekst;
        zapis["dlit_s"] = Json();
        zapis["slov"] = slov(tekst);
        otlozheny_.push_back(std::move(zapis));
    }
    zapisat_otlozhennye();
}

bool Istoriya::kak_zapisano() const {
    std::error_code e;
    // Called with zamok_ held, as the remembered time and size are guarded by it. Failing to read
    // either, as when the file has been removed, counts as changed and leads to a fresh read.
    const auto vremya = fs::last_write_time(path_, e);
    if (e) return false;
    const auto razmer = fs::file_size(path_, e);
    return !e && vremya == vremya_ && razmer == razmer_;
}

void Istoriya::zapisat_otlozhennye() {
    std::lock_guard<std::mutex> z(zamok_);
    if (otlozheny_.empty()) return;
    std::vector<Json> novye = std::move(otlozheny_);
    otlozheny_.clear();
    try {
        // The lines written last are kept: the file is read again only when someone else changed it.
        if (!stroki_ || !kak_zapisano()) {
            std::vector<std::string> stroki;
            // Lines are rebuilt from the parsed records, which is how damaged ones disappear from
            // the file.
            for (const Json& j : prochitat_pod_zamkom(true)) stroki.push_back(json_stroka(j));
            stroki_ = std::move(stroki);
        }
        for (const Json& j : novye) stroki_->push_back(json_stroka(j));
        // The oldest lines are at the front: with a limit of 1000 and 1002 lines, the first two
        // go.
        if (stroki_->size() > predel_)
            stroki_->erase(stroki_->begin(), stroki_->begin() + static_cast<long>(stroki_->size() - predel_));
        std::string fayl;
        for (const std::string& stroka : *stroki_) fayl += stroka + "\n";
        zapisat_atomarno(path_, fayl, zhurnal_);
        // Taken after the write, so that this object's own rewrite is not mistaken for someone
        // else's change.
        vremya_ = fs::last_write_time(path_);
        razmer_ = fs::file_size(path_);
    } catch (const std::exception& e) {
        // The kept lines already include the new records and may no longer match the file, so they
        // are dropped and the next write reads it again.
        stroki_.reset();
        zhurnal_(std::string("История не записалась (") + vid_i_tekst(e) + "), прежняя цела");
    }
}

// ---- The window before the menu -----------------------------------------------------------------

OknaSistemy okna_sistemy() {
    // Where the OS tier keeps no list of windows, there is none in front and nothing is remembered.
    return {[]() -> std::optional<Okno> {
                const auto o = os::okno_vperedi();
                return o ? std::optional<Okno>(o->ruchka) : std::nullopt;
            },
            [](Okno o) {
                // The front window is asked first; the desktop list is searched only when it is a
                // different one. A window found in neither gives process 0, or an empty class in
                // the next query.
                const auto v = os::okno_vperedi();
                if (v && v->ruchka == o) return v->pid;
                for (const os::OknoStola& s : os::okna_stola())
                    if (s.ruchka == o) return s.pid;
                return 0LL;
            },
            [](Okno o) {
                const auto v = os::okno_vperedi();
                if (v && v->ruchka == o) return v->klass;
                for (const os::OknoStola& s : os::okna_stola())
                    if (s.ruchka == o) return s.klass;
                return std::string();
            },
            [](Okno o) { return os::sdelat_perednim(o); }};
}

PrezhneeOkno::PrezhneeOkno(long long ya, OknaSistemy os)
    : ya_(ya < 0 ? nomer_processa() : ya), os_(std::move(os)) {}

void PrezhneeOkno::zapomnit() {
    const auto okno = os_.perednee();
    if (!okno) return;
    // The client's own windows and those of the shell leave the earlier choice in place, so
    // clicking the tray does not overwrite the person's window.
    if (os_.process(*okno) == ya_) return;
    const std::string klass = os_.klass(*okno);
    if (std::find(OBOLOCHKA.begin(), OBOLOCHKA.end(), klass) != OBOLOCHKA.end()) return;
    std::lock_guard<std::mutex> z(zamok_);
    okno_ = okno;
}

bool PrezhneeOkno::vernut() {
    // Takes a copy under the lock and calls the system without it. The window stays remembered, so
    // this can be repeated; with none remembered the answer is false.
    const auto o = okno();
    return o && os_.vpered(*o);
}

std::optional<Okno> PrezhneeOkno::okno() const {
    std::lock_guard<std::mutex> z(zamok_);
    return okno_;
}

}  // namespace talvo
