// The device login and its token store.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "os/atomarno.h"
#include "set/net.h"
#include "vhod/sekrety.h"
#include "yadro/config.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {

// ---------------------------------------------------------------- the device login

inline constexpr const char* FILE_VHODA = "vhod.json";
inline constexpr double ZAPAS_S = 120;  // an access token counts as expired this long before its time
inline constexpr int POPYTOK = 5;       // door calls in one token request at most
inline constexpr const char* IMYA_USTROYSTVA = "Talvo для компьютера";

namespace vhod_slova {
inline constexpr yazyki::Stroka NEVERNYI{"vh_nevernyi"};
inline constexpr yazyki::Stroka OTOZVAN{"vh_otozvan"};
inline constexpr yazyki::Stroka OTMENEN{"vh_otmenen"};
}  // namespace vhod_slova

// An access token goes verbatim into an Authorization header and a query: it must be printable ASCII
// without white space (at most 16 KiB). Any other token is a malformed answer of the service.
bool token_goden(const std::string& token);

// The device limit, keeping the service's `limit`: its message and words name the limit and the
// cabinet's device list for the accounts base.
class LimitUstroystvSKabinetom : public LimitUstroystv {
  public:
    LimitUstroystvSKabinetom(const Json& limit_, const std::string& kabinet);
    Json limit;
};

// Whether the stored login map holds a login: a refresh token, or an access token that has not
// expired yet. No network is asked.
bool est_vhod(const Json& s, double seychas);

// E-mail and password; an empty one means the person cancelled.
using Para = std::pair<std::string, std::string>;
using SprositParol = std::function<Para(const std::optional<std::string>& prichina)>;
// Opens an address in the browser; false when it reports that it did not open.
using Brauzer = std::function<bool(const std::string&)>;
bool otkryt_v_brauzere(const std::string& adres);

// A login that waits for an answer from outside (the browser coming back to the loopback): cancelled
// and closed when a newer one replaces it or the login state goes away.
class OzhidanieVhoda {
  public:
    virtual ~OzhidanieVhoda() = default;
    virtual void otmenit() = 0;
    virtual void zakryt() = 0;
};

// The device's login: a valid access token for every sender, the token pair kept in vhod.json.
class Vhod {
  public:
    Vhod(std::filesystem::path papka, SprositParol sprosit, std::string platform = our_platform(),
         std::string imya = IMYA_USTROYSTVA, const std::string& kabinet = ACCOUNTS_URL,
         PostJson post = post_json, const Chasy& chasy = nastoyashchie_chasy(),
         std::shared_ptr<Zashchita> zashchita = nullptr, GetBearer get = nullptr);
    ~Vhod();
    Vhod(const Vhod&) = delete;
    Vhod& operator=(const Vhod&) = delete;

    // The stored access token while fresh, else a refresh, else the password door.
    std::string token(bool srazu_snova = true);
    // The batch service refused this access token: forget it unless another sender refreshed already.
    void zabyt_access(const std::string& token);
    // The account summary (email, tier, premium_minutes).
    Json svodka();
    void vyyti();
    // One browser login to the end (defined with the loopback).
    void voyti_brauzerom(Brauzer brauzer = otkryt_v_brauzere, double taymaut = 900);

    std::string device_id() const;
    long door_calls() const;
    long refresh_calls() const;
    Json s() const;  // a copy of the stored map
    std::optional<std::string> prichina() const;
    const std::string& platform() const { return platform_; }
    const std::string& kabinet() const { return kabinet_; }

    // Replaceable parts, each set whole under the lock.
    void zhurnal(Log f);
    Log zhurnal() const;
    void posle_vhoda(std::function<void()> f);
    std::function<void()> posle_vhoda() const;
    void ask_password(SprositParol f);

  private:
    void sohranit();
    void zapis(const std::string& s) const;
    void vypolnen();  // the login is done: reason cleared, the after-login hook run
    enum class Prodlenie { ok, otozvan };
    Prodlenie prodlit();
    void dver(bool srazu_snova);
    void sohranit_tokeny(const Json& otvet, bool s_pochtoy);
    void zabyt_refresh();
    long schetchik(const char* klyuch) const;

    friend class VhodBrauzerom;

    std::filesystem::path papka_;
    std::string platform_;
    std::string imya_;
    std::string kabinet_;
    PostJson post_;
    GetBearer get_;
    const Chasy& chasy_;
    std::shared_ptr<Zashchita> zashchita_;

    mutable std::recursive_mutex zamok_;
    Json s_ = Json::object();
    std::optional<std::string> prichina_;
    std::optional<Para> uderzhannaya_;  // typed but not accepted: the service was unreachable
    SprositParol sprosit_;
    std::function<void()> posle_vhoda_;
    Log zhurnal_;
    std::shared_ptr<OzhidanieVhoda> petlya_;
};

}  // namespace talvo
