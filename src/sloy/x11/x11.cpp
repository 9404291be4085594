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
#include "sloy/sloy_klavishi.h"
#include "sloy/x11/x11_vnutri.h"
#include "yadro/obshchee.h"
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
    vzyat(x, b.XGetInputFocus, "XGetInputFocus");
    vzyat(x, b.XQueryTree, "XQueryTree");
    vzyat(x, b.XSelectInput, "XSelectInput");
    vzyat(x, b.XDestroyWindow, "XDestroyWindow");
    vzyat(x, b.XkbGetState, "XkbGetState");
    vzyat(x, b.XkbLockModifiers, "XkbLockModifiers");
    vzyat(x, b.XSetInputFocus, "XSetInputFocus");
    vzyat(x, b.XUngrabKey, "XUngrabKey");
    vzyat(x, b.XkbLookupKeySym, "XkbLookupKeySym");
    vzyat(x, b.XDefaultScreen, "XDefaultScreen");
    vzyat(x, b.XGetGeometry, "XGetGeometry");
    vzyat(x, b.XMoveWindow, "XMoveWindow");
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

std::u32string v_u32(const std::string& s) {
    const std::vector<char32_t> k = utf8::razobrat(s);
    return std::u32string(k.begin(), k.end());
}

// The whole keyboard mapping: na_kod keysyms for each keycode from min_kc on.
struct KartaKlavish {
    unsigned min_kc = 0;
    int na_kod = 0;
    std::vector<KeySym> keysymy;
};

KartaKlavish prochitat_kartu(Display* d) {
    const BibliotekaX& x = lib();
    int min_kc = 0, max_kc = 0;
    x.XDisplayKeycodes(d, &min_kc, &max_kc);
    KartaKlavish r;
    r.min_kc = static_cast<unsigned>(min_kc);
    KeySym* karta = x.XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &r.na_kod);
    if (karta != nullptr && r.na_kod > 0)
        r.keysymy.assign(karta,
                         karta + static_cast<size_t>(max_kc - min_kc + 1) * static_cast<size_t>(r.na_kod));
    if (karta != nullptr) x.XFree(karta);
    return r;
}

// The keycode of no key.
constexpr unsigned NET_KLAVISHI = 8;

// How long the window in front may take to answer before it is taken as one that never does.
constexpr double SROK_OTVETA = 1.0;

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
        kap = malenkimi_ascii(kap);
        kap[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kap[0])));
    }
    for (const std::string& v : {imya, zaglavnymi_ascii(imya), kap}) {
        if (v.empty()) continue;
        if (KeySym k = x.XStringToKeysym(v.c_str()); k != 0) return k;
    }
    throw talvo::OshibkaOS("клавиши «" + imya + "» X не знает");
}

std::vector<unsigned long> keysymy_tablicy(const std::string& imya) {
    static const std::map<std::string, std::vector<unsigned long>> KEYSYMY = [] {
        std::map<std::string, std::vector<unsigned long>> m = {
            {"right alt", {0xFFEA, 0xFE03, 0xFF7E}},  // Alt_R, ISO_Level3_Shift, Mode_switch
            {"right ctrl", {0xFFE4}},                 // Control_R
            {"right shift", {0xFFE2}},                // Shift_R
            {"pause", {0xFF13}},                      // Pause
            {"scroll lock", {0xFF14}},                // Scroll_Lock
            {"insert", {0xFF63}},                     // Insert
            {"caps lock", {0xFFE5}},                  // Caps_Lock
            {"menu", {0xFF67}},                       // Menu
            {"print screen", {0xFF61}},               // Print
        };
        for (unsigned long i = 1; i <= 24; ++i) m["f" + std::to_string(i)] = {0xFFBD + i};  // F1 is 0xFFBE
        return m;
    }();
    const std::optional<std::string> kanon = kanon_klavishi(imya);
    if (!kanon) return {};
    auto it = KEYSYMY.find(*kanon);
    return it == KEYSYMY.end() ? std::vector<unsigned long>{} : it->second;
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

std::map<unsigned long, SvoyaKlavisha> svoi_klavishi(const std::vector<unsigned long>& urovni,
                                                     unsigned min_kc) {
    std::map<unsigned long, SvoyaKlavisha> r;
    for (const bool shift : {false, true}) {
        for (size_t i = shift ? 1 : 0; i < urovni.size(); i += 2) {
            if (urovni[i] != 0)
                r.emplace(urovni[i], SvoyaKlavisha{min_kc + static_cast<unsigned>(i / 2), shift});
        }
    }
    return r;
}

std::vector<std::u32string> kuski(const std::u32string& tekst, size_t n, const std::set<char32_t>& svoi) {
    std::vector<std::u32string> r;
    std::u32string tek;
    std::set<char32_t> raznye;
    for (char32_t c : tekst) {
        const bool schitat = svoi.count(c) == 0;
        if (schitat && raznye.count(c) == 0 && raznye.size() >= n && !tek.empty()) {
            r.push_back(tek);
            tek.clear();
            raznye.clear();
        }
        if (schitat) raznye.insert(c);
        tek += c;
    }
    if (!tek.empty()) r.push_back(tek);
    return r;
}

std::vector<unsigned> keycody_keysyma(const std::vector<unsigned long>& karta, unsigned min_kc, int na_kod,
                                      unsigned long keysym) {
    std::vector<unsigned> r;
    if (na_kod <= 0) return r;
    const auto n = static_cast<size_t>(na_kod);
    for (size_t i = 0; i + n <= karta.size(); i += n) {
        if (karta[i] == keysym) r.push_back(min_kc + static_cast<unsigned>(i / n));
    }
    return r;
}

std::vector<std::pair<size_t, char32_t>> razdat_klavishi(const std::u32string& kusok,
                                                         std::vector<char32_t>& na_klavishe,
                                                         const std::set<char32_t>& svoi) {
    std::set<char32_t> nuzhny(kusok.begin(), kusok.end());
    nuzhny.erase(U'\n');
    for (char32_t c : svoi) nuzhny.erase(c);
    for (char32_t c : na_klavishe) nuzhny.erase(c);
    std::set<char32_t> v_kuske(kusok.begin(), kusok.end());
    std::vector<std::pair<size_t, char32_t>> smena;
    // Free places first, then places whose character this run does not need; in the order of the text.
    std::vector<size_t> mesta;
    for (size_t i = 0; i < na_klavishe.size(); ++i) {
        if (na_klavishe[i] == 0) mesta.push_back(i);
    }
    for (size_t i = 0; i < na_klavishe.size(); ++i) {
        if (na_klavishe[i] != 0 && v_kuske.count(na_klavishe[i]) == 0) mesta.push_back(i);
    }
    size_t sled = 0;
    for (char32_t c : kusok) {
        if (nuzhny.count(c) == 0) continue;
        nuzhny.erase(c);
        if (sled >= mesta.size()) throw std::logic_error("в куске больше разных символов, чем клавиш");
        na_klavishe[mesta[sled]] = c;
        smena.emplace_back(mesta[sled++], c);
    }
    return smena;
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
    std::vector<unsigned long> keysymy = keysymy_tablicy(hotkey);
    if (keysymy.empty()) {
        try {
            keysymy.push_back(keysym_klavishi(hotkey));
        } catch (...) {
        }
    }
    // Every key that gives the keysym unshifted: a layout may put the same one on a key of the keyboard
    // and on a lower keycode no key sends (AltGr's third-level shift).
    const KartaKlavish karta = prochitat_kartu(d);
    std::vector<unsigned> kody;
    for (unsigned long k : keysymy) {
        kody = keycody_keysyma(karta.keysymy, karta.min_kc, karta.na_kod, k);
        if (kody.empty()) {
            if (const unsigned kc = x.XKeysymToKeycode(d, k); kc != 0) kody.push_back(kc);
        }
        if (!kody.empty()) break;
    }
    if (kody.empty()) {
        zakryt();
        throw talvo::OshibkaOS(yazyki::t("sl_net_v_raskladke", {{"imya", zaglavnymi_ascii(hotkey)}}));
    }
    for (unsigned kc : kody) {
        for (unsigned m : {0u, LockMask, Mod2Mask, LockMask | Mod2Mask}) {
            x.XGrabKey(d, static_cast<int>(kc), m, koren, 1, GrabModeAsync, GrabModeAsync);
        }
    }
    x.XSync(d, 0);
    const std::vector<int> oshibki = vzyat_oshibki(d);
    if (std::find(oshibki.begin(), oshibki.end(), BadAccess) != oshibki.end()) {
        zakryt();
        throw talvo::OshibkaOS(yazyki::t("x11_zanyata", {{"klavisha", zaglavnymi_ascii(hotkey)}}));
    }
    Bool podderzhka = 0;
    razlichimyy_ = x.XkbSetDetectableAutoRepeat(d, 1, &podderzhka) != 0 && podderzhka != 0;
    budilnik_ = talvo::sozdat_trubu();
    if (!budilnik_.chitat) {
        zakryt();
        throw talvo::OshibkaOS("слух клавиши: pipe не создан");
    }
    d_ = d;
    kc_ = kody.front();
    kody_ = std::move(kody);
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
            if (e.type == KeyPress) {
                std::function<void()> pri_esc;
                {
                    std::lock_guard<std::mutex> z(esc_zamok_);
                    if (esc_kc_ != 0 && e.xkey.keycode == esc_kc_) pri_esc = pri_esc_;
                }
                if (pri_esc) {
                    pri_esc();
                    continue;
                }
            }
            if ((e.type != KeyPress && e.type != KeyRelease) ||
                std::find(kody_.begin(), kody_.end(), e.xkey.keycode) == kody_.end())
                continue;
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

void SluhX::grab_esc(bool vzyat) {
    const BibliotekaX& x = lib();
    const Window koren = x.XDefaultRootWindow(d_);
    for (unsigned m : {0u, LockMask, Mod2Mask, LockMask | Mod2Mask}) {
        if (vzyat)
            x.XGrabKey(d_, static_cast<int>(esc_kc_), m, koren, 1, GrabModeAsync, GrabModeAsync);
        else
            x.XUngrabKey(d_, static_cast<int>(esc_kc_), m, koren);
    }
    x.XSync(d_, 0);
}

bool SluhX::lovit_esc(std::function<void()> pri_esc) {
    if (d_ == nullptr) return false;
    std::lock_guard<std::mutex> z(esc_zamok_);
    if (esc_kc_ != 0) {
        pri_esc_ = std::move(pri_esc);
        return true;
    }
    const unsigned kc = lib().XKeysymToKeycode(d_, KS_ESCAPE);
    if (kc == 0 || kc == kc_) return false;
    esc_kc_ = kc;
    grab_esc(true);
    const std::vector<int> oshibki = vzyat_oshibki(d_);
    if (std::find(oshibki.begin(), oshibki.end(), BadAccess) != oshibki.end()) {
        grab_esc(false);  // the part that was granted
        vzyat_oshibki(d_);
        esc_kc_ = 0;
        return false;
    }
    pri_esc_ = std::move(pri_esc);
    return true;
}

void SluhX::otpustit_esc() {
    if (d_ == nullptr) return;
    std::lock_guard<std::mutex> z(esc_zamok_);
    if (esc_kc_ == 0) return;
    grab_esc(false);
    vzyat_oshibki(d_);
    esc_kc_ = 0;
    pri_esc_ = nullptr;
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
        if (okno_ != 0) lib().XDestroyWindow(d_, okno_);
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

bool KlavishiX::zhdat_otveta(const std::function<bool(const XEvent&)>& nash, double sekund) {
    const BibliotekaX& x = lib();
    const int fd = x.XConnectionNumber(d_);
    const auto konec = std::chrono::steady_clock::now() + std::chrono::duration<double>(sekund);
    for (;;) {
        while (x.XPending(d_) > 0) {
            XEvent e{};
            x.XNextEvent(d_, &e);
            if (nash(e)) return true;
        }
        const auto ostalos =
            std::chrono::duration_cast<std::chrono::milliseconds>(konec - std::chrono::steady_clock::now());
        if (ostalos.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(ostalos.count()) + 1);
    }
}

bool KlavishiX::dognat() {
    const BibliotekaX& x = lib();
    Window fokus = NoneWindow;
    int vozvrat = 0;
    x.XGetInputFocus(d_, &fokus, &vozvrat);
    if (fokus == NoneWindow || fokus == PointerRoot) return false;
    const Atom protokoly = atom(d_, "WM_PROTOCOLS");
    const Atom ping = atom(d_, "_NET_WM_PING");
    // The window of the application: the focus or the nearest ancestor that lists its protocols.
    Window cel = fokus;
    bool pinguet = false;
    for (Window w = fokus; w != NoneWindow;) {
        Atom tip = 0;
        int format = 0;
        unsigned long n = 0, eshche = 0;
        unsigned char* dannye = nullptr;
        const bool est = x.XGetWindowProperty(d_, w, protokoly, 0, 64, 0, XA_ATOM, &tip, &format, &n, &eshche,
                                              &dannye) == 0 &&
                         tip == XA_ATOM && format == 32;
        if (est) {
            const auto* a = reinterpret_cast<const long*>(dannye);
            pinguet = std::find(a, a + n, static_cast<long>(ping)) != a + n;
        }
        if (dannye != nullptr) x.XFree(dannye);
        if (est) {
            cel = w;
            break;
        }
        Window koren = 0, roditel = 0;
        Window* deti = nullptr;
        unsigned chislo = 0;
        if (x.XQueryTree(d_, w, &koren, &roditel, &deti, &chislo) == 0) break;
        if (deti != nullptr) x.XFree(deti);
        w = roditel == koren ? NoneWindow : roditel;
    }
    if (molchat_.count(cel) != 0) return false;
    const long nomer = static_cast<long>(++zapros_ & 0x7FFFFFFF);
    const Window koren = x.XDefaultRootWindow(d_);
    if (okno_ == 0) {
        okno_ = x.XCreateSimpleWindow(d_, koren, 0, 0, 1, 1, 0, 0, 0);
        // The selection an Xt program is asked to fetch from us: it asks after the keys before.
        x.XSetSelectionOwner(d_, atom(d_, "_TALVO_DOGNAT_XT"), okno_, CurrentTime);
    }
    const Atom vybor_xt = atom(d_, "_TALVO_DOGNAT_XT");
    // An Xt program's request for our selection: refused at once, so that it waits for nothing; true
    // when it is the answer to this probe (the probe's number travels as the request's time).
    auto otvet_xt = [&](const XEvent& o) {
        if (o.type != SelectionRequest || o.xselectionrequest.selection != vybor_xt) return false;
        XEvent otkaz{};
        otkaz.xselection.type = SelectionNotify;
        otkaz.xselection.requestor = o.xselectionrequest.requestor;
        otkaz.xselection.selection = o.xselectionrequest.selection;
        otkaz.xselection.target = o.xselectionrequest.target;
        otkaz.xselection.property = 0;  // refused
        otkaz.xselection.time = o.xselectionrequest.time;
        x.XSendEvent(d_, o.xselectionrequest.requestor, 0, NoEventMask, &otkaz);
        return o.xselectionrequest.time == static_cast<XTime>(nomer);
    };
    XEvent e{};
    bool otvet = false;
    if (pinguet) {
        // The answer comes back to the root window, to whoever selects its structure events.
        x.XSelectInput(d_, koren, SubstructureNotifyMask);
        e.xclient.type = ClientMessage;
        e.xclient.window = cel;
        e.xclient.message_type = protokoly;
        e.xclient.format = 32;
        e.xclient.data[0] = static_cast<long>(ping);
        e.xclient.data[1] = nomer;
        e.xclient.data[2] = static_cast<long>(cel);
        x.XSendEvent(d_, cel, 0, NoEventMask, &e);
        otvet = zhdat_otveta(
            [&](const XEvent& o) {
                return o.type == ClientMessage && o.xclient.message_type == protokoly &&
                       o.xclient.data[0] == static_cast<long>(ping) && o.xclient.data[1] == nomer;
            },
            SROK_OTVETA);
        x.XSelectInput(d_, koren, NoEventMask);
    } else {
        // A request for a selection nobody owns: the owner named in it refuses, after the keys before it.
        const Atom vybor = atom(d_, "_TALVO_DOGNAT");
        e.xselectionrequest.type = SelectionRequest;
        e.xselectionrequest.owner = cel;
        e.xselectionrequest.requestor = okno_;
        e.xselectionrequest.selection = vybor;
        e.xselectionrequest.target = atom(d_, "TARGETS");
        e.xselectionrequest.property = vybor;
        e.xselectionrequest.time = CurrentTime;
        x.XSendEvent(d_, cel, 0, NoEventMask, &e);
        // An Xt program (xterm) drops that request but answers the resource editor's message from its
        // event loop: it asks the editor's selection, ours, for the editor's command.
        XEvent redaktor{};
        redaktor.xclient.type = ClientMessage;
        redaktor.xclient.window = cel;
        redaktor.xclient.message_type = atom(d_, "Editres");
        redaktor.xclient.format = 32;
        redaktor.xclient.data[0] = nomer;  // the time of its request
        redaktor.xclient.data[1] = static_cast<long>(vybor_xt);
        redaktor.xclient.data[2] = nomer & 0xFF;  // the editor's number of the command
        redaktor.xclient.data[3] = 5;             // the version of the editor's protocol
        x.XSendEvent(d_, cel, 0, NoEventMask, &redaktor);
        otvet = zhdat_otveta(
            [&](const XEvent& o) {
                return (o.type == SelectionNotify && o.xselection.requestor == okno_ &&
                        o.xselection.selection == vybor) ||
                       otvet_xt(o);
            },
            SROK_OTVETA);
    }
    x.XSync(d_, 0);
    vzyat_oshibki(d_);  // a window gone meanwhile
    if (!otvet) molchat_.insert(cel);
    return otvet;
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

    const KartaKlavish karta = prochitat_kartu(d_);
    const int k = karta.na_kod;
    std::vector<unsigned> zapasnye;
    for (size_t i = 0; k > 0 && i + static_cast<size_t>(k) <= karta.keysymy.size();
         i += static_cast<size_t>(k)) {
        const auto nachalo = karta.keysymy.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::all_of(nachalo, nachalo + k, [](KeySym s) { return s == 0; }))
            zapasnye.push_back(karta.min_kc + static_cast<unsigned>(i / static_cast<size_t>(k)));
    }
    // Keycode 8 stands for no key (a keyboard's codes start above it), and a program such as xterm keeps
    // its old translation of keys after a mapping change that touches it: it is never used.
    zapasnye.erase(
        std::remove_if(zapasnye.begin(), zapasnye.end(), [](unsigned kc) { return kc <= NET_KLAVISHI; }),
        zapasnye.end());
    if (zapasnye.empty() || k <= 0)
        throw talvo::OshibkaOS("в раскладке нет свободной клавиши для посимвольного ввода");

    // Caps Lock would turn typed letters into capitals: it is off while typing and back on after. The
    // lock state travels in each key event, so switching it back cannot change keys already sent.
    XkbStateRec sostoyanie{};
    const bool est_sostoyanie = x.XkbGetState(d_, XkbUseCoreKbd, &sostoyanie) == 0;
    const bool zaglavnye = est_sostoyanie && (sostoyanie.locked_mods & LockMask) != 0;
    if (zaglavnye) x.XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, 0);

    const unsigned shift = x.XKeysymToKeycode(d_, KS_SHIFT_L);
    // What each key gives in the current group, as a window translates it: the group and the locks
    // other than Caps Lock travel in the key's event.
    std::map<unsigned long, SvoyaKlavisha> svoi;
    if (est_sostoyanie && shift != 0) {
        const unsigned osnova = (static_cast<unsigned>(sostoyanie.group & 3u) << 13) |
                                (static_cast<unsigned>(sostoyanie.locked_mods) & ~LockMask & 0xFFu);
        const size_t kodov = karta.na_kod > 0 ? karta.keysymy.size() / static_cast<size_t>(karta.na_kod) : 0;
        std::vector<unsigned long> urovni(2 * kodov, 0);
        for (size_t i = 0; i < kodov; ++i) {
            const unsigned kc = karta.min_kc + static_cast<unsigned>(i);
            if (kc > 255) break;
            for (unsigned uroven = 0; uroven < 2; ++uroven) {
                unsigned vzyaty = 0;
                KeySym s = 0;
                if (x.XkbLookupKeySym(d_, static_cast<KeyCode>(kc), osnova | (uroven == 1 ? ShiftMask : 0u),
                                      &vzyaty, &s) != 0)
                    urovni[2 * i + uroven] = s;
            }
        }
        svoi = svoi_klavishi(urovni, karta.min_kc);
    }
    std::set<char32_t> po_svoim = {U'\n'};  // a line break is Shift+Enter
    for (char32_t c : t) {
        if (svoi.count(keysym_simvola(c)) != 0) po_svoim.insert(c);
    }

    // Each spare key carries two places: its unshifted and its shifted level.
    auto naznachit = [&](size_t klavisha, char32_t nizhniy, char32_t verhniy) {
        std::vector<KeySym> syms(static_cast<size_t>(k), 0);
        if (nizhniy != 0 || verhniy != 0) {
            // A level left empty repeats the other: a key never gives nothing, nor a case of its own.
            syms[0] = keysym_simvola(nizhniy != 0 ? nizhniy : verhniy);
            if (syms.size() > 1) syms[1] = keysym_simvola(verhniy != 0 ? verhniy : nizhniy);
        }
        x.XChangeKeyboardMapping(d_, static_cast<int>(zapasnye[klavisha]), k, syms.data(), 1);
    };
    const size_t urovney = k > 1 ? 2 : 1;
    otvechaet_ = true;
    // The window in front has handled every key pressed so far; without its answer, the old pause.
    auto dozhdatsya = [&] {
        if (otvechaet_) otvechaet_ = dognat();
        if (!otvechaet_) pauza_50ms();
    };
    std::vector<char32_t> na_meste(zapasnye.size() * urovney, 0);
    std::vector<bool> nazhata(zapasnye.size(), false);  // pressed since the window last caught up
    auto vernut = [&] {
        if (std::find(nazhata.begin(), nazhata.end(), true) != nazhata.end()) dozhdatsya();
        for (size_t i = 0; i < zapasnye.size(); ++i) {
            if (std::any_of(na_meste.begin() + static_cast<std::ptrdiff_t>(i * urovney),
                            na_meste.begin() + static_cast<std::ptrdiff_t>((i + 1) * urovney),
                            [](char32_t c) { return c != 0; }))
                naznachit(i, 0, 0);
        }
        if (zaglavnye) x.XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, LockMask);
        x.XSync(d_, 0);
        vzyat_oshibki(d_);
    };
    auto nazhat_s = [&](unsigned kc, bool s_shift) {
        if (s_shift) nazhat(shift, true);
        nazhat(kc, true);
        nazhat(kc, false);
        if (s_shift) nazhat(shift, false);
    };
    try {
        for (const std::u32string& kusok : kuski(t, na_meste.size(), po_svoim)) {
            const std::vector<std::pair<size_t, char32_t>> smena = razdat_klavishi(kusok, na_meste, po_svoim);
            if (!smena.empty()) {
                std::set<size_t> klavishi;
                for (const auto& p : smena) klavishi.insert(p.first / urovney);
                // A key the window may still have to read keeps its characters until it has read it.
                if (std::any_of(klavishi.begin(), klavishi.end(), [&](size_t i) { return nazhata[i]; })) {
                    dozhdatsya();
                    std::fill(nazhata.begin(), nazhata.end(), false);
                }
                for (size_t i : klavishi)
                    naznachit(i, na_meste[i * urovney], urovney > 1 ? na_meste[i * urovney + 1] : 0);
                // A window may translate keys as it reads them and learn of the new mapping only when it
                // handles the notice: the keys go once it has handled the notice.
                x.XSync(d_, 0);
                dozhdatsya();
            }
            std::map<char32_t, size_t> mesto;
            for (size_t i = 0; i < na_meste.size(); ++i) {
                if (na_meste[i] != 0) mesto[na_meste[i]] = i;
            }
            for (char32_t c : kusok) {
                if (c == U'\n') {
                    const unsigned enter = x.XKeysymToKeycode(d_, KS_RETURN);
                    if (shift == 0 || enter == 0) throw talvo::OshibkaOS("в раскладке нет Shift или Enter");
                    nazhat_s(enter, true);
                } else if (auto it = svoi.find(keysym_simvola(c)); it != svoi.end()) {
                    nazhat_s(it->second.kc, it->second.shift);
                } else {
                    const size_t i = mesto.at(c);
                    nazhat_s(zapasnye[i / urovney], i % urovney == 1);
                    nazhata[i / urovney] = true;
                }
            }
            x.XSync(d_, 0);
        }
    } catch (...) {
        vernut();
        throw;
    }
    vernut();
}

}  // namespace talvo::x11
