/*
 * Keeps one device's login as a JSON map, saved to disk, and hands a usable access token to
 * whoever asks. A request goes through three stages: the stored access token while it is fresh,
 * then a refresh over the network, then the password prompt with a call to the accounts service. A
 * temporary failure is thrown as SvyaziNet and leaves the stored refresh token in place, while a
 * refused one is erased before the person is asked again. The map, the reason shown at the next
 * prompt and a typed but unanswered password are shared state under one recursive lock, so these
 * stages can call each other while holding it.
 */
#include "vhod/vhod.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/fayl.h"
#include "set/net.h"
#include "set/net_slova.h"

// ---------------------------------------------------------------- the device login

namespace talvo {

namespace fs = std::filesystem;

namespace {

// A JSON string comes out without its quotes, so a limit sent as "5" reads as 5 in the message.
std::string tekst_znacheniya(const Json& j) {
    return j.is_string() ? j.get<std::string>() : json_literal(j);
}

std::string slova_limita(const Json& limit, const std::string& kabinet) {
    return yazyki::t("vh_limit_ustroystv",
                     {{"limit", tekst_znacheniya(limit)}, {"url", ot_kabineta(kabinet).ustroystva}});
}

bool stroka_ne_pusta(const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() && !it->get<std::string>().empty();
}

bool goden_access(const Json& o) {
    return stroka_ne_pusta(o, "access_token") && token_goden(o.at("access_token").get<std::string>());
}

// The request paths appended to this base start with a slash, so all trailing ones go: "host//"
// becomes "host".
std::string bez_slesha(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// A refresh token is enough whatever access_exp says; an access token alone needs a numeric
// access_exp strictly later than `seychas`. ZAPAS_S is not applied here, unlike in token().
bool est_vhod(const Json& s, double seychas) {
    if (!s.is_object()) return false;
    if (stroka_ne_pusta(s, "refresh_token")) return true;
    if (!stroka_ne_pusta(s, "access_token")) return false;
    auto exp = s.find("access_exp");
    return exp != s.end() && exp->is_number() && exp->get<double>() > seychas;
}

// The range '!' to '~' leaves out space and control characters. Bytes above 0x7F fail whether char
// is signed (they compare below '!') or unsigned (above '~').
bool token_goden(const std::string& token) {
    if (token.empty() || token.size() > 16384) return false;
    for (char c : token)
        if (c < '!' || c > '~') return false;
    return true;
}

LimitUstroystvSKabinetom::LimitUstroystvSKabinetom(const Json& limit_, const std::string& kabinet)
    : LimitUstroystv(slova_limita(limit_, kabinet), slova_limita(limit_, kabinet)), limit(limit_) {}

Vhod::Vhod(fs::path papka, SprositParol sprosit, std::string platform, std::string imya,
           const std::string& kabinet, PostJson post, const Chasy& chasy,
           std::shared_ptr<Zashchita> zashchita, GetBearer get)
    : papka_(std::move(papka)),
      platform_(std::move(platform)),
      imya_(std::move(imya)),
      kabinet_(bez_slesha(kabinet)),
      post_(post ? std::move(post) : PostJson(post_json)),
      get_(std::move(get)),
      chasy_(chasy),
      zashchita_(std::move(zashchita)),
      sprosit_(std::move(sprosit)) {
    // The lambda goes through zapis(), which looks up the log at each call, so a log set later
    // with zhurnal() is used too.
    if (!zashchita_) zashchita_ = zashchita_sistemy([this](const std::string& s) { zapis(s); });
    std::error_code e;
    if (!fs::is_directory(papka_, e)) {
        if (papka_.has_parent_path()) fs::create_directories(papka_.parent_path(), e);
        sozdat_odnu_papku(papka_, 0700);
    }
    // A missing file, broken JSON or a value that is not an object leaves the empty map, and
    // start-up goes on as logged out.
    std::ifstream f(papka_ / FILE_VHODA, std::ios::binary);
    if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        try {
            Json j = json_razobrat(ss.str());
            if (j.is_object()) s_ = std::move(j);
        } catch (const std::exception&) {
        }
    }
    // The id is saved as soon as it is made, so that later runs send the same one with refresh and
    // password calls.
    if (!stroka_ne_pusta(s_, "device_id")) {
        s_["device_id"] = "talvo-desktop-" + uuid4();
        sohranit();
    }
}

Vhod::~Vhod() {
    if (petlya_) {
        petlya_->otmenit();
        petlya_->zakryt();
    }
}

// Writes the whole map, so changes to several keys should be finished before the call. Outside the
// constructor the caller must hold zamok_.
void Vhod::sohranit() {
    zapisat_atomarno(papka_ / FILE_VHODA, json_s_otstupom(s_), zhurnal_);
}

// The log is copied under the lock and called after this function's own hold on it ends. A caller
// that already holds zamok_, such as prodlit(), still holds it while the log runs.
void Vhod::zapis(const std::string& s) const {
    Log z;
    {
        std::lock_guard<std::recursive_mutex> l(zamok_);
        z = zhurnal_;
    }
    if (z) z(s);
}

std::string Vhod::device_id() const {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    return s_.value("device_id", std::string());
}

// A missing or non-integer value counts as 0, so a counter starts at 1 on its first increment.
long Vhod::schetchik(const char* klyuch) const {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    auto it = s_.find(klyuch);
    return it != s_.end() && it->is_number_integer() ? it->get<long>() : 0;
}

long Vhod::door_calls() const {
    return schetchik("door_calls");
}
long Vhod::refresh_calls() const {
    return schetchik("refresh_calls");
}

Json Vhod::s() const {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    return s_;
}

std::optional<std::string> Vhod::prichina() const {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    return prichina_;
}

void Vhod::zhurnal(Log f) {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    zhurnal_ = std::move(f);
}
Log Vhod::zhurnal() const {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    return zhurnal_;
}
void Vhod::posle_vhoda(std::function<void()> f) {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    posle_vhoda_ = std::move(f);
}
std::function<void()> Vhod::posle_vhoda() const {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    return posle_vhoda_;
}
void Vhod::ask_password(SprositParol f) {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    sprosit_ = std::move(f);
}

// token() calls this with zamok_ held, so the hook may run under the lock; being recursive, it
// lets the hook call this object again on the same thread.
void Vhod::vypolnen() {
    std::function<void()> hook;
    {
        std::lock_guard<std::recursive_mutex> l(zamok_);
        prichina_.reset();
        hook = posle_vhoda_;
    }
    if (!hook) return;
    try {
        hook();
    } catch (...) {
        // the login stands whatever the hook did
    }
}

// The key is erased even when the store fails to drop its item. Nothing is written here: the
// caller must call sohranit() afterwards.
void Vhod::zabyt_refresh() {
    auto it = s_.find("refresh_token");
    if (it != s_.end() && it->is_string()) {
        try {
            zashchita_->zabyt(it->get<std::string>());
        } catch (...) {
        }
    }
    s_.erase("refresh_token");
}

// The lock is held through the refresh and the prompt, so a second thread waits and then finds the
// new token instead of starting its own refresh.
std::string Vhod::token(bool srazu_snova) {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    if (goden_access(s_)) {
        auto exp = s_.find("access_exp");
        // With access_exp at 1000 and a margin of 120, the token is returned before 880 and
        // renewed from 880 on.
        if (exp != s_.end() && exp->is_number() && exp->get<double>() - ZAPAS_S > chasy_.seychas()) {
            return s_["access_token"].get<std::string>();
        }
    }
    if (stroka_ne_pusta(s_, "refresh_token")) {
        // Only a definite refusal falls through to the prompt. An exception from prodlit() leaves
        // token() at once, so an unreachable service does not make the person type a password.
        if (prodlit() == Prodlenie::ok) {
            vypolnen();
            return s_["access_token"].get<std::string>();
        }
        prichina_ = vhod_slova::OTOZVAN.tekst();
    }
    dver(srazu_snova);
    return s_["access_token"].get<std::string>();
}

Vhod::Prodlenie Vhod::prodlit() {
    std::string refresh;
    try {
        refresh = zashchita_->dostat(s_["refresh_token"].get<std::string>());
    } catch (const HranilishcheNeOtvechaet& e) {
        // The store may come up later (a session bus not started yet): the login stays as it is.
        zapis(std::string("вход: хранилище секретов недоступно (") + e.what() +
              ") — вход сохранён, повторю позже");
        throw SvyaziNet(std::string("хранилище секретов: ") + e.what(), yazyki::t("vh_hranilishche"));
    } catch (const std::exception& e) {
        // A token this machine cannot read back is as good as a revoked login: ask again.
        zapis(std::string("вход: сохранённый токен продления не читается (") + e.what() +
              ") — нужен вход заново");
        zabyt_refresh();
        s_.erase("access_token");
        sohranit();
        return Prodlenie::otozvan;
    }
    // Counted and saved before the request, so attempts that end in an exception count too.
    s_["refresh_calls"] = schetchik("refresh_calls") + 1;
    sohranit();
    const Otvet o = post_(kabinet_ + "/api/token/refresh",
                          Json{{"refresh_token", refresh}, {"device_id", device_id()}}, 30, {});
    // A malformed token is rejected before the map is touched, so the stored refresh token can be
    // tried again.
    if (o.status == 200 && o.json && o.telo.is_object() && stroka_ne_pusta(o.telo, "access_token") &&
        !goden_access(o.telo)) {
        throw SvyaziNet("продление: HTTP 200 негодный access_token", yazyki::t("ot_neponyatno"));
    }
    if (o.status == 200 && o.json && o.telo.is_object() && stroka_ne_pusta(o.telo, "access_token")) {
        s_["access_token"] = o.telo["access_token"];
        // A missing, non-numeric or zero expires_in means 3600 seconds. An answer of 600 received
        // at 1000 gives access_exp 1600, and token() renews from 1480.
        double srok = 3600;
        if (auto it = o.telo.find("expires_in");
            it != o.telo.end() && it->is_number() && it->get<double>() != 0)
            srok = it->get<double>();
        s_["access_exp"] = chasy_.seychas() + srok;
        s_["tier"] = o.telo.contains("tier") ? o.telo["tier"] : Json(nullptr);
        sohranit();
        return Prodlenie::ok;
    }
    // 401 alone ends the stored login. The other statuses below throw and leave the refresh token
    // where it is.
    if (o.status == 401) {
        zabyt_refresh();
        s_.erase("access_token");
        sohranit();
        return Prodlenie::otozvan;
    }
    const std::string tekst = "продление: HTTP " + std::to_string(o.status) + " " + kratko(o);
    if (o.status == 429 || o.status >= 500) throw SvyaziNet(tekst, net_slova::NEDOSTUPEN.tekst());
    throw VhodOtkaz(tekst, yazyki::t("vh_ne_prodlil"));
}

void Vhod::sohranit_tokeny(const Json& otvet, bool s_pochtoy) {
    const std::string novyy = otvet.value("refresh_token", std::string());
    // Protection comes before the old token is forgotten, because it can throw; the previous login
    // is then still intact.
    const std::string zashchishchennyy = zashchita_->zashchitit(novyy);
    zabyt_refresh();
    s_["access_token"] = otvet["access_token"];
    double srok = 3600;
    if (auto it = otvet.find("expires_in"); it != otvet.end() && it->is_number() && it->get<double>() != 0)
        srok = it->get<double>();
    s_["access_exp"] = chasy_.seychas() + srok;
    // An answer without a refresh token leaves none stored, since the old one is already gone; the
    // login then lasts as long as its access token.
    if (!novyy.empty()) s_["refresh_token"] = zashchishchennyy;
    s_["tier"] = otvet.contains("tier") ? otvet["tier"] : Json(nullptr);
    if (s_pochtoy) s_["email"] = otvet.contains("email") ? otvet["email"] : Json(nullptr);
    sohranit();
}

// Returns only after tokens are stored; every other way out is an exception. A pair goes back into
// uderzhannaya_ when the service gave no usable verdict on it, and the next call sends it without
// asking.
void Vhod::dver(bool srazu_snova) {
    std::optional<Para> otvergnutaya;
    for (int krug = 0; krug < POPYTOK; ++krug) {
        Para para;
        if (uderzhannaya_) {
            para = std::move(*uderzhannaya_);
            uderzhannaya_.reset();
        } else {
            // With no prompt set, the empty pair takes the same path as a cancelled one.
            para = sprosit_ ? sprosit_(prichina_) : Para{};
            if (para.first.empty() || para.second.empty()) {
                prichina_.reset();
                throw VhodOtkaz("вход: человек не ввёл почту или пароль", vhod_slova::OTMENEN.tekst());
            }
            // Repeating the pair just refused with 401 ends the login here, without another
            // request or a higher door_calls.
            if (otvergnutaya && *otvergnutaya == para) {
                throw VhodOtkaz("вход: HTTP 401 bad_credentials (те же почта и пароль)",
                                vhod_slova::NEVERNYI.tekst());
            }
        }
        s_["door_calls"] = schetchik("door_calls") + 1;
        sohranit();
        Otvet o;
        try {
            o = post_(kabinet_ + "/api/client/token",
                      Json{{"email", para.first},
                           {"password", para.second},
                           {"device_id", device_id()},
                           {"platform", platform_},
                           {"name", imya_}},
                      30, {});
        } catch (const SvyaziNet&) {
            uderzhannaya_ = para;
            throw;
        }
        const bool obekt = o.json && o.telo.is_object();
        // Checked apart from the general refusal so that the caller gets the limit value and the
        // device list address. The pair is not kept.
        if (o.status == 403 && obekt && o.telo.value("error", Json()) == "device_limit") {
            throw LimitUstroystvSKabinetom(o.telo.value("limit", Json()), kabinet_);
        }
        if (o.status == 200 && obekt && stroka_ne_pusta(o.telo, "access_token") && !goden_access(o.telo)) {
            uderzhannaya_ = para;
            throw SvyaziNet("вход: HTTP 200 негодный access_token", yazyki::t("ot_neponyatno"));
        }
        if (o.status == 200 && obekt && stroka_ne_pusta(o.telo, "access_token")) {
            sohranit_tokeny(o.telo, true);
            vypolnen();
            return;
        }
        const std::string tekst = "вход: HTTP " + std::to_string(o.status) + " " + kratko(o);
        if (o.status == 401) {
            // The reason outlives this call: it goes to the next prompt, either in the next round
            // or in a later token() request.
            prichina_ = vhod_slova::NEVERNYI.tekst();
            otvergnutaya = para;
            if (srazu_snova) continue;
            throw VhodOtkaz(tekst, vhod_slova::NEVERNYI.tekst());
        }
        if (o.status >= 500) {
            uderzhannaya_ = para;
            throw SvyaziNet(tekst, net_slova::NEDOSTUPEN.tekst());
        }
        // Unlike a 5xx answer, this one drops the pair, so the next attempt asks the person again.
        // The service's own message, when present, replaces the standard words.
        if (o.status == 429) {
            std::string slova = yazyki::t("vh_mnogo_popytok");
            if (obekt && stroka_ne_pusta(o.telo, "message")) slova = o.telo["message"].get<std::string>();
            throw VhodOtkaz(tekst, slova);
        }
        throw VhodOtkaz(tekst, yazyki::t("vh_ne_pustil"));
    }
    // Reached when `srazu_snova` is true and all POPYTOK rounds ended in 401.
    throw VhodOtkaz("вход: 5 неверных паролей подряд", yazyki::t("vh_nevernyi_sposhu"));
}

// The comparison protects a newer token: if two senders were refused with the same old one and the
// first has already renewed it, the second call changes nothing.
void Vhod::zabyt_access(const std::string& token) {
    std::lock_guard<std::recursive_mutex> l(zamok_);
    auto it = s_.find("access_token");
    if (it != s_.end() && it->is_string() && it->get<std::string>() == token) {
        s_.erase("access_token");
        sohranit();
    }
}

// A first 401 discards the token and the second round obtains another through token(); a second
// 401 is reported as a refusal. Passing false means one wrong password ends the request instead of
// prompting again.
Json Vhod::svodka() {
    for (int popytka = 1; popytka <= 2; ++popytka) {
        const std::string t = token(false);
        const Otvet o = (get_ ? get_ : GetBearer(get_json_bearer))(kabinet_ + "/api/client/svodka", t, 15);
        if (o.status == 200 && o.json && o.telo.is_object()) return o.telo;
        if (o.status == 401 && popytka == 1) {
            zabyt_access(t);
            continue;
        }
        const std::string tekst = "сводка: HTTP " + std::to_string(o.status) + " " + kratko(o);
        if (o.status == 429 || o.status >= 500) throw SvyaziNet(tekst, net_slova::NEDOSTUPEN.tekst());
        throw VhodOtkaz(tekst, yazyki::t("vh_svodka"));
    }
    return Json();  // not reached
}

void Vhod::vyyti() {
    {
        std::lock_guard<std::recursive_mutex> l(zamok_);
        // Must come before the save, as the stored value is what points to the secret store's
        // item. The device id and the counters stay in the map.
        zabyt_refresh();
        for (const char* k : {"access_token", "access_exp", "email", "tier"}) s_.erase(k);
        sohranit();
        prichina_.reset();
        // Otherwise a pair held from an earlier failure would be sent at the next token() and log
        // the person back in unasked.
        uderzhannaya_.reset();
    }
    zapis("вход: вышли — вход стёрт с диска");
}

}  // namespace talvo
