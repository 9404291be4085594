// The tray icon's X services: the XEmbed tray, the monitors (XRandR, Xinerama), the round window (XShape).
// The three extension libraries are optional: without one, its service gives the answer of "nothing
// known" (no monitors from it, a square window) and the client runs on.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "os/biblioteka.h"
#include "sloy/x11/x11.h"
#include "sloy/x11/x11_vnutri.h"

namespace talvo::x11 {

namespace {

// One screen as Xinerama reports it.
struct XineramaScreenInfo {
    int screen_number;
    short x_org;
    short y_org;
    short width;
    short height;
};

// One rectangle of a shape.
struct XRectangle {
    short x;
    short y;
    unsigned short width;
    unsigned short height;
};

struct BibliotekaXrandr {
    Bool (*XRRQueryExtension)(Display*, int*, int*);
    Status (*XRRQueryVersion)(Display*, int*, int*);
    XRRMonitorInfo* (*XRRGetMonitors)(Display*, Window, Bool, int*);
    void (*XRRFreeMonitors)(XRRMonitorInfo*);
};

struct BibliotekaXinerama {
    Bool (*XineramaIsActive)(Display*);
    XineramaScreenInfo* (*XineramaQueryScreens)(Display*, int*);
};

struct BibliotekaXext {
    Bool (*XShapeQueryExtension)(Display*, int*, int*);
    void (*XShapeCombineRectangles)(Display*, Window, int, int, int, XRectangle*, int, int, int);
};

inline constexpr int ShapeBounding = 0;
inline constexpr int ShapeSet = 0;
inline constexpr int Unsorted = 0;
inline constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
inline constexpr long XEMBED_MAPPED = 1;

// A library's table, filled by zapolnit; none when the library or any of its functions is missing.
template <class T, class Zapolnit>
std::optional<T> zagruzit(const std::vector<std::string>& imena, Zapolnit zapolnit) {
    Biblioteka b = Biblioteka::otkryt(imena);
    if (!b) return std::nullopt;
    T t{};
    zapolnit(b, t);
    if (!b.nedostayet().empty()) return std::nullopt;
    b.ostavit_navsegda();  // the table is used until the process ends
    return t;
}

const std::optional<BibliotekaXrandr>& xrandr() {
    static const std::optional<BibliotekaXrandr> t = zagruzit<BibliotekaXrandr>(
        {"libXrandr.so.2", "libXrandr.so"}, [](Biblioteka& b, BibliotekaXrandr& f) {
            b.vzyat(f.XRRQueryExtension, "XRRQueryExtension");
            b.vzyat(f.XRRQueryVersion, "XRRQueryVersion");
            b.vzyat(f.XRRGetMonitors, "XRRGetMonitors");
            b.vzyat(f.XRRFreeMonitors, "XRRFreeMonitors");
        });
    return t;
}

const std::optional<BibliotekaXinerama>& xinerama() {
    static const std::optional<BibliotekaXinerama> t = zagruzit<BibliotekaXinerama>(
        {"libXinerama.so.1", "libXinerama.so"}, [](Biblioteka& b, BibliotekaXinerama& f) {
            b.vzyat(f.XineramaIsActive, "XineramaIsActive");
            b.vzyat(f.XineramaQueryScreens, "XineramaQueryScreens");
        });
    return t;
}

const std::optional<BibliotekaXext>& xext() {
    static const std::optional<BibliotekaXext> t =
        zagruzit<BibliotekaXext>({"libXext.so.6", "libXext.so"}, [](Biblioteka& b, BibliotekaXext& f) {
            b.vzyat(f.XShapeQueryExtension, "XShapeQueryExtension");
            b.vzyat(f.XShapeCombineRectangles, "XShapeCombineRectangles");
        });
    return t;
}

// The connection of the monitors and the shape, and the lock that every use of it holds.
std::mutex& zamok_obshchego() {
    static std::mutex z;
    return z;
}

// Opened at the first use and kept; nullptr while there is no display (or no libX11).
Display* obshchee() {
    static Display* d = nullptr;
    if (d == nullptr) {
        try {
            d = otkryt();
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return d;
}

// XRandR 1.5's active monitors; empty when the library or the server lacks them.
std::vector<Pryamougolnik> monitory_xrandr(Display* d) {
    const auto& r = xrandr();
    if (!r) return {};
    int sobytiya = 0, oshibki = 0;
    if (!r->XRRQueryExtension(d, &sobytiya, &oshibki)) return {};
    int starshaya = 0, mladshaya = 0;
    if (!r->XRRQueryVersion(d, &starshaya, &mladshaya) ||
        std::make_pair(starshaya, mladshaya) < std::make_pair(1, 5))
        return {};
    int n = 0;
    XRRMonitorInfo* m = r->XRRGetMonitors(d, lib().XDefaultRootWindow(d), 1, &n);
    if (m == nullptr) return {};
    std::vector<Pryamougolnik> spisok = monitory_randr(m, n);
    r->XRRFreeMonitors(m);
    return spisok;
}

// Xinerama's screens in the server's order; empty when it is missing or not active.
std::vector<Pryamougolnik> monitory_xinerama(Display* d) {
    const auto& x = xinerama();
    if (!x || !x->XineramaIsActive(d)) return {};
    int n = 0;
    XineramaScreenInfo* e = x->XineramaQueryScreens(d, &n);
    if (e == nullptr) return {};
    std::vector<Pryamougolnik> spisok;
    for (int i = 0; i < n; ++i) spisok.push_back({e[i].x_org, e[i].y_org, e[i].width, e[i].height});
    lib().XFree(e);
    return spisok;
}

}  // namespace

std::vector<Pryamougolnik> monitory_randr(const XRRMonitorInfo* m, int n) {
    std::vector<Pryamougolnik> spisok;
    std::optional<size_t> glavnyy;
    for (int i = 0; i < n; ++i) {
        if (m[i].width <= 0 || m[i].height <= 0) continue;
        if (m[i].primary && !glavnyy) glavnyy = spisok.size();
        spisok.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
    }
    if (glavnyy) {
        const auto g = spisok.begin() + static_cast<std::ptrdiff_t>(*glavnyy);
        std::rotate(spisok.begin(), g, g + 1);
    }
    return spisok;
}

std::optional<Lotok> lotok() {
    const BibliotekaX& x = lib();
    Display* d = otkryt();
    const Window vladelec =
        x.XGetSelectionOwner(d, atom(d, "_NET_SYSTEM_TRAY_S" + std::to_string(x.XDefaultScreen(d))));
    if (vladelec == NoneWindow) {
        zabyt(d);
        x.XCloseDisplay(d);
        return std::nullopt;
    }
    return Lotok{d, vladelec};
}

void pristykovat(const Lotok& l, unsigned long okno, int razmer) {
    const BibliotekaX& x = lib();
    if (razmer > 0) {
        // A tray sizes its socket by the window's size hints (GTK's asks for the minimum size and
        // gives a one-pixel cell to a window without them).
        long hints[18] = {};
        hints[0] = P_SIZE | P_MIN_SIZE | P_BASE_SIZE;
        hints[3] = hints[4] = razmer;    // the size
        hints[5] = hints[6] = razmer;    // the minimum
        hints[15] = hints[16] = razmer;  // the base
        x.XChangeProperty(l.d, okno, XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(hints), 18);
    }
    const Atom info = atom(l.d, "_XEMBED_INFO");
    const long dannye[2] = {0, XEMBED_MAPPED};  // the protocol's version, then its flags
    x.XChangeProperty(l.d, okno, info, info, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(dannye), 2);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = l.okno;
    e.xclient.message_type = atom(l.d, "_NET_SYSTEM_TRAY_OPCODE");
    e.xclient.format = 32;
    e.xclient.data[0] = static_cast<long>(CurrentTime);
    e.xclient.data[1] = SYSTEM_TRAY_REQUEST_DOCK;
    e.xclient.data[2] = static_cast<long>(okno);
    x.XSendEvent(l.d, l.okno, 0, NoEventMask, &e);
    x.XSync(l.d, 0);
}

unsigned long okno_dlya_lotka(const Lotok& l, int razmer) {
    const BibliotekaX& x = lib();
    const Window w =
        x.XCreateSimpleWindow(l.d, x.XDefaultRootWindow(l.d), -5 * razmer, -5 * razmer,
                              static_cast<unsigned>(razmer), static_cast<unsigned>(razmer), 0, 0, 0);
    x.XSelectInput(l.d, w, StructureNotifyMask);  // the tray's resizing comes as events
    x.XSync(l.d, 0);
    return w;
}

int deskriptor_lotka(const Lotok& l) {
    return lib().XConnectionNumber(l.d);
}

std::optional<std::pair<int, int>> novyy_razmer(const Lotok& l, unsigned long okno) {
    const BibliotekaX& x = lib();
    std::optional<std::pair<int, int>> razmer;
    XEvent e{};
    while (x.XPending(l.d) > 0) {
        x.XNextEvent(l.d, &e);
        if (e.type == ConfigureNotify && e.xconfigure.window == okno)
            razmer = std::make_pair(e.xconfigure.width, e.xconfigure.height);
    }
    return razmer;
}

std::optional<std::pair<int, int>> razmer_okna(const Lotok& l, unsigned long okno) {
    const BibliotekaX& x = lib();
    // The tray's messages to the window (XEmbed's notices) are of no use here: read and dropped.
    XEvent e{};
    while (x.XPending(l.d) > 0) x.XNextEvent(l.d, &e);
    Window koren = 0;
    int px = 0, py = 0;
    unsigned w = 0, h = 0, rama = 0, glubina = 0;
    if (x.XGetGeometry(l.d, okno, &koren, &px, &py, &w, &h, &rama, &glubina) == 0) {
        vzyat_oshibki(l.d);
        return std::nullopt;
    }
    return std::make_pair(static_cast<int>(w), static_cast<int>(h));
}

void sdvinut_vnutri(const Lotok& l, unsigned long okno, int x, int y) {
    const BibliotekaX& b = lib();
    Window koren = 0, roditel = 0;
    Window* deti = nullptr;
    unsigned n = 0;
    if (b.XQueryTree(l.d, okno, &koren, &roditel, &deti, &n) != 0) {
        for (unsigned i = 0; i < n; ++i) b.XMoveWindow(l.d, deti[i], x, y);
    }
    if (deti != nullptr) b.XFree(deti);
    b.XSync(l.d, 0);
    vzyat_oshibki(l.d);  // a child gone meanwhile changes nothing
}

std::vector<Pryamougolnik> monitory() {
    std::lock_guard<std::mutex> z(zamok_obshchego());
    Display* d = obshchee();
    if (d == nullptr) return {};
    std::vector<Pryamougolnik> spisok = monitory_xrandr(d);
    if (spisok.empty()) spisok = monitory_xinerama(d);
    return spisok;
}

std::vector<std::array<int, 4>> krug_polosy(int r) {
    std::vector<std::array<int, 4>> polosy;
    const double c = r / 2.0;
    for (int y = 0; y < r; ++y) {
        const double dy = y + 0.5 - c;
        const double h = std::sqrt(std::max(c * c - dy * dy, 0.0));
        const int x0 = static_cast<int>(std::lround(c - h));
        const int x1 = static_cast<int>(std::lround(c + h));
        if (x1 > x0) polosy.push_back({x0, y, x1 - x0, 1});
    }
    return polosy;
}

bool forma_kruga(unsigned long okno, int razmer, int dx, int dy) {
    std::lock_guard<std::mutex> z(zamok_obshchego());
    Display* d = obshchee();
    const auto& e = xext();
    if (d == nullptr || !e) return false;
    int sobytiya = 0, oshibki = 0;
    if (!e->XShapeQueryExtension(d, &sobytiya, &oshibki)) return false;
    std::vector<XRectangle> polosy;
    for (const auto& [x, y, w, h] : krug_polosy(razmer))
        polosy.push_back({static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                          static_cast<unsigned short>(h)});
    vzyat_oshibki(d);  // only the errors of this shape count
    e->XShapeCombineRectangles(d, okno, ShapeBounding, dx, dy, polosy.data(), static_cast<int>(polosy.size()),
                               ShapeSet, Unsorted);
    lib().XSync(d, 0);
    return vzyat_oshibki(d).empty();
}

}  // namespace talvo::x11
