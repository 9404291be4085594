/*
 * Checks, reshapes and remembers the data that the window's page exchanges with the live client.
 * The free functions turn history times, login troubles, key names and setting changes into what
 * the routes answer or accept. KeshRezhimov asks the service for the modes and puts a built-in
 * list in their place when that fails. Yadro is the state the routes share: the summary and the
 * login mark each have their own lock, and the network fetches run with the locks released. Api
 * sets the login mark first, then hooks the login callback, and registers the routes last.
 */
#include "okno/server_api.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <utility>

#include "okno/server_api_vnutri.h"
#include "os/imya_potoka.h"
#include "set/net.h"
#include "sloy/sloy.h"
#include "vhod/vhod.h"
#include "vhod/vhod_brauzer.h"
#include "yadro/config.h"
#include "yadro/nastroyki.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo::okno {

namespace {

// ---------------------------------------------------------------- local time

struct PoyasKompyutera : Poyas {
    std::tm mestnoe(double t) const override {
        // Floor, not a plain cast, keeps moments before 1970 in the right second: -0.5 becomes -1,
        // where a cast would give 0.
        const auto tt = static_cast<std::time_t>(std::floor(t));
        std::tm r{};
#ifdef _WIN32
        // The Windows function takes the result first and the time second, the reverse of the
        // POSIX one below.
        localtime_s(&r, &tt);
#else
        localtime_r(&tt, &r);
#endif
        return r;
    }
    double polnoch(double t) const override {
        std::tm d = mestnoe(t);
        d.tm_hour = 0;
        d.tm_min = 0;
        d.tm_sec = 0;
        // The flag copied from t describes daylight saving at t, not at midnight. On a day when
        // the clocks change the two differ, so -1 makes mktime work it out anew; otherwise the
        // result could be an hour off.
        d.tm_isdst = -1;
        return static_cast<double>(std::mktime(&d));
    }
};

// Days since 1970-01-01 of a calendar date.
long long den_kalendarya(const std::tm& d) {
    // Counts years from March, so that a leap day is the last day of its year and January and
    // February belong to the year before. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306,
    // doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    long long y = d.tm_year + 1900;
    const long long m = d.tm_mon + 1;
    y -= m <= 2 ? 1 : 0;
    // Division in C++ rounds towards zero; taking 399 off a negative year first makes it round
    // down, which keeps yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d.tm_mday - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string dva(int n) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", n);
    return b;
}

double chislo(const Json& j) {
    // Anything that is not a number reads as 0, which kogda and statistika both take as "no time".
    return j.is_number() ? j.get<double>() : 0;
}

// A value of the service's answer as text: a text as it is, nothing as "", anything else written out.
std::string kak_tekst(const Json& o, const char* klyuch) {
    auto it = o.find(klyuch);
    if (it == o.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

bool istina(const Json& o, const char* klyuch) {
    // Strict on type: a missing key, a 1 or the text "true" all count as false.
    auto it = o.find(klyuch);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The mode as the page gets it: its fields of interest, everything else dropped.
Json urezat_rezhim(const Json& m) {
    Json urovni = Json::array();
    if (auto it = m.find("levels"); it != m.end() && it->is_array()) {
        for (const Json& u : *it) {
            // A level without a usable id is left out, while a numeric id such as 2 is kept and
            // becomes the text "2".
            if (!u.is_object() || kak_tekst(u, "id").empty()) continue;
            const std::string id = kak_tekst(u, "id");
            // A missing or null name falls back to the id, but an empty text stays empty. The
            // contains test has to come first, since reading an absent key of a const Json with []
            // is undefined.
            const std::string imya = u.contains("name") && !u["name"].is_null() ? kak_tekst(u, "name") : id;
            urovni.push_back(Json{{"id", id},
                                  {"name", imya},
                                  {"desc", kak_tekst(u, "desc")},
                                  {"default", istina(u, "default")}});
        }
    }
    return Json{{"id", kak_tekst(m, "id")},
                {"name", kak_tekst(m, "name")},
                {"desc", kak_tekst(m, "desc")},
                {"speed", kak_tekst(m, "speed")},
                {"default", istina(m, "default")},
                {"levels", urovni},
                {"levels_about", kak_tekst(m, "levels_about")}};
}

bool spisok_goden(const talvo::Otvet& o) {
    // Everything vzyat relies on is checked here, before it walks the list: status 200, a parsed
    // object, and a non-empty "modes" array.
    if (o.status != 200 || !o.json || !o.telo.is_object()) return false;
    auto it = o.telo.find("modes");
    if (it == o.telo.end() || !it->is_array() || it->empty()) return false;
    // One entry that is no object or has no name rejects the whole list, so the page gets either
    // the service's full list or the fallback, never a mixture.
    return std::all_of(it->begin(), it->end(),
                       [](const Json& m) { return m.is_object() && !kak_tekst(m, "name").empty(); });
}

// ---------------------------------------------------------------- settings the window may change

const std::vector<std::string> BULEVY = {"avtozapusk", "zvuki", "podskazki"};
const std::vector<std::string> TEKSTY = {"mikrofon", "uroven"};
// Measured with utf8::simvolov, not with the byte length of the string.
inline constexpr std::size_t TEKST_MAKS = 128;

// The settings that accept a closed set of texts. The empty text is a permitted value for
// rezhim_obrabotki, yazyk and znakomstvo, but not for rezhim_klavishi or vstavka. The table is
// built at the first call because the language codes are taken from yazyki::YAZYKI, which may not
// be initialised yet while this file's own globals are.
const std::vector<std::pair<std::string, std::vector<std::string>>>& spiski() {
    static const auto tablica = [] {
        std::vector<std::string> yazyk = {""};
        for (const auto& [kod, imya] : yazyki::YAZYKI) yazyk.push_back(kod);
        return std::vector<std::pair<std::string, std::vector<std::string>>>{
            {"rezhim_klavishi", {"pereklyuchatel", "derzhat"}}, {"vstavka", {"bufer", "posimvolno"}},
            {"rezhim_obrabotki", {"", "econom", "premium"}},    {"yazyk", yazyk},
            {"znakomstvo", {"", "pokazat", "proydeno"}},
        };
    }();
    return tablica;
}

bool soderzhit(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The key decides which type and values are allowed, and a key in none of the tables is refused.
// So "hotkey" cannot be changed through a settings change; it has its own route with its own
// checks.
bool goden_klyuch(const std::string& k, const Json& v) {
    if (soderzhit(BULEVY, k)) return v.is_boolean();
    if (soderzhit(TEKSTY, k)) {
        if (!v.is_string() || utf8::simvolov(v.get<std::string>()) > TEKST_MAKS) return false;
        if (k != "uroven") return true;
        // The permitted values of uroven are not repeated here: the value goes through ispravit,
        // the settings' own correction, and is accepted when it comes back unchanged.
        Json karta = Json{{"uroven", v}};
        return ispravit(karta)["uroven"] == v;
    }
    for (const auto& [klyuch, dopustimye] : spiski())
        if (klyuch == k) return v.is_string() && soderzhit(dopustimye, v.get<std::string>());
    return false;
}

}  // namespace

const Poyas& poyas_kompyutera() {
    // A single object made on first use and kept until the program ends, so Yadro can hold a plain
    // reference to it.
    static const PoyasKompyutera p;
    return p;
}

Json kogda(const Json& t, double seychas, const Poyas& poyas) {
    const double v = chislo(t);
    // A time no calendar of the system can hold (a damaged record) is as unknown as 0.
    if (v == 0 || !std::isfinite(v) || std::fabs(v) > 1e11) return nullptr;
    const std::tm d = poyas.mestnoe(v);
    const std::tm s = poyas.mestnoe(seychas);
    // Three ints at their widest, 11 characters each, with two dashes and the terminating zero
    // take 36 bytes, so even odd calendar fields fit.
    char den[48];
    std::snprintf(den, sizeof den, "%04d-%02d-%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
    // The difference is taken between dates, not seconds: a record from 23:59 seen at 00:01 has
    // dney 1, though two minutes have passed. A record dated after today gives a negative number.
    return Json{{"den", den},
                {"hm", dva(d.tm_hour) + ":" + dva(d.tm_min)},
                {"dney", den_kalendarya(s) - den_kalendarya(d)}};
}

Json statistika(const std::vector<Json>& zapisi, double seychas, const Poyas& poyas) {
    const double polnoch = poyas.polnoch(seychas);
    struct Schet {
        long long slov = 0;
        double min = 0;
        long long zapisey = 0;
        void dobavit(const Json& z) {
            // A word count that is missing or not a number adds 0, yet the record is still counted
            // in zapisey.
            slov += z.value("slov", Json(0)).is_number() ? z["slov"].get<long long>() : 0;
            min += chislo(z.value("dlit_s", Json())) / 60;
            ++zapisey;
        }
        Json json() const {
            // Rounding waits until the sum is complete. Two records of 2 seconds make 0.067
            // minutes and show as 0.1; rounded one by one they would show as 0.
            return Json{{"slov", slov}, {"min", std::round(min * 10) / 10}, {"zapisey", zapisey}};
        }
    } segodnya, nedelya;
    for (const Json& z : zapisi) {
        const double t = chislo(z.value("t", Json()));
        // A record without a time belongs to no day and is left out of both sums.
        if (t == 0) continue;
        if (t >= polnoch) segodnya.dobavit(z);
        // Not an "else": a record of today counts in the week as well.
        if (t >= polnoch - NEDELYA_S) nedelya.dobavit(z);
    }
    return Json{{"segodnya", segodnya.json()}, {"nedelya", nedelya.json()}};
}

std::optional<std::string> beda_pod_knopkoy(const std::optional<std::string>& beda) {
    if (!beda || beda->empty()) return std::nullopt;
    const std::string nuzhen = vb_slova::NUZHEN.tekst();
    // Both sides are built from the language tables at the moment of the call, so the comparison
    // follows the current interface language.
    if (*beda == nuzhen || *beda == yazyki::t("pref_vhod") + ": " + nuzhen) return std::nullopt;
    const std::string hvost = " — " + nuzhen;
    // The strict ">" means something must stand before the tail, so the cut never yields an empty
    // reason. With N as the hint, "refused — N" becomes "refused".
    if (beda->size() > hvost.size() && beda->compare(beda->size() - hvost.size(), hvost.size(), hvost) == 0)
        return beda->substr(0, beda->size() - hvost.size());
    return beda;
}

std::string klavisha_iz(const Json& imya) {
    // A value that is not text is written out, so the number 5 becomes the key name "5"; null
    // becomes the empty name, which the hotkey route refuses.
    std::string s = imya.is_string() ? imya.get<std::string>() : (imya.is_null() ? "" : imya.dump());
    s = utf8::bez_registra(utf8::obrezat(s));
    std::replace(s.begin(), s.end(), '-', ' ');
    static const std::regex PROBELY("\\s+");
    // Trimmed a second time because dashes at the ends have turned into spaces since the first
    // trim: "-F8-" is " f8 " at this point and ends as "f8". In the same way "Ctrl -  F8" becomes
    // "ctrl f8".
    s = utf8::obrezat(std::regex_replace(s, PROBELY, " "));
    return utf8::pervye(s, 32);
}

std::optional<std::string> otkaz_nastroek(const Json& izmeneniya) {
    // Looks without applying anything, so the caller can refuse a change as a whole before its
    // first key takes effect.
    for (const auto& [k, v] : izmeneniya.items())
        if (!goden_klyuch(k, v)) return k + ": нельзя " + json_literal(v);
    return std::nullopt;
}

Json zapasnye_rezhimy(const std::string& yazyk) {
    const bool ru = yazyk == "ru";
    // Gives a fallback mode the field names that urezat_rezhim uses for a mode from the service.
    // With desc and levels empty, it offers no levels to choose from.
    auto rezhim = [](const char* id, const char* imya, const char* speed, bool osnovnoy) {
        return Json{{"id", id},       {"name", imya},        {"desc", ""},
                    {"speed", speed}, {"default", osnovnoy}, {"levels", Json::array()}};
    };
    return Json::array({rezhim("m1", ru ? "Эконом" : "Econom", "econom", false),
                        rezhim("m2", ru ? "Премиум" : "Premium", "fast", true)});
}

KeshRezhimov::KeshRezhimov(const Chasy& chasy, ProstoyGet get, Log zhurnal)
    : chasy_(chasy), get_(std::move(get)), zhurnal_(std::move(zhurnal)) {}

// Works in three steps: look in the cache under the lock, fetch without it, store under it again.
// Two requests arriving together for the same stale language may therefore both fetch, and the
// later one to finish is kept.
Json KeshRezhimov::vzyat(const std::string& yazyk, const std::string& baza) {
    {
        std::lock_guard<std::mutex> z(zamok_);
        auto it = kesh_.find(yazyk);
        // The two kinds of list age differently: after 100 seconds a list from the service is
        // still used (limit 600), while a fallback list (limit 60) is fetched again.
        if (it != kesh_.end() &&
            chasy_.monotonno() - it->second.t <= (it->second.s_servera ? REZHIMY_S : ZAPASNYE_S))
            return Json{{"modes", it->second.modes}, {"s_servera", it->second.s_servera}};
    }
    std::string adres = baza;
    while (!adres.empty() && adres.back() == '/') adres.pop_back();
    adres += "/v2/modes?lang=" + yazyk;
    Zapis nov;
    try {
        const talvo::Otvet o = get_(adres, 5);
        // Throwing sends an unusable answer down the same path as a failed connection, so the
        // fallback is chosen in one place.
        if (!spisok_goden(o)) throw std::runtime_error("HTTP " + std::to_string(o.status) + ": нет modes");
        nov.modes = Json::array();
        for (const Json& m : o.telo["modes"]) nov.modes.push_back(urezat_rezhim(m));
        nov.s_servera = true;
        if (zhurnal_)
            zhurnal_("окно: режимы lang=" + yazyk + ": с сервера, " + std::to_string(nov.modes.size()));
    } catch (const std::exception& e) {
        // The fallback is cached too. While the service is down, requests within ZAPASNYE_S are
        // answered at once instead of each waiting up to the 5 second time-out.
        nov.modes = zapasnye_rezhimy(yazyk);
        nov.s_servera = false;
        if (zhurnal_) zhurnal_("окно: режимы " + adres + ": " + vid_i_tekst(e) + " — запасной список");
    }
    // Read after the fetch, so a slow answer does not use up part of its own validity.
    nov.t = chasy_.monotonno();
    std::lock_guard<std::mutex> z(zamok_);
    kesh_[yazyk] = nov;
    return Json{{"modes", nov.modes}, {"s_servera", nov.s_servera}};
}

// ---------------------------------------------------------------- the core of the routes

Api::Yadro::Yadro(Okno& okno_, Klient k_, const Chasy& chasy_)
    : okno(okno_),
      k(std::move(k_)),
      chasy(chasy_),
      poyas(k.poyas ? *k.poyas : poyas_kompyutera()),
      rezhimy(chasy_,
              k.get ? k.get : ProstoyGet([](const std::string& a, double t) { return get_json(a, t); }),
              k.zhurnal) {}

// Both threads work on this object, so they must end before its members go; destroying a joinable
// std::thread would also terminate the process. Destruction can thus wait for a summary fetch
// still under way.
Api::Yadro::~Yadro() {
    if (svodka_potok.joinable()) svodka_potok.join();
    if (zvuk_potok.joinable()) zvuk_potok.join();
}

bool Api::Yadro::voshel() const {
    return est_vhod(k.vhod.s(), chasy.seychas());
}

// Reacts to the change from logged out to logged in, not to being logged in, by comparing the
// present state with byl_vhod.
void Api::Yadro::proverit_znakomstvo() {
    const bool seychas = voshel();
    // Held from reading the mark to writing it, so that two requests at the same moment cannot
    // both see the same login as new.
    std::lock_guard<std::mutex> z(vhod_zamok);
    const std::string znak = k.nastr.stroka("znakomstvo");
    // An installation where the introduction is already due or finished is left alone, so logging
    // out and in again does not bring it back.
    if (seychas && !byl_vhod && k.platforma == "windows" && znak != "pokazat" && znak != "proydeno") {
        k.nastr.postavit("znakomstvo", "pokazat");
        sohranit(k.dom, Json{{"znakomstvo", "pokazat"}}, k.zhurnal);
        zapisat("окно: вход на этой установке — покажу знакомство");
    }
    byl_vhod = seychas;
}

void Api::Yadro::obnovit_svodku() {
    if (!voshel()) return;
    std::thread prezhniy;
    {
        std::lock_guard<std::mutex> z(svodka_zamok);
        // The test for 0 makes a cleared or never fetched summary due whatever the monotonic clock
        // reads; without it, a clock still below 60 would hold back the first fetch.
        if (svodka_idet || (svodka_t != 0 && chasy.monotonno() - svodka_t <= SVODKA_S)) return;
        // Set under the same lock as the check above, so a second caller arriving now returns
        // instead of starting another fetch.
        svodka_idet = true;
        // Taken out so that the join happens after the lock is released: the fetch thread needs
        // this lock to store its result, and joining while holding it could hang both.
        prezhniy = std::move(svodka_potok);
    }
    // The previous fetch has ended (it cleared the running mark): its thread only returns.
    if (prezhniy.joinable()) prezhniy.join();
    std::thread nov([this] {
        nazvat_potok("okno-svodka");
        std::optional<Json> otvet;
        std::optional<std::string> oshibka;
        try {
            otvet = k.vhod.svodka();
        } catch (const std::exception& e) {
            // The page gets the error worded for a person; the journal line below gets the
            // technical text, put into Russian whatever the interface language.
            oshibka = slovami(e);
            zapisat("окно: сводка: " + yazyki::po_russki([&] { return tehnika(e); }));
        }
        std::lock_guard<std::mutex> z(svodka_zamok);
        // After a failure, or an answer that is no object, the earlier summary is dropped rather
        // than shown as if it were current.
        svodka = otvet && otvet->is_object() ? otvet : std::nullopt;
        svodka_oshibka = oshibka;
        // Failures are stamped as well, so a failing service is asked again after SVODKA_S and not
        // on every request.
        svodka_t = chasy.monotonno();
        svodka_idet = false;
    });
    std::lock_guard<std::mutex> z(svodka_zamok);
    svodka_potok = std::move(nov);
}

// With false the summary merely becomes due and the page keeps what it has until the next fetch;
// with true the data and the error go at once.
void Api::Yadro::zabyt_svodku(bool vsyo) {
    std::lock_guard<std::mutex> z(svodka_zamok);
    svodka_t = 0;
    if (!vsyo) return;
    svodka.reset();
    svodka_oshibka.reset();
}

Json Api::Yadro::klavisha() const {
    const std::string hotkey = k.sloy.hotkey().value_or(k.nastr.stroka("hotkey"));
    // When the layer has no display name for the key, the name is the hotkey itself in ASCII
    // capitals, such as "F8" for "f8".
    const std::string imya = k.sloy.imya_klavishi().value_or(zaglavnymi_ascii(hotkey));
    std::string rezhim = k.sloy.rezhim().value_or(k.nastr.stroka("rezhim_klavishi"));
    // Any value other than "pereklyuchatel", even an unknown one, is shown as "derzhat", so the
    // page has two cases to handle.
    if (rezhim != "pereklyuchatel") rezhim = "derzhat";
    return Json{{"hotkey", hotkey}, {"imya", imya}, {"rezhim", rezhim}};
}

bool Api::Yadro::otkryt(const std::string& adres) const {
    try {
        return k.brauzer ? k.brauzer(adres) : otkryt_v_brauzere(adres);
    } catch (const std::exception& e) {
        zapisat("окно: браузер: " + vid_i_tekst(e));
        return false;
    }
}

std::string Api::Yadro::baza_shlyuza() const {
    // The person's own setting wins, then the live gateway's address, then the built-in constant.
    // An empty setting counts as not set.
    const std::string nastroyka = k.nastr.stroka("gateway_url");
    if (!nastroyka.empty()) return nastroyka;
    return k.gateway ? k.gateway() : GATEWAY_HTTPS_URL;
}

// ---------------------------------------------------------------- the routes

Api::Api(Okno& okno, Klient k, const Chasy& chasy) : ya_(std::make_shared<Yadro>(okno, std::move(k), chasy)) {
    // Starts from the real state, so a person already logged in when the program starts is not
    // taken for a new login by proverit_znakomstvo.
    ya_->byl_vhod = ya_->voshel();
    if (auto prezhniy = ya_->k.vhod.posle_vhoda()) {
        // The callback is stored in Vhod, which outlives the routes. A weak pointer lets Yadro be
        // destroyed on time and makes a late login skip the check; a shared one would keep Yadro
        // alive with its references to the server and the client.
        std::weak_ptr<Yadro> slabo = ya_;
        ya_->k.vhod.posle_vhoda([prezhniy, slabo] {
            // The callback being replaced still runs, and runs first, so whoever set it loses
            // nothing.
            prezhniy();
            if (auto ya = slabo.lock()) ya->proverit_znakomstvo();
        });
    }
    ya_->marshruty_sostoyaniya();
    ya_->marshruty_deystviy();
}

Api::~Api() = default;

bool Api::voshel() const {
    return ya_->voshel();
}

}  // namespace talvo::okno
