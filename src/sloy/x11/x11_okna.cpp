// The desktop's windows: which one has the focus, what application it is, and bringing one back.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "sloy/x11/x11.h"
#include "sloy/x11/x11_vnutri.h"
#include "yadro/obshchee.h"

namespace talvo::x11 {

namespace {

// The value of a window's property as bytes of 8-bit items; nothing when it is not there.
std::optional<std::string> svoystvo(Display* d, Window w, Atom imya, Atom tip) {
    const BibliotekaX& x = lib();
    Atom dali = 0;
    int format = 0;
    unsigned long chislo = 0, ostalos = 0;
    unsigned char* dannye = nullptr;
    const int r =
        x.XGetWindowProperty(d, w, imya, 0, 1024, 0, tip, &dali, &format, &chislo, &ostalos, &dannye);
    std::optional<std::string> o;
    if (r == 0 && dali != 0 && dannye != nullptr) {
        o = format == 8 ? std::string(reinterpret_cast<const char*>(dannye), chislo) : std::string();
    }
    if (dannye != nullptr) x.XFree(dannye);
    return o;
}

// The parent of w; NoneWindow when w is gone or is the root.
Window roditel(Display* d, Window w, Window& koren) {
    const BibliotekaX& x = lib();
    Window r = 0, p = 0;
    Window* deti = nullptr;
    unsigned n = 0;
    const Status s = x.XQueryTree(d, w, &r, &p, &deti, &n);
    if (deti != nullptr) x.XFree(deti);
    if (s == 0) return NoneWindow;
    koren = r;
    return p == r ? NoneWindow : p;
}

}  // namespace

bool eto_terminal(const std::string& imya, const std::string& klass) {
    static const char* const TERMINALY[] = {"xterm",   "uxterm",    "gnome-terminal", "gnome-terminal-server",
                                            "konsole", "alacritty", "kitty"};
    for (const std::string& s : {malenkimi_ascii(imya), malenkimi_ascii(klass)}) {
        for (const char* t : TERMINALY) {
            if (s == t) return true;
        }
    }
    return false;
}

Window fokus(Display* d) {
    Window w = NoneWindow;
    int vozvrat = 0;
    lib().XGetInputFocus(d, &w, &vozvrat);
    if (w == PointerRoot || w == lib().XDefaultRootWindow(d)) return NoneWindow;
    return w;
}

Window klient_okna(Display* d, Window w) {
    if (w == NoneWindow) return NoneWindow;
    const Atom wm_state = atom(d, "WM_STATE");
    Window koren = NoneWindow;
    for (Window t = w; t != NoneWindow;) {
        if (svoystvo(d, t, wm_state, AnyPropertyType)) return t;
        const Window p = roditel(d, t, koren);
        if (p == NoneWindow && koren == NoneWindow) return NoneWindow;  // w is gone
        t = p;
    }
    return w;
}

unsigned long maska_klienta(Display* d) {
    return reinterpret_cast<const GolovaDisplay*>(d)->private4;
}

bool odin_klient(Window a, Window b, unsigned long maska) {
    return a != NoneWindow && b != NoneWindow && (a & ~maska) == (b & ~maska);
}

OknaX::OknaX() {
    d_ = otkryt();
}

OknaX::~OknaX() {
    if (d_ != nullptr) {
        zabyt(d_);
        lib().XCloseDisplay(d_);
    }
}

std::optional<unsigned long> OknaX::v_fokuse_() {
    const Window w = klient_okna(d_, fokus(d_));
    vzyat_oshibki(d_);  // a window that went away meanwhile is no failure
    if (w == NoneWindow) return std::nullopt;
    return w;
}

std::optional<unsigned long> OknaX::v_fokuse() {
    std::lock_guard<std::mutex> z(zamok_);
    return v_fokuse_();
}

bool OknaX::terminal_v_fokuse() {
    std::lock_guard<std::mutex> z(zamok_);
    const auto w = v_fokuse_();
    if (!w) return false;
    const std::optional<std::string> klass = svoystvo(d_, *w, XA_WM_CLASS, XA_STRING);
    vzyat_oshibki(d_);
    if (!klass) return false;
    const auto nol = klass->find('\0');
    const std::string imya = klass->substr(0, nol);
    std::string vtoroe = nol == std::string::npos ? std::string() : klass->substr(nol + 1);
    vtoroe = vtoroe.substr(0, vtoroe.find('\0'));
    return eto_terminal(imya, vtoroe);
}

bool OknaX::est(unsigned long okno) {
    std::lock_guard<std::mutex> z(zamok_);
    Window koren = NoneWindow;
    roditel(d_, okno, koren);
    lib().XSync(d_, 0);
    const std::vector<int> oshibki = vzyat_oshibki(d_);
    return koren != NoneWindow && oshibki.empty();
}

bool OknaX::vernut(unsigned long okno) {
    const BibliotekaX& x = lib();
    auto zhdat_fokusa = [&](std::chrono::milliseconds skolko) {
        const auto srok = std::chrono::steady_clock::now() + skolko;
        while (true) {
            {
                std::lock_guard<std::mutex> z(zamok_);
                if (v_fokuse_() == okno) return true;
            }
            if (std::chrono::steady_clock::now() >= srok) return false;
            // The focus change is the window manager's and sends us nothing: looked at again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (v_fokuse_() == okno) return true;
        // The window manager's way: it raises the window, shows it on its desktop and focuses it.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.send_event = 1;
        e.xclient.display = d_;
        e.xclient.window = okno;
        e.xclient.message_type = atom(d_, "_NET_ACTIVE_WINDOW");
        e.xclient.format = 32;
        e.xclient.data[0] = 2;  // asked on the person's behalf, as a pager does
        e.xclient.data[1] = static_cast<long>(CurrentTime);
        x.XSendEvent(d_, x.XDefaultRootWindow(d_), 0, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        x.XSync(d_, 0);
        vzyat_oshibki(d_);
    }
    if (zhdat_fokusa(std::chrono::milliseconds(700))) return true;
    {
        // Without a window manager that does it: the focus set directly.
        std::lock_guard<std::mutex> z(zamok_);
        x.XSetInputFocus(d_, okno, RevertToParent, CurrentTime);
        x.XSync(d_, 0);
        vzyat_oshibki(d_);
    }
    return zhdat_fokusa(std::chrono::milliseconds(300));
}

}  // namespace talvo::x11

namespace talvo::x11 {

void podpisat(unsigned long okno, const std::string& svoystvo, const std::string& tekst) {
    // One connection for these notes, opened at first use and kept.
    static std::mutex zamok;
    static Display* d = nullptr;
    std::lock_guard<std::mutex> z(zamok);
    if (d == nullptr) d = otkryt();
    const BibliotekaX& x = lib();
    x.XChangeProperty(d, okno, atom(d, svoystvo), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(tekst.data()), static_cast<int>(tekst.size()));
    x.XFlush(d);
    vzyat_oshibki(d);  // a window gone meanwhile is no failure of the caller's
}

}  // namespace talvo::x11
