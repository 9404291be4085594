// The accounts of the stand: people with password, plan and premium minutes; the devices they
// connected with their refresh tokens; signed access tokens (JWT, HS256); one-time browser codes
// with PKCE; browser sessions; the door's per-address limit. Optionally kept in a folder.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace stend {

using Json = nlohmann::ordered_json;

struct Otvet {
    int status = 200;
    Json telo;
};

struct Polzovatel {
    std::string email;
    std::string parol;
    std::string tier = "free";
    double minut = 60.0;  // premium minutes left
};

// "EMAIL:PAROL:TIER[:MINUT]" → the person; throws std::invalid_argument.
Polzovatel razobrat_polzovatelya(const std::string& tekst);

// What a valid access token says.
struct Pretenzii {
    std::string email;
    std::string device_id;
    std::string tier;
    double premium_minutes = 0;
};

struct Ustroystvo {
    std::string id;  // the client's device_id
    std::string email;
    std::string platform;
    std::string name;
    std::string refresh_hash;  // SHA-256 of the refresh token, hex
    double t = 0;              // wall-clock seconds of the login
};

struct Nastroyki {
    int access_s = 3600;
    int predel_ustroystv = 5;
    int dverey_za_5_min = 10;
    std::optional<std::filesystem::path> papka;  // where the state lives, when given
};

class Akkaunty {
  public:
    Akkaunty(std::vector<Polzovatel> lyudi, Nastroyki n);

    // The password door, POST /api/client/token.
    Otvet dver(const Json& zapros, const std::string& adres, const std::string& lang);
    // POST /api/token/refresh.
    Otvet prodlit(const Json& zapros, const std::string& lang);
    // POST /api/client/code: the one-time code for the token pair.
    Otvet obmen_koda(const Json& zapros, const std::string& lang);

    std::optional<Pretenzii> proverit(const std::string& access_token) const;
    Json svodka(const std::string& email) const;

    // The browser pages.
    std::optional<std::string> voyti_v_brauzere(const std::string& email,
                                                const std::string& parol);  // session id
    std::optional<std::string> sessiya(const std::string& id) const;        // its e-mail
    void zakryt_sessiyu(const std::string& id);
    std::string vydat_kod(const std::string& email, const std::string& challenge,
                          const std::string& redirect_uri, const std::string& device_id);
    std::vector<Ustroystvo> ustroystva(const std::string& email) const;
    bool otozvat(const std::string& email, const std::string& device_id);

    // Premium minutes: whether the account may take a premium-class request now, and the bill.
    bool est_minuty(const std::string& email) const;
    bool premium(const std::string& email) const;  // tier premium or minutes left
    void spisat(const std::string& email, double sekundy);

    void sbrosit_schetchiki();  // the door's per-address counts
    int predel_ustroystv() const { return n_.predel_ustroystv; }

  private:
    struct Akk {
        std::string email, sol, hash, tier;
        double minut = 0;
    };
    struct Kod {
        std::string email, challenge, redirect_uri, device_id;
        double do_ = 0;
    };
    struct Sessiya {
        std::string email;
        double do_ = 0;
    };

    Otvet vydat_paru(const Akk& a, const Json& zapros, const std::string& lang);  // under the lock
    std::string podpisat(const Akk& a, const std::string& device_id) const;
    const Akk* nayti(const std::string& email) const;
    bool parol_veren(const Akk& a, const std::string& parol) const;
    void sohranit();  // under the lock
    void zagruzit();

    Nastroyki n_;
    mutable std::mutex zamok_;
    std::string klyuch_;  // the HMAC key of access tokens
    std::map<std::string, Akk> akk_;
    std::vector<Ustroystvo> ustr_;
    std::map<std::string, Kod> kody_;
    std::map<std::string, Sessiya> sessii_;
    std::map<std::string, std::deque<double>> dveri_;
};

double seychas_s();

}  // namespace stend
