// Puts the window page on the screen when the window server is asked to show it. Every way of showing
// is an operation handed in, so that the order in which they are tried holds on any machine: a window of
// ours already open is raised (Windows), a window process still running shows itself, a live page
// switches sections by itself, then the embedded web view, Edge as an app window (Windows), and the
// browser last.
#pragma once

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
#include <vector>

#include "os/okna.h"

namespace talvo::okno {

// The address file in the client folder: the page's address and the client's process id.
inline constexpr const char* FAYL = "okno.json";

// The window's title, and the title by which the client finds its window.
inline constexpr const char* ZAGOLOVOK = "Talvo";

// Whether a window title is the client's: exactly "Talvo", or "Talvo - …" / "Talvo — …" (a browser tab or
// an app window whose title the browser extends).
bool nashe_zaglavie(std::string_view zaglavie);

// The command that starts the window process: the client's own executable, `okno` and the address.
std::vector<std::string> komanda_okna(const std::string& adres, const std::filesystem::path& programma);

// Whether the arguments of the window process are exactly `okno` and an address on the loopback.
bool argumenty_okna_verny(const std::vector<std::string>& args);

// The registry client key of the WebView2 runtime.
inline constexpr const char* WEBVIEW2 = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Window classes of the shell (menus, desktop, taskbar, tooltips, tray overflow): never the person's window.
extern const std::vector<std::string> OBOLOCHKA;

using os::OknoStola;
// A window of the client's page shown by another process (the web view, Edge, a browser): its title is
// the client's and it is visible or minimised.
bool nashe_okno(const OknoStola& o, long long svoy_pid);
// A person's window: visible, of another process, not the shell, not the client's own window.
bool okno_cheloveka(const OknoStola& o, long long svoy_pid);

// Reads a text value of the registry: under the machine's key or the current user's.
using ChitatReestr = std::function<std::optional<std::string>(bool mashina, const std::string& klyuch,
                                                              const std::string& imya)>;
// The installed WebView2 runtime's version, or "": the first of the three client keys whose "pv" is set
// and not "0.0.0.0".
std::string webview2_versiya(const ChitatReestr& chitat);
// msedge.exe under "ProgramFiles(x86)", then "ProgramFiles"; "" when neither has it.
std::string edge_put(const std::function<std::optional<std::string>(const std::string&)>& sreda,
                     const std::function<bool(const std::filesystem::path&)>& est);

// Remembers the person's window that was last in front (Windows): a thread "okno-prezhnee" asks every
// 0.3 s for the foreground window and hands on each person's window it sees.
class SledPrezhnego {
  public:
    SledPrezhnego(std::function<std::optional<OknoStola>()> vperedi, long long svoy_pid,
                  std::function<void(std::uintptr_t)> zapomnit, double pauza = 0.3);
    ~SledPrezhnego();
    SledPrezhnego(const SledPrezhnego&) = delete;
    SledPrezhnego& operator=(const SledPrezhnego&) = delete;
    // One look at the foreground window.
    void shag();

  private:
    std::function<std::optional<OknoStola>()> vperedi_;
    long long svoy_pid_;
    std::function<void(std::uintptr_t)> zapomnit_;
    std::mutex zamok_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread potok_;
};

// Puts the page on the screen: the address (with "#" and the section when one was asked for) and
// whether the page is alive → a short Russian description of what it did. May throw.
using Pokazat = std::function<std::string(const std::string& adres, bool zhiva)>;
// Opens an address in the browser; false when nothing opened.
using OtkrytSsylku = std::function<bool(const std::string& adres)>;
// Starts a program with its arguments, detached; its process id.
using ZapustitProcess = std::function<long long(const std::vector<std::string>& komanda)>;

// The ways of showing. An empty operation is a way this machine does not have.
struct SposobyPokaza {
    bool windows = false;                           // the platform the window server was told
    std::function<bool()> podnyat_nashe;            // raises an open window of ours: whether there was one
    std::function<bool()> process_okna_zhiv;        // the window process started earlier still runs
    std::function<std::string()> webview2_versiya;  // the installed runtime's version, "" without it
    std::function<std::string()> edge_put;          // msedge.exe, "" without it
    ZapustitProcess zapustit;                       // starts the window process or Edge
    std::function<void(long long pid)> zapomnit;    // keeps the window process just started
    std::filesystem::path programma;                // the client's own executable
    OtkrytSsylku otkryt;                            // the link opener, else the default browser
    std::filesystem::path dom;                      // the client folder, where okno.json lies
};

// Shows the address (with "#" and the section when one was asked for); `zhiva`: the page polled its state
// lately. A short Russian description of what it did, for the journal. May throw what an operation threw.
std::string pokazat(const SposobyPokaza& s, const std::string& adres, bool zhiva);

// The Linux display: nothing when the page is alive (it switches to the section itself), else the
// link opener, else the journal points at the address file in the client folder.
Pokazat pokaz_linux(OtkrytSsylku otkryt, std::filesystem::path dom);

}  // namespace talvo::okno
