#include "sloy/x11/x11.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>

#include "os/biblioteka.h"
#include "os/imya_potoka.h"
#include "sloy/x11/x11_vnutri.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo::x11 {

namespace {

// Fills one function of a library's table; a missing one makes the library unusable.
template <class F>
void vzyat(Biblioteka& b, F& f, const char* imya) {
    if (!b.vzyat(f, imya)) throw talvo::OshibkaOS(std::string("в библиотеке X нет функции ") + imya);
}

// The error record: every connection this module opened and the X error codes received on it.
std::mutex& zamok_oshibok() {
    static std::mutex z;
    return z;
}
std::map<Display*, std::vector<int>>& zapis_oshibok() {
    static std::map<Display*, std::vector<int>> m;
    return m;
}
XErrorHandler prezhniy_obrabotchik = nullptr;

int obrabotchik_oshibok(Display* d, XErrorEvent* e) {
    {
        std::lock_guard<std::mutex> z(zamok_oshibok());
        auto it = zapis_oshibok().find(d);
        if (it != zapis_oshibok().end()) {
            it->second.push_back(e->error_code);
            return 0;
        }
    }
    // Another connection of the process (the toolkit's): its own handler decides, or nobody.
    if (prezhniy_obrabotchik != nullptr) return prezhniy_obrabotchik(d, e);
    return 0;
}

BibliotekaX zagruzit_x() {
    BibliotekaX b;
    Biblioteka x = Biblioteka::otkryt({"libX11.so.6", "libX11.so"});
    if (!x) throw talvo::OshibkaOS("нет библиотеки libX11");
    vzyat(x, b.XInitThreads, "XInitThreads");
    vzyat(x, b.XSetErrorHandler, "XSetErrorHandler");
    vzyat(x, b.XSetIOErrorHandler, "XSetIOErrorHandler");
    vzyat(x, b.XOpenDisplay, "XOpenDisplay");
    vzyat(x, b.XCloseDisplay, "XCloseDisplay");
    vzyat(x, b.XDefaultRootWindow, "XDefaultRootWindow");
    vzyat(x, b.XConnectionNumber, "XConnectionNumber");
    vzyat(x, b.XInternAtom, "XInternAtom");
    vzyat(x, b.XGetAtomName, "XGetAtomName");
    vzyat(x, b.XFree, "XFree");
    vzyat(x, b.XStringToKeysym, "XStringToKeysym");
    vzyat(x, b.XKeysymToKeycode, "XKeysymToKeycode");
    vzyat(x, b.XGrabKey, "XGrabKey");
    vzyat(x, b.XSync, "XSync");
    vzyat(x, b.XFlush, "XFlush");
    vzyat(x, b.XkbSetDetectableAutoRepeat, "XkbSetDetectableAutoRepeat");
    vzyat(x, b.XNextEvent, "XNextEvent");
    vzyat(x, b.XPending, "XPending");
    vzyat(x, b.XPeekEvent, "XPeekEvent");
    vzyat(x, b.XGrabKeyboard, "XGrabKeyboard");
    vzyat(x, b.XUngrabKeyboard, "XUngrabKeyboard");
    vzyat(x, b.XDisplayKeycodes, "XDisplayKeycodes");
    vzyat(x, b.XGetKeyboardMapping, "XGetKeyboardMapping");
    vzyat(x, b.XChangeKeyboardMapping, "XChangeKeyboardMapping");
    vzyat(x, b.XCreateSimpleWindow, "XCreateSimpleWindow");
    vzyat(x, b.XSetSelectionOwner, "XSetSelectionOwner");
    vzyat(x, b.XGetSelectionOwner, "XGetSelectionOwner");
    vzyat(x, b.XConvertSelection, "XConvertSelection");
    vzyat(x, b.XGetWindowProperty, "XGetWindowProperty");
    vzyat(x, b.XChangeProperty, "XChangeProperty");
    vzyat(x, b.XSendEvent, "XSendEvent");
    x.ostavit_navsegda();  // the table is used until the process ends
    b.XInitThreads();
    prezhniy_obrabotchik = b.XSetErrorHandler(obrabotchik_oshibok);
    return b;
}

BibliotekaXtst zagruzit_xtst() {
    BibliotekaXtst b;
    Biblioteka x = Biblioteka::otkryt({"libXtst.so.6", "libXtst.so"});
    if (!x) throw talvo::OshibkaOS("нет библиотеки libXtst — нажать Ctrl+V нечем");
    vzyat(x, b.XTestFakeKeyEvent, "XTestFakeKeyEvent");
    vzyat(x, b.XTestQueryExtension, "XTestQueryExtension");
    x.ostavit_navsegda();  // the table is used until the process ends
    return b;
}

std::string zaglavnymi(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::u32string v_u32(const std::string& s) {
    const std::vector<char32_t> k = utf8::razobrat(s);
    return std::u32string(k.begin(), k.end());
}

void pauza_50ms() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

bool est_biblioteka() {
    return static_cast<bool>(Biblioteka::otkryt({"libX11.so.6", "libX11.so"}));
}

const BibliotekaX& lib() {
    static const BibliotekaX b = zagruzit_x();
    return b;
}

const BibliotekaXtst& xtest() {
    static const BibliotekaXtst b = zagruzit_xtst();
    return b;
}

Display* otkryt() {
    const BibliotekaX& x = lib();
    Display* d = x.XOpenDisplay(nullptr);
    if (d == nullptr) throw talvo::OshibkaOS("нет X-дисплея (DISPLAY)");
    std::lock_guard<std::mutex> z(zamok_oshibok());
    zapis_oshibok()[d] = {};
    return d;
}

std::vector<int> vzyat_oshibki(Display* d) {
    std::lock_guard<std::mutex> z(zamok_oshibok());
    auto it = zapis_oshibok().find(d);
    if (it == zapis_oshibok().end()) return {};
    std::vector<int> r;
    r.swap(it->second);
    return r;
}

void zabyt(Display* d) {
    std::lock_guard<std::mutex> z(zamok_oshibok());
    zapis_oshibok().erase(d);
}

Atom atom(Display* d, const std::string& imya) {
    return lib().XInternAtom(d, imya.c_str(), 0);
}

unsigned long keysym_klavishi(const std::string& imya) {
    const BibliotekaX& x = lib();
    std::string kap = imya;
    if (!kap.empty()) {
        std::transform(kap.begin(), kap.end(), kap.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        kap[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kap[0])));
    }
    for (const std::string& v : {imya, zaglavnymi(imya), kap}) {
        if (v.empty()) continue;
        if (KeySym k = x.XStringToKeysym(v.c_str()); k != 0) return k;
    }
    throw talvo::OshibkaOS("клавиши «" + imya + "» X не знает");
}

bool eto_povtor(const SobytieKlavishi& otpusk, const std::optional<SobytieKlavishi>& sleduyushchee) {
    if (!sleduyushchee) return false;
    return std::get<0>(*sleduyushchee) == KeyPress && std::get<1>(*sleduyushchee) == std::get<1>(otpusk) &&
           std::get<2>(*sleduyushchee) == std::get<2>(otpusk);
}

unsigned long keysym_simvola(char32_t c) {
    if (c == U'\n') return KS_RETURN;
    if (c == U'\t') return KS_TAB;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x01000000UL + c;
}

std::vector<std::u32string> kuski(const std::u32string& tekst, size_t n) {
    std::vector<std::u32string> r;
    std::u32string tek;
    std::set<char32_t> raznye;
    for (char32_t c : tekst) {
        if (raznye.count(c) == 0 && raznye.size() >= n && !tek.empty()) {
            r.push_back(tek);
            tek.clear();
            raznye.clear();
        }
        raznye.insert(c);
        tek += c;
    }
    if (!tek.empty()) r.push_back(tek);
    return r;
}

// ---- hotkey ----

SluhX::~SluhX() {
    stop_ = true;
    if (budilnik_.pisat) {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(budilnik_.pisat.rodnoy(), &b, 1);
    }
    if (potok_.joinable()) potok_.join();
    if (d_ != nullptr) {
        zabyt(d_);
        lib().XCloseDisplay(d_);
    }
}

void SluhX::slushat(const std::string& hotkey, std::function<void(const std::string&)> sobytie) {
    const BibliotekaX& x = lib();
    Display* d = otkryt();
    auto zakryt = [&] {
        zabyt(d);
        x.XCloseDisplay(d);
    };
    const Window koren = x.XDefaultRootWindow(d);
    unsigned kc = 0;
    try {
        kc = x.XKeysymToKeycode(d, keysym_klavishi(hotkey));
    } catch (...) {
        kc = 0;
    }
    if (kc == 0) {
        zakryt();
        throw talvo::OshibkaOS(yazyki::t("sl_net_v_raskladke", {{"imya", zaglavnymi(hotkey)}}));
    }
    for (unsigned m : {0u, LockMask, Mod2Mask, LockMask | Mod2Mask}) {
        x.XGrabKey(d, static_cast<int>(kc), m, koren, 1, GrabModeAsync, GrabModeAsync);
    }
    x.XSync(d, 0);
    const std::vector<int> oshibki = vzyat_oshibki(d);
    if (std::find(oshibki.begin(), oshibki.end(), BadAccess) != oshibki.end()) {
        zakryt();
        throw talvo::OshibkaOS(yazyki::t("x11_zanyata", {{"klavisha", zaglavnymi(hotkey)}}));
    }
    Bool podderzhka = 0;
    razlichimyy_ = x.XkbSetDetectableAutoRepeat(d, 1, &podderzhka) != 0 && podderzhka != 0;
    budilnik_ = talvo::sozdat_trubu();
    if (!budilnik_.chitat) {
        zakryt();
        throw talvo::OshibkaOS("слух клавиши: pipe не создан");
    }
    d_ = d;
    kc_ = kc;
    sobytie_ = std::move(sobytie);
    potok_ = std::thread([this] { cikl(); });
}

void SluhX::cikl() {
    nazvat_potok("klavisha-x");
    const BibliotekaX& x = lib();
    const int fd = x.XConnectionNumber(d_);
    while (!stop_) {
        while (!stop_ && x.XPending(d_) > 0) {
            XEvent e{};
            x.XNextEvent(d_, &e);
            if ((e.type != KeyPress && e.type != KeyRelease) || e.xkey.keycode != kc_) continue;
            if (e.type == KeyPress) {
                sobytie_("down");
                continue;
            }
            if (!razlichimyy_ && x.XPending(d_) > 0) {
                XEvent sled{};
                x.XPeekEvent(d_, &sled);
                if (eto_povtor({KeyRelease, e.xkey.keycode, e.xkey.time},
                               SobytieKlavishi{sled.type, sled.xkey.keycode, sled.xkey.time})) {
                    x.XNextEvent(d_, &sled);
                    continue;
                }
            }
            sobytie_("up");
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {budilnik_.chitat.rodnoy(), POLLIN, 0}};
        ::poll(p, 2, -1);
    }
}

// ---- key presser ----

KlavishiX::KlavishiX() {
    lib();
    const BibliotekaXtst& t = xtest();
    d_ = otkryt();
    int a = 0, b = 0, c = 0, e = 0;
    if (t.XTestQueryExtension(d_, &a, &b, &c, &e) == 0) {
        zabyt(d_);
        lib().XCloseDisplay(d_);
        d_ = nullptr;
        throw talvo::OshibkaOS("у X-сервера нет XTest — нажать Ctrl+V нечем");
    }
}

KlavishiX::~KlavishiX() {
    if (d_ != nullptr) {
        zabyt(d_);
        lib().XCloseDisplay(d_);
    }
}

void KlavishiX::nazhat(unsigned kc, bool vniz) {
    xtest().XTestFakeKeyEvent(d_, kc, vniz ? 1 : 0, 0);
}

void KlavishiX::ctrl_v() {
    std::lock_guard<std::mutex> z(zamok_);
    const BibliotekaX& x = lib();
    const unsigned ctrl = x.XKeysymToKeycode(d_, KS_CONTROL_L);
    const unsigned v = x.XKeysymToKeycode(d_, KS_V);
    if (ctrl == 0 || v == 0) throw talvo::OshibkaOS("в раскладке нет Ctrl или V");
    nazhat(ctrl, true);
    nazhat(v, true);
    nazhat(v, false);
    nazhat(ctrl, false);
    x.XSync(d_, 0);
}

bool KlavishiX::klaviatura_zanyata() {
    std::lock_guard<std::mutex> z(zamok_);
    const BibliotekaX& x = lib();
    const int r = x.XGrabKeyboard(d_, x.XDefaultRootWindow(d_), 0, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) x.XUngrabKeyboard(d_, CurrentTime);
    x.XSync(d_, 0);
    vzyat_oshibki(d_);
    return r == AlreadyGrabbed || r == GrabFrozen;
}

void KlavishiX::napechatat(const std::string& tekst) {
    std::lock_guard<std::mutex> z(zamok_);
    const BibliotekaX& x = lib();
    // A CR LF pair or a lone CR is a line break like LF.
    const std::u32string u = v_u32(tekst);
    std::u32string t;
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i] == U'\r') {
            t += U'\n';
            if (i + 1 < u.size() && u[i + 1] == U'\n') ++i;
        } else {
            t += u[i];
        }
    }
    if (t.empty()) return;

    int min_kc = 0, max_kc = 0;
    x.XDisplayKeycodes(d_, &min_kc, &max_kc);
    int k = 0;
    KeySym* karta = x.XGetKeyboardMapping(d_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &k);
    std::vector<unsigned> zapasnye;
    if (karta != nullptr) {
        for (int kc = min_kc; kc <= max_kc; ++kc) {
            bool pustaya = true;
            for (int j = 0; j < k; ++j) pustaya = pustaya && karta[(kc - min_kc) * k + j] == 0;
            if (pustaya) zapasnye.push_back(static_cast<unsigned>(kc));
        }
        x.XFree(karta);
    }
    if (zapasnye.size() > 10) zapasnye.erase(zapasnye.begin(), zapasnye.end() - 10);
    if (zapasnye.empty() || k <= 0)
        throw talvo::OshibkaOS("в раскладке нет свободной клавиши для посимвольного ввода");

    auto naznachit = [&](unsigned kc, KeySym s) {
        std::vector<KeySym> syms(static_cast<size_t>(k), 0);
        std::fill_n(syms.begin(), std::min<size_t>(2, syms.size()), s);
        x.XChangeKeyboardMapping(d_, static_cast<int>(kc), k, syms.data(), 1);
    };
    auto vernut = [&] {
        for (unsigned kc : zapasnye) naznachit(kc, 0);
        x.XSync(d_, 0);
        vzyat_oshibki(d_);
    };
    try {
        for (const std::u32string& kusok : kuski(t, zapasnye.size())) {
            std::map<char32_t, unsigned> kod;
            size_t sled = 0;
            for (char32_t c : kusok) {
                if (c == U'\n' || kod.count(c) != 0) continue;
                kod[c] = zapasnye[sled++];
                naznachit(kod[c], keysym_simvola(c));
            }
            x.XSync(d_, 0);
            pauza_50ms();
            for (char32_t c : kusok) {
                if (c == U'\n') {
                    const unsigned shift = x.XKeysymToKeycode(d_, KS_SHIFT_L);
                    const unsigned enter = x.XKeysymToKeycode(d_, KS_RETURN);
                    if (shift == 0 || enter == 0) throw talvo::OshibkaOS("в раскладке нет Shift или Enter");
                    nazhat(shift, true);
                    nazhat(enter, true);
                    nazhat(enter, false);
                    nazhat(shift, false);
                } else {
                    nazhat(kod[c], true);
                    nazhat(kod[c], false);
                }
            }
            x.XSync(d_, 0);
            pauza_50ms();
        }
    } catch (...) {
        vernut();
        throw;
    }
    vernut();
}

}  // namespace talvo::x11
