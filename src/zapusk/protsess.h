// Rules about the client's own process: one client per client folder, held by a lock that the
// operating system keeps on the open file, so that a killed client leaves no stale lock behind; what
// a second start does (it asks the running client to show its window); whose console may be hidden;
// when to leave because the launcher died; and how a client of an older program file is displaced.
// The decisions are plain functions; what they do to the system is passed in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/fayl.h"
#include "os/protsess.h"
#include "yadro/obshchee.h"

namespace talvo {

inline constexpr int KOD_UZHE_ZAPUSHCHEN = 4;  // exit code of a start that finds the folder taken
inline constexpr const char* FAYL_ZAMKA = "klient.lock";
inline constexpr long long SMESHCHENIE = 4096;  // the locked byte on Windows, past the process id
inline constexpr const char* POKAZAT_PUT =
    "api/okno/pokazat";                                // the window server's route, after its address
inline constexpr const char* FAYL_OKNA = "okno.json";  // the window server's address and pid
inline constexpr const char* METKA = "TalvoKlient";    // the marker an installer waits on (Windows)

class Zamok {
  public:
    explicit Zamok(const std::filesystem::path& home);
    ~Zamok();  // the lock ends with the process; an object destroyed earlier releases it
    Zamok(const Zamok&) = delete;
    Zamok& operator=(const Zamok&) = delete;

    // Tries the lock without waiting; on success writes this process's id and keeps the file open.
    // A failure to create or open the file goes to the caller.
    bool vzyat();
    // The owner's process id as text, "?" when unreadable or empty.
    std::string vladelec() const;
    const std::filesystem::path& put() const { return put_; }

  private:
    std::filesystem::path put_;
    Deskriptor fd_;
};

// ---------------------------------------------------------------- pure decisions

// Whether the console is the client's own: its list of attached processes is known (not empty) and
// holds no one but the client and its launcher. A console the person opened has a shell on it too.
bool konsol_nasha(const std::vector<long long>& v_konsoli, long long ya, std::optional<long long> zagruzchik);

// A version without its trailing zeros, at least one element kept: (1, 0, 0, 0) → (1), (0, 0) → (0).
std::vector<int> _bez_nuley(std::vector<int> v);

// A version as the journal writes it: without trailing zeros, joined with dots.
std::string versiya_tekstom(const std::vector<int>& v);

// Whether two program paths name one file: both made absolute, compared without regard to case where
// the file system ignores it (Windows).
bool tot_zhe_fayl(const std::filesystem::path& a, const std::filesystem::path& b, bool bez_registra);

// Whether a window address is one the client may send its request to: exactly
// "http://127.0.0.1:PORT/" followed by plain path segments, ending with "/". The file it comes from
// could have been written by another program; nothing may send the request anywhere else.
bool adres_okna_goden(const std::string& url);

// ---------------------------------------------------------------- process facts

using ObrazProcessa = std::function<std::optional<std::filesystem::path>(long long)>;
using VersiyaFayla = std::function<std::optional<std::vector<int>>(const std::filesystem::path&)>;
using UbitProcess = std::function<bool(long long)>;

// The launcher's process id: in a packaged build, the parent when it runs this very program file;
// otherwise nothing.
std::optional<long long> zagruzchik_pid(bool upakovan, const std::filesystem::path& ya_exe,
                                        std::optional<long long> roditel, const ObrazProcessa& obraz);

// Watches a process (the launcher) on a background thread "storozh-roditelya" and calls `umeret` once
// it has died; the default ends this process at once with exit code 0 (the queue is on disk). With
// no process known nothing is watched and the answer is false.
bool storozh_roditelya(std::optional<long long> pid, std::function<void()> umeret = {}, double period = 0.5);

// Hides the console window when the console is the client's own (a start by double click), not when
// the person's own command prompt started it. Whether it was hidden.
bool spryatat_konsol(std::optional<long long> zagruzchik);

// ---------------------------------------------------------------- a second start

// Tells the person something when no console of theirs would show it: Windows' message box, the
// desktop's notification or message window on Linux, nothing elsewhere.
void skazat_cheloveku(const std::string& tekst);

// Asks the client running on the folder to show its window, at the address its window server wrote
// in "okno.json", directly (never through a proxy) within `tajmaut_s` seconds. True when it
// confirmed; every failure is false. `razreshit` hands on the right to come to the front (empty:
// the system's own call).
bool pokazat_rabotayushchemu(const std::filesystem::path& home, double tajmaut_s = 3.0,
                             const std::function<void()>& razreshit = {});

// When the folder's lock belongs to a client of another, older program file: ends that client, takes
// the lock and answers the journal line; otherwise nothing (the start then behaves as a second one).
// `nasha` is this client's version, `ya_exe` its program file. The lock is tried again every
// 0.25 seconds for up to `zhdat_s` seconds after the end.
std::optional<std::string> vytesnit(Zamok& zamok, const std::vector<int>& nasha,
                                    const std::filesystem::path& ya_exe,
                                    const ObrazProcessa& obraz = obraz_processa,
                                    const VersiyaFayla& versiya = versiya_fayla,
                                    const UbitProcess& ubit = ubit_process, double zhdat_s = 10.0,
                                    const Chasy& chasy = nastoyashchie_chasy());

// The installer's marker, in a packaged build only: held for the life of the process. Whether held.
bool derzhat_metku(bool upakovan);

}  // namespace talvo
