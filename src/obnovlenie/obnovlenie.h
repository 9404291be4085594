// Updates: the feed that names the newest version, the watcher that asks it now and then, and the
// self-update that downloads the installer, checks it, waits for a quiet client and starts it.
// Everything that touches the network, the clock, the disk or processes comes in as an argument.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "yadro/json_formy.h"
#include "yadro/obshchee.h"
#include "yadro/otvet.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace obnovlenie {

inline constexpr double RAZ_V = 21600;       // seconds between feed requests, across restarts
inline constexpr double RAZ_V_NOVAYA = 900;  // while the feed lists a newer version
inline constexpr double TAYMAUT_LENTY = 15;  // the feed request
inline constexpr double TAYMAUT_FAYLA = 60;  // connecting and each read of the installer download
inline constexpr std::uint64_t PREDEL_FAYLA = 314572800;  // the largest installer: 300 MiB
inline constexpr size_t KUSOK = 65536;                    // the download is written in pieces of this

// Results of a feed check.
inline constexpr const char* NOVAYA = "novaya";
inline constexpr const char* NET = "net";
inline constexpr const char* NET_DANNYH = "net_dannyh";

// The installer's switches, in this order: no wizard, no message boxes, no reboot, and the client's
// own script parameter that makes it wait for this client to end.
inline constexpr std::array<const char*, 4> KLYUCHI = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                       "/ZHDAT=1"};

inline constexpr const char* PAPKA = "obnovlenie";      // downloaded installers, in the client folder
inline constexpr const char* FAYL = "obnovlenie.json";  // the last feed attempt, in the client folder
inline constexpr const char* CHAST = ".chast";          // a download in progress

// The plain GET of a JSON document: URL, time-out → the answer (SvyaziNet when none came).
using Get = std::function<Otvet(const std::string& url, double taymaut)>;

// A version's numbers ("v1.2.10" → 1, 2, 10; trailing zeros dropped while more than one is left), or
// none when the text is not a version. A number too large for 64 bits is no version either.
using Chisla = std::vector<std::uint64_t>;
std::optional<Chisla> chisla(std::string_view tekst);
// Number by number; a prefix is the smaller. Negative, zero or positive like a comparison.
int sravnit(const Chisla& a, const Chisla& b);
// Whether the feed entry's version is newer than `nasha`; false when either is no version.
bool novee(const Json& lenta, const std::string& nasha);

// One check of the feed: the result (NOVAYA, NET, NET_DANNYH) and the feed object ({} without data).
struct Proverka {
    std::string itog;
    Json lenta = Json::object();
};
Proverka proverit(const std::string& feed_url, const std::string& nasha, const Get& get, const Log& zhurnal);

// The journal line about a newer version ("есть новая ..."), or none.
std::optional<std::string> soobshchenie(const std::string& itog, const Json& lenta);

// The feed's download link when it is http(s) with no white space in it; never a file or a program.
std::optional<std::string> ssylka(const Json& lenta);

// The feed's SHA-256 in lower case when it is 64 hexadecimal digits (spaces around ignored).
std::optional<std::string> sha_lenty(const Json& lenta);

// Opens a link in the person's browser through the desktop's opener; a link that `ssylka` would refuse
// is never opened. Whether the browser was started.
bool otkryt(const std::string& url, const std::function<bool(const std::string&)>& otkryvatel);
bool otkryt(const std::string& url);  // the desktop of this build

// Whether the installer put the client here: Windows, the packaged executable, and the uninstaller
// "unins000.exe" beside it.
bool ustanovlen(const std::filesystem::path& exe, bool upakovan, const std::string& platforma);
bool ustanovlen();  // this process

// Downloads `url` into `kuda` + ".chast", hashing as it writes, and renames it to `kuda` once whole.
// Any failure removes the ".chast" file and is passed on; a body past `predel` bytes fails with
// "файл больше {MiB} МБ" as soon as it is passed. `prervat` answering true stops it. Gives the
// SHA-256 of what was written, in lower-case hex.
std::string skachat(const std::string& url, const std::filesystem::path& kuda, double taymaut = TAYMAUT_FAYLA,
                    std::uint64_t predel = PREDEL_FAYLA, const std::function<bool()>& prervat = {});

// The installer's command line: its path and KLYUCHI in order.
std::vector<std::string> komanda_ustanovshika(const std::filesystem::path& put);
// Starts the installer detached from the client, with this process's environment; throws when it
// did not start.
void zapustit_ustanovshik(const std::filesystem::path& put);

}  // namespace obnovlenie

// The feed watcher: one step every 900 seconds gives the newer feed entry to offer, or none. It keeps
// nothing in memory between steps: the last attempt lives in obnovlenie.json, so its ages hold
// across restarts.
class Sledit {
  public:
    Sledit(std::filesystem::path home, std::string feed_url, std::string nasha, obnovlenie::Get get,
           Log zhurnal, const Chasy& chasy = nastoyashchie_chasy());
    std::optional<Json> shag();

  private:
    std::optional<Json> sohranennaya() const;  // the stored feed when the last attempt still counts

    std::filesystem::path home_;
    std::string feed_url_;
    std::string nasha_;
    obnovlenie::Get get_;
    Log zhurnal_;
    const Chasy& chasy_;
};

// Progress of a self-update: the version it concerns, the language key and its other placeholders.
struct HodObnovleniya {
    std::string versiya;
    std::string klyuch;
    yazyki::Znacheniya dop;
    bool operator==(const HodObnovleniya&) const = default;
};

// What the tray compares to notice a change: whether an installation runs, and the progress.
struct SnimokObnovleniya {
    bool idet = false;
    std::optional<HodObnovleniya> hod;
    bool operator==(const SnimokObnovleniya&) const = default;
};

// What the self-update does through the outside world; each part left empty takes the real one.
struct ChastiObnovleniya {
    // URL, destination, stop question → the SHA-256 of the written file. Default: obnovlenie::skachat.
    std::function<std::string(const std::string&, const std::filesystem::path&, const std::function<bool()>&)>
        skachat;
    // Starts the installer. Default: obnovlenie::zapustit_ustanovshik.
    std::function<void(const std::filesystem::path&)> zapustit;
    double pauza = 2.0;                 // between two looks at a busy client
    double predel_ozhidaniya = 600;     // how long a busy client is waited for
    std::function<double()> monotonno;  // default: the machine's monotonic clock
    std::function<void(double)> spat;   // default: a wait that the destructor cuts short
    std::optional<bool> ustanovlen;     // default: obnovlenie::ustanovlen() of this process
};

// The self-update of one client. `nachat` runs the installation on the thread "obnovlenie-ustanovka",
// which the destructor stops at its next wait and joins.
class Obnovlenie {
  public:
    // What keeps the client busy now (the words to show), or none when it is idle.
    using Zanyat = std::function<std::optional<std::string>()>;

    Obnovlenie(std::filesystem::path home, Zanyat zanyat, Log zhurnal, ChastiObnovleniya chasti = {});
    ~Obnovlenie();
    Obnovlenie(const Obnovlenie&) = delete;
    Obnovlenie& operator=(const Obnovlenie&) = delete;

    // Whether the client can install this feed entry itself.
    bool mozhno(const Json& lenta) const;
    // The progress words for this entry's version, or none.
    std::optional<std::string> slova(const Json& lenta) const;
    bool idet() const { return idet_.load(); }
    SnimokObnovleniya snimok() const;
    // Starts installing in the background; false while one runs or when `mozhno` says no. `vyyti`
    // ends the client once the installer runs.
    bool nachat(const Json& lenta, std::function<void()> vyyti);
    // The installation itself (what `nachat` runs on its thread).
    void hod(const Json& lenta, const std::function<void()>& vyyti);
    // Removes every downloaded installer; a file still in use stays for another time.
    void ubrat();
    // Waits until the running installation's thread has ended (tests, shutdown).
    void dozhdatsya();

  private:
    // The progress words for the person; with v_zhurnal also a journal line, in Russian, whose values
    // may differ (a reason the busy test gave in the person's language is asked again in Russian).
    void postavit(const std::string& versiya, const std::string& klyuch, yazyki::Znacheniya dop,
                  bool v_zhurnal, std::optional<yazyki::Znacheniya> dop_zhurnala = std::nullopt);
    bool ostanovleno() const { return ostanovit_.load(); }

    std::filesystem::path home_;
    Zanyat zanyat_;
    Log zhurnal_;
    ChastiObnovleniya chasti_;
    std::atomic<bool> idet_{false};
    std::atomic<bool> ostanovit_{false};
    mutable std::mutex zamok_;
    std::optional<HodObnovleniya> hod_;
    std::mutex potok_zamok_;
    std::thread potok_;
    std::mutex son_zamok_;
    std::condition_variable son_;
};

}  // namespace talvo
