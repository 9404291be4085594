// Puts the window page on the screen when the window server is asked to show it. Every way of showing
// is an operation handed in, so that the order in which they are tried holds on any machine: a window of
// ours already open is raised (Windows), a window process still running shows itself, a live page
// switches sections by itself, then the embedded web view, Edge as an app window (Windows), and the
// browser last.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
