// The embedded web view's window, as the client's window process uses it: a top-level window that
// shows one page, refuses the person's close (the process decides what a close does), and can be
// shown, hidden, restored, put on top and destroyed from any thread while `run` owns the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace talvo {

// What the window is made with.
struct ParametryVebOkna {
    std::string adres;            // the page
    std::string zagolovok;        // the title
    int shirina = 0, vysota = 0;  // the first size, in pixels
    int min_shirina = 0, min_vysota = 0;
    std::string fon;           // "#rrggbb", painted before the page is
    std::string papka_dannyh;  // the web view's own profile (cookies, cache); "" for its default
    // The person asks to close the window: whether the close may happen (false keeps it open).
    std::function<bool()> pri_zakrytii;
};

class VebOkno {
  public:
    virtual ~VebOkno() = default;
    // Callable from any thread.
    virtual void pokazat() = 0;
    virtual void skryt() = 0;
    virtual void vosstanovit() = 0;           // out of the minimised state
    virtual void poverh(bool nad_vsemi) = 0;  // on top of all windows, or back to normal
    virtual void unichtozhit() = 0;           // ends `run`
    // Runs the window's loop on the calling thread (the process's main thread) until it is destroyed.
    virtual void run() = 0;
};

// The web view of this build. Fails with a kind and a detail when it cannot start (the runtime or
// its loader missing, or no host built for this system).
std::unique_ptr<VebOkno> sozdat_veb_okno(const ParametryVebOkna& p);

}  // namespace talvo
