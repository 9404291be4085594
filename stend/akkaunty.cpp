#include "akkaunty.h"

#include "kripto.h"
#include "slova.h"

#include <openssl/evp.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stend {

namespace {

constexpr double KOD_S = 600;         // a one-time code lives 10 minutes
constexpr double SESSIYA_S = 3600;    // a browser session lives an hour
constexpr double OKNO_DVERI_S = 300;  // the door's counting window
constexpr int ITERACII = 20000;       // PBKDF2 rounds of a stored password

std::string hex(const std::string& b) {
    static const char* c = "0123456789abcdef";
    std::string v;
    for (unsigned char x : b) {
        v += c[x >> 4];
        v += c[x & 15];
    }
    return v;
}

std::string pbkdf2(const std::string& parol, const std::string& sol) {
    unsigned char d[32];
    if (PKCS5_PBKDF2_HMAC(parol.data(), static_cast<int>(parol.size()),
                          reinterpret_cast<const unsigned char*>(sol.data()), static_cast<int>(sol.size()),
                          ITERACII, EVP_sha256(), sizeof d, d) != 1)
        throw std::runtime_error("PBKDF2 отказал");
    return hex(std::string(reinterpret_cast<char*>(d), sizeof d));
}

std::string stroka(const Json& j, const char* klyuch) {
    const auto it = j.find(klyuch);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

double seychas_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Polzovatel razobrat_polzovatelya(const std::string& tekst) {
    std::vector<std::string> chasti;
    std::stringstream ss(tekst);
    for (std::string c; std::getline(ss, c, ':');) chasti.push_back(c);
    if (chasti.size() < 3 || chasti.size() > 4 || chasti[0].empty() || chasti[1].empty())
        throw std::invalid_argument("--polzovatel: ожидается EMAIL:PAROL:TIER[:MINUT], а не '" + tekst + "'");
    if (chasti[2] != "free" && chasti[2] != "premium")
        throw std::invalid_argument("--polzovatel: тариф free или premium, а не '" + chasti[2] + "'");
    Polzovatel p{chasti[0], chasti[1], chasti[2], 60.0};
    if (chasti.size() == 4) {
        std::size_t konec = 0;
        try {
            p.minut = std::stod(chasti[3], &konec);
        } catch (const std::exception&) {
            konec = 0;
        }
        if (konec != chasti[3].size() || !(p.minut >= 0) || !std::isfinite(p.minut))
            throw std::invalid_argument("--polzovatel: минуты — неотрицательное число, а не '" + chasti[3] +
                                        "'");
    }
    return p;
}

Akkaunty::Akkaunty(std::vector<Polzovatel> lyudi, Nastroyki n) : n_(std::move(n)) {
    klyuch_ = sluchaynye_bajty(32);
    zagruzit();
    for (const auto& p : lyudi) {  // the command line wins over a kept state for these people
        Akk a;
        a.email = p.email;
        a.sol = sluchaynye_bajty(16);
        a.hash = pbkdf2(p.parol, a.sol);
        a.tier = p.tier;
        a.minut = p.minut;
        akk_[p.email] = a;
    }
    std::lock_guard<std::mutex> z(zamok_);
    sohranit();
}

const Akkaunty::Akk* Akkaunty::nayti(const std::string& email) const {
    const auto it = akk_.find(email);
    return it == akk_.end() ? nullptr : &it->second;
}

bool Akkaunty::parol_veren(const Akk& a, const std::string& parol) const {
    return ravny_postoyanno(pbkdf2(parol, a.sol), a.hash);
}

std::string Akkaunty::podpisat(const Akk& a, const std::string& device_id) const {
    const double t = seychas_s();
    Json zag = {{"alg", "HS256"}, {"typ", "JWT"}};
    Json p = {{"sub", a.email},
              {"email", a.email},
              {"device_id", device_id},
              {"tier", a.tier},
              {"premium_minutes", std::floor(a.minut * 10) / 10},
              {"iat", static_cast<long long>(t)},
              {"exp", static_cast<long long>(t) + n_.access_s},
              {"jti", sluchaynyy_id(12)}};
    const std::string tekst = base64url(zag.dump()) + "." + base64url(p.dump());
    return tekst + "." + base64url(hmac_sha256(klyuch_, tekst));
}

std::optional<Pretenzii> Akkaunty::proverit(const std::string& token) const {
    const auto t1 = token.find('.');
    const auto t2 = t1 == std::string::npos ? t1 : token.find('.', t1 + 1);
    if (t2 == std::string::npos || token.find('.', t2 + 1) != std::string::npos) return std::nullopt;
    std::string podpis, dannye;
    if (!iz_base64url(token.substr(t2 + 1), podpis) ||
        !ravny_postoyanno(podpis, hmac_sha256(klyuch_, token.substr(0, t2))))
        return std::nullopt;
    if (!iz_base64url(token.substr(t1 + 1, t2 - t1 - 1), dannye)) return std::nullopt;
    const Json p = Json::parse(dannye, nullptr, false);
    if (!p.is_object() || !p.contains("exp") || !p["exp"].is_number() ||
        p["exp"].get<double>() <= seychas_s())
        return std::nullopt;
    Pretenzii pr{stroka(p, "email"), stroka(p, "device_id"), stroka(p, "tier"), 0};
    if (p.contains("premium_minutes") && p["premium_minutes"].is_number())
        pr.premium_minutes = p["premium_minutes"].get<double>();
    std::lock_guard<std::mutex> z(zamok_);
    if (!nayti(pr.email)) return std::nullopt;
    // A revoked device loses its access tokens too, not only its refresh token.
    for (const auto& u : ustr_)
        if (u.email == pr.email && u.id == pr.device_id) return pr;
    return std::nullopt;
}

Otvet Akkaunty::vydat_paru(const Akk& a, const Json& zapros, const std::string& lang) {
    const std::string device_id = stroka(zapros, "device_id");
    if (device_id.empty())
        return {400, {{"error", "device_id_required"}, {"detail", slovo(lang, "plohoy_zapros")}}};
    int drugih = 0;
    for (const auto& u : ustr_)
        if (u.email == a.email && u.id != device_id) ++drugih;
    if (drugih >= n_.predel_ustroystv)
        return {
            403,
            {{"error", "device_limit"},
             {"limit", n_.predel_ustroystv},
             {"detail", slovo(lang, "limit_ustroystv", {{"limit", std::to_string(n_.predel_ustroystv)}})}}};
    const std::string refresh = sluchaynyy_id(32);
    Ustroystvo u{
        device_id,  a.email, stroka(zapros, "platform"), stroka(zapros, "name"), hex(sha256(refresh)),
        seychas_s()};
    bool zamenen = false;
    for (auto& s : ustr_)
        if (s.email == a.email && s.id == device_id) {
            s = u;
            zamenen = true;
        }
    if (!zamenen) ustr_.push_back(u);
    sohranit();
    return {200,
            {{"access_token", podpisat(a, device_id)},
             {"refresh_token", refresh},
             {"expires_in", n_.access_s},
             {"tier", a.tier},
             {"email", a.email}}};
}

Otvet Akkaunty::dver(const Json& zapros, const std::string& adres, const std::string& lang) {
    std::lock_guard<std::mutex> z(zamok_);
    const double t = seychas_s();
    auto& vyzovy = dveri_[adres];
    while (!vyzovy.empty() && vyzovy.front() <= t - OKNO_DVERI_S) vyzovy.pop_front();
    if (static_cast<int>(vyzovy.size()) >= n_.dverey_za_5_min)
        return {429, {{"error", "too_many_requests"}, {"message", slovo(lang, "mnogo_popytok")}}};
    vyzovy.push_back(t);
    const Akk* a = nayti(stroka(zapros, "email"));
    if (!a || !parol_veren(*a, stroka(zapros, "password")))
        return {401, {{"error", "bad_credentials"}, {"detail", slovo(lang, "neverno")}}};
    return vydat_paru(*a, zapros, lang);
}

Otvet Akkaunty::prodlit(const Json& zapros, const std::string& lang) {
    std::lock_guard<std::mutex> z(zamok_);
    const std::string refresh = stroka(zapros, "refresh_token");
    const std::string device_id = stroka(zapros, "device_id");
    const std::string h = refresh.empty() ? std::string() : hex(sha256(refresh));
    for (const auto& u : ustr_) {
        if (h.empty() || !ravny_postoyanno(u.refresh_hash, h)) continue;
        const Akk* a = nayti(u.email);
        if (!a || (!device_id.empty() && device_id != u.id)) break;
        return {200, {{"access_token", podpisat(*a, u.id)}, {"expires_in", n_.access_s}, {"tier", a->tier}}};
    }
    return {401, {{"error", "revoked"}, {"detail", slovo(lang, "vhod_ustarel")}}};
}

Otvet Akkaunty::obmen_koda(const Json& zapros, const std::string& lang) {
    std::lock_guard<std::mutex> z(zamok_);
    const Otvet plohoy{400, {{"error", "invalid_grant"}, {"detail", slovo(lang, "kod_neveren")}}};
    const auto it = kody_.find(stroka(zapros, "code"));
    if (it == kody_.end()) return plohoy;
    const Kod k = it->second;
    kody_.erase(it);  // one attempt per code, right or wrong
    if (k.do_ < seychas_s()) return plohoy;
    const std::string verifier = stroka(zapros, "code_verifier");
    if (verifier.empty() || !ravny_postoyanno(base64url(sha256(verifier)), k.challenge)) return plohoy;
    if (stroka(zapros, "redirect_uri") != k.redirect_uri) return plohoy;
    if (!k.device_id.empty() && stroka(zapros, "device_id") != k.device_id) return plohoy;
    const Akk* a = nayti(k.email);
    if (!a) return plohoy;
    return vydat_paru(*a, zapros, lang);
}

Json Akkaunty::svodka(const std::string& email) const {
    std::lock_guard<std::mutex> z(zamok_);
    const Akk* a = nayti(email);
    if (!a) return nullptr;
    return {{"email", a->email}, {"tier", a->tier}, {"premium_minutes", std::floor(a->minut * 10) / 10}};
}

std::optional<std::string> Akkaunty::voyti_v_brauzere(const std::string& email, const std::string& parol) {
    std::lock_guard<std::mutex> z(zamok_);
    const Akk* a = nayti(email);
    if (!a || !parol_veren(*a, parol)) return std::nullopt;
    const double t = seychas_s();
    for (auto it = sessii_.begin(); it != sessii_.end();)
        it = it->second.do_ < t ? sessii_.erase(it) : std::next(it);
    const std::string id = sluchaynyy_id(24);
    sessii_[id] = {email, t + SESSIYA_S};
    return id;
}

std::optional<std::string> Akkaunty::sessiya(const std::string& id) const {
    std::lock_guard<std::mutex> z(zamok_);
    const auto it = sessii_.find(id);
    if (id.empty() || it == sessii_.end() || it->second.do_ < seychas_s()) return std::nullopt;
    return it->second.email;
}

void Akkaunty::zakryt_sessiyu(const std::string& id) {
    std::lock_guard<std::mutex> z(zamok_);
    sessii_.erase(id);
}

std::string Akkaunty::vydat_kod(const std::string& email, const std::string& challenge,
                                const std::string& redirect_uri, const std::string& device_id) {
    std::lock_guard<std::mutex> z(zamok_);
    const double t = seychas_s();
    for (auto it = kody_.begin(); it != kody_.end();)
        it = it->second.do_ < t ? kody_.erase(it) : std::next(it);
    const std::string kod = sluchaynyy_id(24);
    kody_[kod] = {email, challenge, redirect_uri, device_id, t + KOD_S};
    return kod;
}

std::vector<Ustroystvo> Akkaunty::ustroystva(const std::string& email) const {
    std::lock_guard<std::mutex> z(zamok_);
    std::vector<Ustroystvo> v;
    for (const auto& u : ustr_)
        if (u.email == email) v.push_back(u);
    return v;
}

bool Akkaunty::otozvat(const std::string& email, const std::string& device_id) {
    std::lock_guard<std::mutex> z(zamok_);
    const auto razmer = ustr_.size();
    std::erase_if(ustr_, [&](const Ustroystvo& u) { return u.email == email && u.id == device_id; });
    if (ustr_.size() == razmer) return false;
    sohranit();
    return true;
}

bool Akkaunty::est_minuty(const std::string& email) const {
    std::lock_guard<std::mutex> z(zamok_);
    const Akk* a = nayti(email);
    return a && a->minut > 0;
}

bool Akkaunty::premium(const std::string& email) const {
    std::lock_guard<std::mutex> z(zamok_);
    const Akk* a = nayti(email);
    return a && (a->tier == "premium" || a->minut > 0);
}

void Akkaunty::spisat(const std::string& email, double sekundy) {
    std::lock_guard<std::mutex> z(zamok_);
    const auto it = akk_.find(email);
    if (it == akk_.end() || sekundy <= 0) return;
    it->second.minut = std::max(0.0, it->second.minut - sekundy / 60.0);
    sohranit();
}

void Akkaunty::sbrosit_schetchiki() {
    std::lock_guard<std::mutex> z(zamok_);
    dveri_.clear();
}

void Akkaunty::sohranit() {
    if (!n_.papka) return;
    Json j;
    j["klyuch"] = base64url(klyuch_);
    j["akkaunty"] = Json::array();
    for (const auto& [email, a] : akk_)
        j["akkaunty"].push_back({{"email", email},
                                 {"sol", base64url(a.sol)},
                                 {"hash", a.hash},
                                 {"tier", a.tier},
                                 {"minut", a.minut}});
    j["ustroystva"] = Json::array();
    for (const auto& u : ustr_)
        j["ustroystva"].push_back({{"id", u.id},
                                   {"email", u.email},
                                   {"platform", u.platform},
                                   {"name", u.name},
                                   {"refresh_hash", u.refresh_hash},
                                   {"t", u.t}});
    const auto put = *n_.papka / "sostoyanie.json";
    const auto vrem = *n_.papka / "sostoyanie.json.tmp";
    {
        std::ofstream f(vrem, std::ios::binary | std::ios::trunc);
        f << j.dump(1) << '\n';
        if (!f) return;
    }
    std::error_code oshibka;
    std::filesystem::rename(vrem, put, oshibka);
}

void Akkaunty::zagruzit() {
    if (!n_.papka) return;
    std::ifstream f(*n_.papka / "sostoyanie.json", std::ios::binary);
    if (!f) return;
    const Json j = Json::parse(f, nullptr, false);
    if (!j.is_object()) return;
    std::string k;
    if (iz_base64url(stroka(j, "klyuch"), k) && k.size() == 32) klyuch_ = k;
    if (j.contains("akkaunty") && j["akkaunty"].is_array())
        for (const auto& a : j["akkaunty"]) {
            std::string sol;
            if (!a.is_object() || !iz_base64url(stroka(a, "sol"), sol)) continue;
            Akk x{stroka(a, "email"), sol, stroka(a, "hash"), stroka(a, "tier"),
                  a.contains("minut") && a["minut"].is_number() ? a["minut"].get<double>() : 0.0};
            if (!x.email.empty()) akk_[x.email] = x;
        }
    if (j.contains("ustroystva") && j["ustroystva"].is_array())
        for (const auto& u : j["ustroystva"])
            if (u.is_object())
                ustr_.push_back({stroka(u, "id"), stroka(u, "email"), stroka(u, "platform"),
                                 stroka(u, "name"), stroka(u, "refresh_hash"),
                                 u.contains("t") && u["t"].is_number() ? u["t"].get<double>() : 0.0});
}

}  // namespace stend
