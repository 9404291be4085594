// The window process: a second copy of the client (`okno ADDRESS`) whose main thread belongs to the
// embedded web view, because the tray holds the client's own. It hides instead of closing, comes
// forward when the client is asked to show its window, and ends once the client stops answering.
// Without a web view it hands the page to Edge as an app window, else to the default browser.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/veb_okno.h"
#include "yadro/otvet.h"

namespace talvo::okno {

inline constexpr int SHIRINA = 1120, VYSOTA = 760;
inline constexpr int MIN_SHIRINA = 720, MIN_VYSOTA = 520;
inline constexpr const char* FON = "#0f1115";   // the page's dark background: no white flash first
inline constexpr double ZHDAT_OKNU_S = 40;      // the client's time-out of one long wait
inline constexpr int PROVALOV_PODRYAD = 3;      // failed waits in a row after which the client is gone
inline constexpr double PAUZA_PROVALA_S = 1;    // after a failed wait
inline constexpr double SKRYT_CHEREZ_S = 0.05;  // a refused close hides the window this much later

// A GET of the window process: URL, time-out → the answer; throws when the client's server did not
// answer at all.
using GetOkna = std::function<Otvet(const std::string& url, double taymaut)>;

// The address of the long wait for show requests: the page address without its #fragment,
// "api/okno/zhdat?n=" and the counter seen.
std::string adres_ozhidaniya(const std::string& adres, long long vidennyy);

// The show requests, until the client is gone: the first wait (with -1) only learns the counter;
// a later counter that differs shows the window, restores it and puts it on top and at once back to
// normal. A failed wait (no answer, or one without a counter) waits `pauza` seconds; after
// PROVALOV_PODRYAD of them in a row the window is destroyed, which ends the web view.
void zhdat_pokazov(const std::string& adres, VebOkno& okno, const GetOkna& get,
                   const std::function<void(double)>& pauza);

// What the window process starts and opens.
struct ChastiProcessaOkna {
    std::function<std::unique_ptr<VebOkno>(const ParametryVebOkna&)> sozdat;  // the web view
    GetOkna get;                                                              // the client's server
    std::function<std::string()> edge_put;                                    // msedge.exe, "" without it
    // Starts a program (Edge) without a console window; whether it started.
    std::function<bool(const std::vector<std::string>&)> zapustit;
    std::function<bool(const std::string&)> brauzer;  // the default browser; whether it opened
    std::function<void(const std::string&)> oshibka;  // one line to standard error
    std::function<void(double)> pauza;                // after a failed wait; default a real wait
    std::string papka_dannyh;                         // the web view's profile folder
};

// Without a web view (`prichina` says why): the line "окно: WebView2 не встал ({kind}: {detail})",
// then Edge with "--app={address}" and "--new-window" (0 when it started), else the default browser
// (0 when it opened), else 1.
int bez_veb_okna(const std::string& adres, const std::exception& prichina, const ChastiProcessaOkna& c);

// The body of the window process; its exit code.
int protsess_okna(const std::string& adres, ChastiProcessaOkna c);

}  // namespace talvo::okno
