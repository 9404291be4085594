#include "obnovlenie/obnovlenie.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "os/atomarno.h"
#include "os/fayl.h"
#include "os/imya_potoka.h"
#include "os/protsess.h"
#include "os/sistema.h"
#include "set/net.h"
#include "sloy/sloy.h"
#include "sloy/stol.h"
#include "yadro/config.h"
#include "yadro/kripto.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"

namespace talvo {

namespace fs = std::filesystem;

namespace obnovlenie {

namespace {

bool cifra(char c) {
    return c >= '0' && c <= '9';
}

// A field of the feed as text: strings as they are, anything else in its JSON form.
std::string kak_tekst(const Json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

std::optional<Chisla> chisla_polya(const Json& lenta) {
    if (!lenta.is_object()) return std::nullopt;
    const auto it = lenta.find("version");
    if (it == lenta.end() || !it->is_string()) return std::nullopt;
    return chisla(it->get<std::string>());
}

std::string v_zhurnal(const std::string& klyuch, const yazyki::Znacheniya& z) {
    return yazyki::po_russki([&] { return yazyki::t(klyuch, z); });
}

}  // namespace

std::optional<Chisla> chisla(std::string_view tekst) {
    const std::string s = obrezat(tekst);
    size_t i = (!s.empty() && s[0] == 'v') ? 1 : 0;
    Chisla n;
    while (true) {
        const size_t nachalo = i;
        std::uint64_t x = 0;
        while (i < s.size() && cifra(s[i])) {
            const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
            if (x > (UINT64_MAX - d) / 10) return std::nullopt;
            x = x * 10 + d;
            ++i;
        }
        if (i == nachalo) return std::nullopt;
        n.push_back(x);
        if (i == s.size()) break;
        if (s[i] != '.') return std::nullopt;
        ++i;
    }
    while (n.size() > 1 && n.back() == 0) n.pop_back();
    return n;
}

int sravnit(const Chisla& a, const Chisla& b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool novee(const Json& lenta, const std::string& nasha) {
    const auto ih = chisla_polya(lenta);
    const auto nashi = chisla(nasha);
    return ih && nashi && sravnit(*ih, *nashi) > 0;
}

Proverka proverit(const std::string& feed_url, const std::string& nasha, const Get& get, const Log& zhurnal) {
    const auto skazat = [&](const std::string& s) {
        if (zhurnal) zhurnal(s);
    };
    Otvet o;
    try {
        o = get(feed_url, TAYMAUT_LENTY);
    } catch (const SvyaziNet& e) {
        skazat(std::string("обновление: связи нет (") + e.what() + ")");
        return {NET_DANNYH, Json::object()};
    }
    if (o.status != 200 || !o.json || !o.telo.is_object()) {
        skazat("обновление: лента " + feed_url + " — HTTP " + std::to_string(o.status) + ", " +
               (o.status == 200 ? "не JSON-объект" : "нет файла"));
        return {NET_DANNYH, Json::object()};
    }
    const auto ih = chisla_polya(o.telo);
    const auto nashi = chisla(nasha);
    if (!ih || !nashi) {
        const auto it = o.telo.find("version");
        skazat("обновление: версия не разобрана (лента " + json_literal(it == o.telo.end() ? Json() : *it) +
               ", наша " + json_literal(Json(nasha)) + ")");
        return {NET_DANNYH, Json::object()};
    }
    return {sravnit(*ih, *nashi) > 0 ? NOVAYA : NET, o.telo};
}

std::optional<std::string> soobshchenie(const std::string& itog, const Json& lenta) {
    if (itog != NOVAYA || !lenta.is_object()) return std::nullopt;
    std::string s = "есть новая " + kak_tekst(lenta.value("version", Json("?")));
    if (lenta.contains("download_url") && !lenta["download_url"].is_null())
        s += " — " + kak_tekst(lenta["download_url"]);
    const bool est_sha = lenta.contains("sha256") && !lenta["sha256"].is_null();
    const bool est_razmer = lenta.contains("size") && !lenta["size"].is_null();
    if (est_sha || est_razmer)
        s += " (sha256 " + (est_sha ? kak_tekst(lenta["sha256"]) : std::string("—")) + ", " +
             (est_razmer ? kak_tekst(lenta["size"]) : std::string("?")) + " Б)";
    return s;
}

std::optional<std::string> ssylka(const Json& lenta) {
    if (!lenta.is_object()) return std::nullopt;
    const auto it = lenta.find("download_url");
    if (it == lenta.end() || !it->is_string()) return std::nullopt;
    const std::string url = it->get<std::string>();
    for (const std::string_view nachalo : {std::string_view("http://"), std::string_view("https://")}) {
        if (url.size() <= nachalo.size() || url.compare(0, nachalo.size(), nachalo) != 0) continue;
        // No white space anywhere, nor control characters: one link, nothing a shell could split.
        const bool chisto = std::none_of(
            url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f || std::isspace(c); });
        // White space beyond ASCII (no-break space, line and paragraph separators) counts too.
        const bool bez_shirokih =
            url.find("\xc2\xa0") == std::string::npos && url.find("\xc2\x85") == std::string::npos &&
            url.find("\xe2\x80\xa8") == std::string::npos && url.find("\xe2\x80\xa9") == std::string::npos &&
            url.find("\xe3\x80\x80") == std::string::npos;
        if (chisto && bez_shirokih) return url;
    }
    return std::nullopt;
}

std::optional<std::string> sha_lenty(const Json& lenta) {
    if (!lenta.is_object()) return std::nullopt;
    const auto it = lenta.find("sha256");
    if (it == lenta.end() || !it->is_string()) return std::nullopt;
    const std::string s = malenkimi_ascii(obrezat(it->get<std::string>()));
    if (s.size() != 64 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return cifra(c) || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    return s;
}

bool otkryt(const std::string& url, const std::function<bool(const std::string&)>& otkryvatel) {
    if (!otkryvatel || ssylka(Json{{"download_url", url}}) != url) return false;
    return otkryvatel(url);
}

bool otkryt(const std::string& url) {
    return otkryt(url, stol_platformy().otkryt_ssylku);
}

bool ustanovlen(const fs::path& exe, bool upakovan, const std::string& platforma) {
    if (platforma != "windows" || !upakovan) return false;
    std::error_code e;
    return fs::is_regular_file(exe.parent_path() / "unins000.exe", e);
}

bool ustanovlen() {
    // Packaged: not run from a build tree.
    const fs::path exe = put_programmy();
    return ustanovlen(exe, talvo::ustanovlen(exe), our_platform());
}

std::string skachat(const std::string& url, const fs::path& kuda, double taymaut, std::uint64_t predel,
                    const std::function<bool()>& prervat) {
    fs::path chast = kuda;
    chast += CHAST;
    const auto ubrat_chast = [&] {
        std::error_code e;
        fs::remove(chast, e);
    };
    try {
        std::error_code oshibka;
        Deskriptor f = otkryt_fayl(chast, Otkrytie::zanovo, oshibka, 0644);
        if (!f) throw fs::filesystem_error("файл не открыт", chast, oshibka);
        Sha256Potok sha;
        std::uint64_t poluceno = 0;
        std::string bufer;
        bufer.reserve(KUSOK);
        const auto sbrosit = [&] {
            if (bufer.empty()) return;
            if (const auto e = zapisat_vse(f, bufer)) throw fs::filesystem_error("файл не записан", chast, e);
            sha.dobavit(bufer.data(), bufer.size());
            bufer.clear();
        };
        Zapros z;
        z.adres = url;
        z.taymaut = taymaut;
        z.zagolovki = {{"User-Agent", UA()}};
        z.priemnik = [&](const char* dannye, size_t n) {
            if (prervat && prervat()) return false;
            poluceno += n;
            if (poluceno > predel)
                throw std::length_error("файл больше " +
                                        chislo_kratko(static_cast<double>(predel) / 1048576.0) + " МБ");
            while (n > 0) {
                const size_t skolko = std::min(n, KUSOK - bufer.size());
                bufer.append(dannye, skolko);
                dannye += skolko;
                n -= skolko;
                if (bufer.size() == KUSOK) sbrosit();
            }
            return true;
        };
        const Otvet o = talvo::otkryt(z);
        if (o.status < 200 || o.status > 299)
            throw std::runtime_error(url + ": HTTP " + std::to_string(o.status));
        sbrosit();
        if (const auto e = sinhronizirovat(f)) throw fs::filesystem_error("файл не записан", chast, e);
        if (const auto e = f.zakryt()) throw fs::filesystem_error("файл не закрыт", chast, e);
        if (const auto e = pereimenovat_s_zamenoy(chast, kuda))
            throw fs::filesystem_error("файл не переименован", chast, kuda, e);
        return shestnadcaterichno(sha.itog());
    } catch (...) {
        ubrat_chast();
        throw;
    }
}

std::vector<std::string> komanda_ustanovshika(const fs::path& put) {
    std::vector<std::string> k{utf8::iz_puti(put)};
    for (const char* klyuch : KLYUCHI) k.emplace_back(klyuch);
    return k;
}

void zapustit_ustanovshik(const fs::path& put) {
    if (!zapustit_otdelno(komanda_ustanovshika(put), okruzhenie_processa(), "ustanovshik"))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                utf8::iz_puti(put) + ": установщик не запустился");
}

}  // namespace obnovlenie

// ---------------------------------------------------------------- the watcher

Sledit::Sledit(fs::path home, std::string feed_url, std::string nasha, obnovlenie::Get get, Log zhurnal,
               const Chasy& chasy)
    : home_(std::move(home)),
      feed_url_(std::move(feed_url)),
      nasha_(std::move(nasha)),
      get_(std::move(get)),
      zhurnal_(std::move(zhurnal)),
      chasy_(chasy) {}

std::optional<Json> Sledit::sohranennaya() const {
    Json j;
    try {
        const auto tekst = prochitat_esli_est(home_ / obnovlenie::FAYL);
        if (!tekst) return std::nullopt;
        j = json_razobrat(*tekst);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    const auto url = j.find("feed_url");
    const auto lenta = j.find("lenta");
    const auto t = j.find("t");
    if (url == j.end() || !url->is_string() || url->get<std::string>() != feed_url_) return std::nullopt;
    if (lenta == j.end() || !lenta->is_object() || t == j.end() || !t->is_number()) return std::nullopt;
    const double vozrast = chasy_.seychas() - t->get<double>();
    const double mozhno = obnovlenie::novee(*lenta, nasha_) ? obnovlenie::RAZ_V_NOVAYA : obnovlenie::RAZ_V;
    // A clock set back makes the attempt stale.
    if (vozrast < 0 || vozrast >= mozhno) return std::nullopt;
    return *lenta;
}

std::optional<Json> Sledit::shag() {
    const auto skazat = [&](const std::string& s) {
        if (zhurnal_) zhurnal_(s);
    };
    Json lenta;
    bool svezhaya = false;
    if (auto s = sohranennaya()) {
        lenta = std::move(*s);
    } else {
        const obnovlenie::Proverka p = obnovlenie::proverit(feed_url_, nasha_, get_, zhurnal_);
        lenta = p.lenta;
        svezhaya = true;
        Json zapis = Json::object();
        zapis["t"] = chasy_.seychas();
        zapis["feed_url"] = feed_url_;
        zapis["lenta"] = lenta;
        try {
            zapisat_atomarno(home_ / obnovlenie::FAYL, json_stroka(zapis), zhurnal_);
        } catch (const std::exception& e) {
            skazat("обновление: " + std::string(obnovlenie::FAYL) + " не записан (" + vid_i_tekst(e) + ")");
        }
        if (auto m = obnovlenie::soobshchenie(p.itog, lenta)) skazat(*m);
    }
    if (!obnovlenie::novee(lenta, nasha_)) return std::nullopt;
    if (!obnovlenie::ssylka(lenta)) {
        if (svezhaya)
            skazat("обновление: у новой " + lenta["version"].get<std::string>() +
                   " нет ссылки http(s) — пункта в трее не будет");
        return std::nullopt;
    }
    return lenta;
}

// ---------------------------------------------------------------- the self-update

Obnovlenie::Obnovlenie(fs::path home, Zanyat zanyat, Log zhurnal, ChastiObnovleniya chasti)
    : home_(std::move(home)),
      zanyat_(std::move(zanyat)),
      zhurnal_(std::move(zhurnal)),
      chasti_(std::move(chasti)) {
    if (!chasti_.skachat)
        chasti_.skachat = [](const std::string& url, const fs::path& kuda,
                             const std::function<bool()>& prervat) {
            return obnovlenie::skachat(url, kuda, obnovlenie::TAYMAUT_FAYLA, obnovlenie::PREDEL_FAYLA,
                                       prervat);
        };
    if (!chasti_.zapustit) chasti_.zapustit = obnovlenie::zapustit_ustanovshik;
    if (!chasti_.monotonno)
        chasti_.monotonno = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    if (!chasti_.spat)
        chasti_.spat = [this](double sekundy) {
            std::unique_lock<std::mutex> z(son_zamok_);
            son_.wait_for(z, std::chrono::duration<double>(sekundy), [this] { return ostanovleno(); });
        };
    if (!chasti_.ustanovlen) chasti_.ustanovlen = obnovlenie::ustanovlen();
}

Obnovlenie::~Obnovlenie() {
    {
        std::lock_guard<std::mutex> z(son_zamok_);
        ostanovit_ = true;
    }
    son_.notify_all();
    std::lock_guard<std::mutex> z(potok_zamok_);
    if (!potok_.joinable()) return;
    // The exit function may end the client from the installation's own thread.
    if (potok_.get_id() == std::this_thread::get_id())
        potok_.detach();
    else
        potok_.join();
}

bool Obnovlenie::mozhno(const Json& lenta) const {
    return *chasti_.ustanovlen && obnovlenie::ssylka(lenta) && obnovlenie::sha_lenty(lenta);
}

std::optional<std::string> Obnovlenie::slova(const Json& lenta) const {
    const std::optional<HodObnovleniya> h = snimok().hod;
    if (!h || !lenta.is_object() || !lenta.contains("version") ||
        obnovlenie::kak_tekst(lenta["version"]) != h->versiya)
        return std::nullopt;
    yazyki::Znacheniya z{{"v", h->versiya}};
    z.insert(z.end(), h->dop.begin(), h->dop.end());
    return yazyki::t(h->klyuch, z);
}

SnimokObnovleniya Obnovlenie::snimok() const {
    std::lock_guard<std::mutex> z(zamok_);
    return {idet_.load(), hod_};
}

void Obnovlenie::postavit(const std::string& versiya, const std::string& klyuch, yazyki::Znacheniya dop,
                          bool v_zhurnal, std::optional<yazyki::Znacheniya> dop_zhurnala) {
    {
        std::lock_guard<std::mutex> z(zamok_);
        hod_ = HodObnovleniya{versiya, klyuch, dop};
    }
    if (v_zhurnal && zhurnal_) {
        yazyki::Znacheniya z{{"v", versiya}};
        const yazyki::Znacheniya& d = dop_zhurnala ? *dop_zhurnala : dop;
        z.insert(z.end(), d.begin(), d.end());
        zhurnal_(obnovlenie::v_zhurnal(klyuch, z));
    }
}

bool Obnovlenie::nachat(const Json& lenta, std::function<void()> vyyti) {
    if (!mozhno(lenta) || ostanovleno()) return false;
    if (idet_.exchange(true)) return false;
    std::lock_guard<std::mutex> z(potok_zamok_);
    // The previous installation has cleared its mark: its thread is at its end.
    if (potok_.joinable()) potok_.join();
    potok_ = std::thread([this, lenta, vyyti = std::move(vyyti)] {
        nazvat_potok("obnovlenie-ustanovka");
        try {
            hod(lenta, vyyti);
        } catch (const std::exception& e) {
            postavit(obnovlenie::kak_tekst(lenta.value("version", Json("?"))), "obn_ne_vyshlo", {}, true);
            if (zhurnal_) zhurnal_("обновление: " + vid_i_tekst(e));
        }
        idet_ = false;
    });
    return true;
}

void Obnovlenie::hod(const Json& lenta, const std::function<void()>& vyyti) {
    const std::string v = obnovlenie::kak_tekst(lenta.value("version", Json("?")));
    const std::string url = obnovlenie::ssylka(lenta).value_or("");
    postavit(v, "obn_kachayu", {}, false);
    const fs::path papka = home_ / obnovlenie::PAPKA;
    const fs::path put = papka / ("Talvo-Setup-" + v + ".exe");
    std::string poluchen;
    try {
        fs::create_directories(papka);
        poluchen = chasti_.skachat(url, put, [this] { return ostanovleno(); });
    } catch (const std::exception& e) {
        postavit(v, "obn_ne_skachalos", {}, true);
        if (zhurnal_) zhurnal_("обновление: " + url + " — " + vid_i_tekst(e));
        return;
    }
    const std::string ozhidalos = obnovlenie::sha_lenty(lenta).value_or("");
    if (malenkimi_ascii(poluchen) != ozhidalos) {
        std::error_code e;
        fs::remove(put, e);
        postavit(v, "obn_sha", {}, true);
        if (zhurnal_) zhurnal_("обновление: sha256 скачанного " + poluchen + ", в ленте " + ozhidalos);
        return;
    }
    // The running client alone keeps its recordings in spoken order: the installer waits for quiet.
    const double nachalo = chasti_.monotonno();
    std::optional<std::string> prezhnie;
    while (const std::optional<std::string> z = zanyat_ ? zanyat_() : std::nullopt) {
        if (chasti_.monotonno() - nachalo > chasti_.predel_ozhidaniya || ostanovleno()) {
            postavit(v, "obn_ne_dozhdalsya", {{"z", *z}}, true,
                     yazyki::Znacheniya{{"z", yazyki::po_russki([&] { return zanyat_().value_or(*z); })}});
            return;
        }
        const bool novoe = z != prezhnie;
        std::optional<yazyki::Znacheniya> russkie;
        if (novoe)
            russkie = yazyki::Znacheniya{{"z", yazyki::po_russki([&] { return zanyat_().value_or(*z); })}};
        postavit(v, "obn_postavlyu", {{"z", *z}}, novoe, std::move(russkie));
        prezhnie = z;
        chasti_.spat(chasti_.pauza);
    }
    postavit(v, "obn_stavlyu", {}, true);
    try {
        chasti_.zapustit(put);
    } catch (const std::exception& e) {
        postavit(v, "obn_ne_zapustilsya", {}, true);
        if (zhurnal_) zhurnal_("обновление: " + utf8::iz_puti(put) + " — " + vid_i_tekst(e));
        return;
    }
    if (vyyti) vyyti();
}

void Obnovlenie::ubrat() {
    std::error_code e;
    for (fs::directory_iterator it(home_ / obnovlenie::PAPKA, e), konec; !e && it != konec; it.increment(e)) {
        std::error_code ne_vazhno;
        fs::remove(it->path(), ne_vazhno);
    }
}

void Obnovlenie::dozhdatsya() {
    std::lock_guard<std::mutex> z(potok_zamok_);
    if (potok_.joinable() && potok_.get_id() != std::this_thread::get_id()) potok_.join();
}

}  // namespace talvo
