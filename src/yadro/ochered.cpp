#include "yadro/ochered.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "os/atomarno.h"
#include "os/fayl.h"
#include "os/sistema.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"
#include "yadro/utf8.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void brosit(const std::string& chto, const fs::path& put, std::error_code oshibka) {
    throw fs::filesystem_error(chto, put, oshibka);
}
[[noreturn]] void brosit(const std::string& chto, const fs::path& put, std::errc oshibka) {
    brosit(chto, put, std::make_error_code(oshibka));
}

// Deleting a file that is already gone is no failure.
void udalit(const fs::path& put) {
    std::error_code e;
    fs::remove(put, e);
    if (e) brosit("unlink", put, e);
}

// Renames; the failure is raised.
void pereimenovat(const fs::path& iz, const fs::path& v) {
    std::error_code e;
    fs::rename(iz, v, e);
    if (e) brosit("rename", iz, e);
}

// The queue counter written through the atomic write on a thread of its own; dozhdatsya() waits for
// it and raises its failure. A thread that cannot be started leaves the write to dozhdatsya().
class Schetchik {
  public:
    Schetchik(const fs::path& put, Nomer n, const Log& log)
        : put_(put), tekst_(std::to_string(n)), log_(log) {
        try {
            potok_ = std::thread([this] { zapisat(); });
        } catch (const std::system_error&) {
        }
    }
    ~Schetchik() {
        if (potok_.joinable()) potok_.join();
    }
    Schetchik(const Schetchik&) = delete;
    Schetchik& operator=(const Schetchik&) = delete;

    void dozhdatsya() {
        if (potok_.joinable()) {
            potok_.join();
        } else if (!sdelano_) {
            zapisat();
        }
        if (oshibka_) std::rethrow_exception(std::exchange(oshibka_, nullptr));
    }

  private:
    void zapisat() {
        try {
            // Its rename is made to last by the folder sync after the recordings' renames.
            zapisat_atomarno(put_, tekst_, log_, pereimenovat_sistemno, {}, false);
        } catch (...) {
            oshibka_ = std::current_exception();
        }
        sdelano_ = true;
    }

    fs::path put_;
    std::string tekst_;
    const Log& log_;
    std::exception_ptr oshibka_;
    bool sdelano_ = false;
    std::thread potok_;
};

bool chislo_json(const Json& j) {
    return j.is_number() && !(j.is_number_float() && !std::isfinite(j.get<double>()));
}

}  // namespace

std::string popytki_v_json(const Popytki& p) {
    Json j = Json::object();
    j["n"] = p.n;
    j["next_at"] = p.next_at;
    j["prichina"] = p.prichina.value_or("");
    if (p.vhod) j["vhod"] = true;
    return json_stroka(j);
}

namespace {

// A side file's JSON; null when the file is damaged (callers then find no object in it).
Json razobrat_bokovoy(const std::string& tekst) {
    try {
        return json_razobrat(tekst);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

std::optional<Popytki> popytki_iz_json(const std::string& tekst) {
    const Json j = razobrat_bokovoy(tekst);
    if (!j.is_object()) return std::nullopt;
    const auto n = j.find("n");
    const auto next_at = j.find("next_at");
    if (n == j.end() || !n->is_number_integer() || n->get<long long>() < 0) return std::nullopt;
    if (next_at == j.end() || !chislo_json(*next_at)) return std::nullopt;
    Popytki p;
    p.n = n->get<long long>();
    p.next_at = next_at->get<double>();
    if (const auto pr = j.find("prichina"); pr != j.end() && pr->is_string())
        p.prichina = pr->get<std::string>();
    if (const auto v = j.find("vhod"); v != j.end() && v->is_boolean()) p.vhod = v->get<bool>();
    return p;
}

std::string tekst_v_json(const Tekst& t) {
    Json j = Json::object();
    j["text"] = t.text;
    j["prishlo"] = t.prishlo;
    return json_stroka(j);
}

std::optional<Tekst> tekst_iz_json(const std::string& tekst) {
    const Json j = razobrat_bokovoy(tekst);
    if (!j.is_object()) return std::nullopt;
    const auto text = j.find("text");
    if (text == j.end() || !text->is_string()) return std::nullopt;
    Tekst t;
    t.text = text->get<std::string>();
    // The text is what matters: a text whose arrival time is damaged is still not sent again.
    if (const auto pr = j.find("prishlo"); pr != j.end() && chislo_json(*pr)) t.prishlo = pr->get<double>();
    return t;
}

Nomer schetchik_iz(const std::string& tekst) {
    const std::string s = obrezat(tekst);
    if (s.empty() || s.size() > 18) return 0;
    for (char c : s)
        if (c < '0' || c > '9') return 0;
    return std::stoll(s);
}

std::optional<Nomer> nomer_fayla(const std::string& imya) {
    if (imya.size() != 12 || imya.compare(8, 4, ".wav") != 0) return std::nullopt;
    Nomer n = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = imya[static_cast<size_t>(i)];
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 1) return std::nullopt;
    return n;
}

std::string imya_nomera(Nomer seq) {
    char b[32];
    std::snprintf(b, sizeof b, "%08lld", seq);
    return b;
}

Ochered::Ochered(const fs::path& home, Log log)
    : papka_(home / "ochered"), brak_(papka_ / "brak"), log_(std::move(log)) {
    fs::create_directories(brak_);
}

namespace {

// "00000007.try.tmp4242" → 4242; nothing for other names.
std::optional<long> pid_vremennogo(const std::string& imya) {
    const size_t t = imya.rfind(".tmp");
    if (t == std::string::npos || t + 4 >= imya.size()) return std::nullopt;
    long pid = 0;
    for (size_t i = t + 4; i < imya.size(); ++i) {
        if (imya[i] < '0' || imya[i] > '9' || pid > 100000000) return std::nullopt;
        pid = pid * 10 + (imya[i] - '0');
    }
    return pid;
}

// "00000007.txt" or "00000007.try" in the queue folder whose recording is gone: the side file of a
// recording that was inserted when the process was killed.
bool bez_zapisi(const fs::path& papka, const std::string& imya) {
    if (imya.size() != 12 || (imya.compare(8, 4, ".txt") != 0 && imya.compare(8, 4, ".try") != 0))
        return false;
    if (!nomer_fayla(imya.substr(0, 8) + ".wav")) return false;
    std::error_code e;
    return !fs::exists(papka / (imya.substr(0, 8) + ".wav"), e) && !e;
}

}  // namespace

std::vector<std::string> Ochered::ubrat_ostatki(const std::function<void(const Tekst&)>& vstavlennyy) {
    std::lock_guard<std::mutex> z(zamok_);
    std::vector<std::string> ubrany;
    for (const fs::path& papka : {papka_, brak_}) {
        std::error_code e;
        for (const auto& f : fs::directory_iterator(papka, e)) {
            const std::string imya = utf8::iz_puti(f.path().filename());
            const auto pid = pid_vremennogo(imya);
            const bool chast = imya.size() > 9 && imya.compare(imya.size() - 9, 9, ".wav.part") == 0;
            const bool sirota = bez_zapisi(papka, imya);
            if (!chast && !(pid && *pid != static_cast<long>(nomer_processa())) && !sirota) continue;
            if (sirota && vstavlennyy && imya.compare(8, 4, ".txt") == 0) {
                std::optional<std::string> s;
                try {
                    s = prochitat_esli_est(f.path());
                } catch (const fs::filesystem_error&) {
                }
                if (s) {
                    if (auto t = tekst_iz_json(*s)) vstavlennyy(*t);
                }
            }
            std::error_code u;
            if (fs::remove(f.path(), u)) ubrany.push_back(imya);
        }
    }
    std::sort(ubrany.begin(), ubrany.end());
    if (!ubrany.empty() && log_) {
        std::string spisok;
        for (const auto& i : ubrany) spisok += (spisok.empty() ? "" : ", ") + i;
        log_("очередь: убраны недописанные файлы прошлого запуска: " + spisok);
    }
    return ubrany;
}

fs::path Ochered::put(Nomer seq, const std::string& rasshirenie) const {
    return papka_ / (imya_nomera(seq) + rasshirenie);
}

Nomer Ochered::dobavit(const std::string& wav) {
    const Nomer seq = dobavit_pod_zamkom(wav);
    std::lock_guard<std::mutex> z(zamok_slushatelya_);
    if (slushatel_.dobavleno) slushatel_.dobavleno(seq);
    return seq;
}

Nomer Ochered::dobavit_pod_zamkom(const std::string& wav) {
    std::lock_guard<std::mutex> z(zamok_);
    const fs::path put_schetchika = papka_ / "nomer";
    Nomer samyy = 0;
    if (auto s = prochitat_esli_est(put_schetchika)) samyy = schetchik_iz(*s);
    for (Nomer n : nomera()) samyy = std::max(samyy, n);
    const Nomer seq = samyy + 1;
    // A ninth digit would make a name the queue does not see: the recording would be lost silently.
    if (seq > NOMER_MAKS) brosit("очередь: номера кончились", put_schetchika, std::errc::value_too_large);
    // The counter is written on a thread of its own while the recording goes to disk here: the two
    // syncs overlap, the counter's rename still comes before the recording's, and one folder sync
    // makes both last.
    Schetchik schetchik(put_schetchika, seq, log_);

    const fs::path chast = put(seq, ".wav.part");
    const fs::path gotov = put(seq, ".wav");
    std::error_code oshibka;
    Deskriptor d = otkryt_fayl(chast, Otkrytie::zanovo, oshibka, 0600);
    // Whatever fails, nothing half-written stays under the part's name.
    const auto ne_vyshlo = [&](const std::string& chto) {
        d.zakryt();
        std::error_code ignor;
        fs::remove(chast, ignor);
        schetchik.dozhdatsya();
        brosit(chto, chast, oshibka);
    };
    if (!d) {
        schetchik.dozhdatsya();
        brosit("open", chast, oshibka);
    }
    if ((oshibka = zapisat_vse(d, wav))) ne_vyshlo("write");
    if ((oshibka = sinhronizirovat(d))) ne_vyshlo("fsync");
    if ((oshibka = d.zakryt())) ne_vyshlo("close");
    try {
        schetchik.dozhdatsya();
    } catch (...) {
        std::error_code ignor;
        fs::remove(chast, ignor);
        throw;
    }
    fs::rename(chast, gotov, oshibka);
    if (oshibka) ne_vyshlo("rename");
    sinhronizirovat_papku(papka_);
    return seq;
}

std::vector<Nomer> Ochered::dobavit(const std::vector<std::string>& wavs) {
    std::vector<Nomer> v;
    std::error_code oshibka;
    fs::path gde;
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (wavs.empty()) return v;
        const fs::path put_schetchika = papka_ / "nomer";
        Nomer samyy = 0;
        if (auto s = prochitat_esli_est(put_schetchika)) samyy = schetchik_iz(*s);
        for (Nomer n : nomera()) samyy = std::max(samyy, n);
        const Nomer posledniy = samyy + static_cast<Nomer>(wavs.size());
        if (posledniy > NOMER_MAKS)
            brosit("очередь: номера кончились", put_schetchika, std::errc::value_too_large);
        Schetchik schetchik(put_schetchika, posledniy, log_);

        // Each part is written and forced to disk on one of a few threads: syncs that wait together
        // end together.
        std::vector<std::error_code> oshibki(wavs.size());
        std::atomic<size_t> sleduyushchiy{0};
        const auto pisat = [&] {
            for (size_t i; (i = sleduyushchiy++) < wavs.size();) {
                const fs::path chast = put(samyy + 1 + static_cast<Nomer>(i), ".wav.part");
                std::error_code& e = oshibki[i];
                Deskriptor d = otkryt_fayl(chast, Otkrytie::zanovo, e, 0600);
                if (!d) continue;
                if (!(e = zapisat_vse(d, wavs[i])) && !(e = sinhronizirovat(d))) e = d.zakryt();
            }
        };
        std::vector<std::thread> potoki;
        const size_t skolko = std::min<size_t>(wavs.size(), 8) - 1;
        try {
            for (size_t i = 0; i < skolko; ++i) potoki.emplace_back(pisat);
        } catch (const std::system_error&) {
            // Fewer threads only make it slower.
        }
        pisat();
        for (auto& p : potoki) p.join();
        try {
            schetchik.dozhdatsya();
        } catch (...) {
            for (size_t i = 0; i < wavs.size(); ++i) {
                std::error_code ignor;
                fs::remove(put(samyy + 1 + static_cast<Nomer>(i), ".wav.part"), ignor);
            }
            throw;
        }

        size_t gotovo = 0;
        for (size_t i = 0; i < wavs.size() && !oshibka; ++i) {
            const Nomer seq = samyy + 1 + static_cast<Nomer>(i);
            gde = put(seq, ".wav.part");
            if (!(oshibka = oshibki[i])) fs::rename(gde, put(seq, ".wav"), oshibka);
            if (!oshibka) {
                v.push_back(seq);
                ++gotovo;
            }
        }
        // Whatever failed, nothing half-written stays under a part's name.
        for (size_t i = gotovo; i < wavs.size(); ++i) {
            std::error_code ignor;
            fs::remove(put(samyy + 1 + static_cast<Nomer>(i), ".wav.part"), ignor);
        }
        sinhronizirovat_papku(papka_);
    }
    {
        std::lock_guard<std::mutex> z(zamok_slushatelya_);
        for (Nomer seq : v)
            if (slushatel_.dobavleno) slushatel_.dobavleno(seq);
    }
    if (oshibka) brosit("write", gde, oshibka);
    return v;
}

std::vector<Nomer> Ochered::nomera() const {
    std::vector<Nomer> v;
    std::error_code e;
    for (fs::directory_iterator it(papka_, e), konec; !e && it != konec; it.increment(e)) {
        if (auto n = nomer_fayla(utf8::iz_puti(it->path().filename()))) v.push_back(*n);
    }
    std::sort(v.begin(), v.end());
    return v;
}

std::string Ochered::wav(Nomer seq) const {
    const fs::path p = put(seq, ".wav");
    auto s = prochitat_esli_est(p);
    if (!s) brosit("open", p, std::errc::no_such_file_or_directory);
    return *s;
}

bool Ochered::est(Nomer seq) const {
    std::error_code e;
    return fs::exists(put(seq, ".wav"), e);
}

void Ochered::polozhit_tekst(Nomer seq, const std::string& text, double prishlo) {
    // The text is forced to disk before it appears under its name, so a .txt is never half there. Its
    // name is left to the next folder sync (the clean-up after its insertion makes one first): a power
    // cut before that only sends the recording again, as one in flight.
    zapisat_atomarno(put(seq, ".txt"), tekst_v_json({text, prishlo}), log_, pereimenovat_sistemno, {}, false);
    udalit(put(seq, ".try"));
}

std::optional<Tekst> Ochered::tekst(Nomer seq) const {
    std::optional<std::string> s;
    try {
        s = prochitat_esli_est(put(seq, ".txt"));
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    if (!s) return std::nullopt;
    return tekst_iz_json(*s);
}

Popytki Ochered::popytki(Nomer seq) const {
    std::optional<std::string> s;
    try {
        s = prochitat_esli_est(put(seq, ".try"));
    } catch (const fs::filesystem_error&) {
        return {};
    }
    if (!s) return {};
    return popytki_iz_json(*s).value_or(Popytki{});
}

long long Ochered::ne_ushlo(Nomer seq, double next_at, const std::string& prichina, bool vhod) {
    const Popytki staroe = popytki(seq);
    Popytki novoe;
    novoe.n = staroe.n + 1;
    novoe.next_at = next_at;
    novoe.prichina = prichina;
    novoe.vhod = vhod;
    zapisat_popytki(seq, novoe);
    return novoe.n;
}

void Ochered::zapisat_popytki(Nomer seq, const Popytki& p) {
    Popytki zapis = p;
    if (zapis.prichina) zapis.prichina = utf8::pervye(*zapis.prichina, PRICHINA_TRY);
    zapisat_atomarno(put(seq, ".try"), popytki_v_json(zapis), log_);
}

std::vector<Nomer> Ochered::razbudit_vhod() {
    const std::vector<Nomer> razbuzheny = razbudit_vhod_pod_zamkom();
    std::lock_guard<std::mutex> z(zamok_slushatelya_);
    if (slushatel_.vhod) slushatel_.vhod(razbuzheny);
    return razbuzheny;
}

std::vector<Nomer> Ochered::razbudit_vhod_pod_zamkom() {
    std::lock_guard<std::mutex> z(zamok_);
    ++vhodov_;
    std::vector<Nomer> razbuzheny;
    for (Nomer seq : nomera()) {
        std::optional<std::string> s;
        try {
            s = prochitat_esli_est(put(seq, ".try"));
        } catch (const fs::filesystem_error&) {
            continue;
        }
        if (!s) continue;
        auto p = popytki_iz_json(*s);
        if (!p || !p->vhod || !(p->next_at > 0)) continue;
        p->vhod = false;
        p->next_at = 0.0;
        zapisat_atomarno(put(seq, ".try"), popytki_v_json(*p), log_);
        razbuzheny.push_back(seq);
    }
    return razbuzheny;
}

namespace {

Svedeniya svedeniya_iz(const std::optional<Tekst>& t, const Popytki& p) {
    return Svedeniya{t.has_value(), p.n, p.next_at, p.vhod};
}

}  // namespace

std::map<Nomer, Svedeniya> Ochered::svedeniya() const {
    // One listing tells which side files exist; only those are read.
    std::map<Nomer, Svedeniya> vse;
    std::set<Nomer> s_tekstom, s_popytkami;
    std::error_code e;
    for (fs::directory_iterator it(papka_, e), konec; !e && it != konec; it.increment(e)) {
        const std::string imya = utf8::iz_puti(it->path().filename());
        if (imya.size() != 12) continue;
        const auto n = nomer_fayla(imya.substr(0, 8) + ".wav");
        if (!n) continue;
        const std::string rasshirenie = imya.substr(8);
        if (rasshirenie == ".wav") vse.emplace(*n, Svedeniya{});
        if (rasshirenie == ".txt") s_tekstom.insert(*n);
        if (rasshirenie == ".try") s_popytkami.insert(*n);
    }
    for (auto& [seq, s] : vse) {
        s = svedeniya_iz(s_tekstom.count(seq) != 0 ? tekst(seq) : std::nullopt,
                         s_popytkami.count(seq) != 0 ? popytki(seq) : Popytki{});
    }
    return vse;
}

Svedeniya Ochered::svedeniya(Nomer seq) const {
    return svedeniya_iz(tekst(seq), popytki(seq));
}

void Ochered::slushat(Slushatel s) {
    std::lock_guard<std::mutex> z(zamok_slushatelya_);
    slushatel_ = std::move(s);
}

void Ochered::vstavleno(Nomer seq) {
    // The recording goes first: a process killed before the .txt is gone finds no recording to
    // insert again, only a side file that the next start removes.
    ubrat_zapis(seq);
    ubrat_bokovye({seq});
}

void Ochered::ubrat_zapis(Nomer seq) {
    udalit(put(seq, ".wav"));
}

void Ochered::ubrat_bokovye(const std::vector<Nomer>& nomera) {
    if (nomera.empty()) return;
    sinhronizirovat_papku(papka_);
    for (Nomer seq : nomera) {
        udalit(put(seq, ".txt"));
        udalit(put(seq, ".try"));
    }
}

void Ochered::v_brak(Nomer seq, const std::string& prichina) {
    fs::create_directories(brak_);  // removed by someone since the start
    zapisat_atomarno(brak_ / (imya_nomera(seq) + ".why"), utf8::pervye(prichina, PRICHINA_WHY), log_);
    const fs::path iz = put(seq, ".wav");
    const fs::path v = brak_ / (imya_nomera(seq) + ".wav");
    pereimenovat(iz, v);
    sinhronizirovat_papku(papka_);
    sinhronizirovat_papku(brak_);
    udalit(put(seq, ".try"));
}

}  // namespace talvo
