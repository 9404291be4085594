// The window's routes over the live client: the state and the lists the page reads (state snapshot,
// strings, history, modes, microphones) and the actions it takes (settings, hotkey, copy and insert
// again, log in and out, update, account pages, uninstall, sound test). Each answer is built on request
// from the live client; the only remembered data are a few caches, each behind its own lock that is
// never held across a network call or a call into the layer.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "okno/server.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"
#include "yadro/otvet.h"

namespace talvo {
class Nastroyki;
class Vhod;
class Sloy;
class Sostoyanie;
class Istoriya;
}  // namespace talvo

namespace talvo::okno {

class Slushatel;
class SpisokMikrofonov;

// A plain GET with the client's User-Agent: address and time-out → the answer; raises when there is
// no connection.
using ProstoyGet = std::function<talvo::Otvet(const std::string& adres, double taymaut)>;

// The computer's local time: the calendar fields of a moment and the midnight that began its day
// (daylight saving as the system decides).
struct Poyas {
    virtual ~Poyas() = default;
    virtual std::tm mestnoe(double t) const = 0;
    virtual double polnoch(double t) const = 0;
};
const Poyas& poyas_kompyutera();

// When a record was made, for the page: null for a time of 0 or none; else its local date `den`
// ("YYYY-MM-DD"), time `hm` ("HH:MM") and `dney`, the calendar days from that date to today.
Json kogda(const Json& t, double seychas, const Poyas& poyas);

// The week before today's local midnight where the week's statistics begin: today and six days.
inline constexpr double NEDELYA_S = 6 * 24 * 3600;
// Words, minutes (one decimal) and records of today and of the week, from the history records.
Json statistika(const std::vector<Json>& zapisi, double seychas, const Poyas& poyas);

// The login trouble shown under the login button: the browser login's hint alone (also after the
// login prefix) is no refusal and shows nothing; a reason followed by the hint keeps the reason.
std::optional<std::string> beda_pod_knopkoy(const std::optional<std::string>& beda);

// A hotkey name as the client keeps it: trimmed, lower case, "-" as a space, white space runs as one
// space, at most 32 characters.
std::string klavisha_iz(const Json& imya);

// The first key of a settings change that may not be applied, as "{key}: нельзя {value}"; nothing
// when the whole change may be.
std::optional<std::string> otkaz_nastroek(const Json& izmeneniya);

// Seconds after which the account summary is fetched again.
inline constexpr double SVODKA_S = 60;
// Seconds for which a modes list from the service, and a fallback list, stay valid.
inline constexpr double REZHIMY_S = 600;
inline constexpr double ZAPASNYE_S = 60;
// History records answered when the page gives no count.
inline constexpr std::size_t ISTORIYA_N = 300;
// The longest search text taken.
inline constexpr std::size_t POISK_MAKS = 200;

// The fallback modes of a language ("ru", else the "en" list).
Json zapasnye_rezhimy(const std::string& yazyk);

// The modes cache: per language, a list from the service (valid REZHIMY_S) or the fallback list
// (valid ZAPASNYE_S). The lock is never held across the network call.
class KeshRezhimov {
  public:
    // The plain GET, and the journal for the fetch lines.
    KeshRezhimov(const Chasy& chasy, ProstoyGet get, Log zhurnal);
    // {modes, s_servera} of a language; fetched from "{baza}/v2/modes?lang={yazyk}" when due.
    Json vzyat(const std::string& yazyk, const std::string& baza);

  private:
    struct Zapis {
        double t = 0;
        Json modes;
        bool s_servera = false;
    };
    const Chasy& chasy_;
    ProstoyGet get_;
    Log zhurnal_;
    std::mutex zamok_;
    std::map<std::string, Zapis> kesh_;
};

// The live client the routes read and change. The references outlive the routes.
struct Klient {
    std::filesystem::path dom;  // the client folder: the settings file is saved there
    Nastroyki& nastr;
    Vhod& vhod;
    Sloy& sloy;
    Sostoyanie& sost;
    Istoriya& istoriya;
    std::string platforma = "linux";  // "linux" or "windows"
    Log zhurnal{};
    std::function<std::string()> gateway{};         // the live gateway's base URL
    ProstoyGet get{};                               // empty: the client's own plain GET
    OtkrytSsylku brauzer{};                         // the person's browser
    bool ustanovlen = false;                        // put there by the installer (Windows)
    std::shared_ptr<Slushatel> slushatel{};         // the microphone level test; none: no level bars
    std::shared_ptr<SpisokMikrofonov> mikrofony{};  // the microphones to choose from; none: no list
    const Poyas* poyas = nullptr;                   // none: the computer's local time
    // The window that was in front before the client's window came forward (none when unknown), and
    // the client's window put away; both empty when there is no display to ask.
    std::function<std::optional<talvo::Okno>()> prezhnee{};
    std::function<void()> svernut{};
};

// The routes of the window over one client, registered on the server at construction. The server must
// be closed (Okno::zakryt) before the routes go, since its connection threads call into them.
class Api {
  public:
    Api(Okno& okno, Klient k, const Chasy& chasy = nastoyashchie_chasy());
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    bool voshel() const;

    struct Yadro;

  private:
    std::shared_ptr<Yadro> ya_;
};

}  // namespace talvo::okno
