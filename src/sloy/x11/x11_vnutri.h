// Inside the x11 module: Xlib's types and structures as the library lays them out, and the typed
// tables of the functions taken from libX11 and libXtst at run time.
#pragma once

#include <string>
#include <vector>

#include "sloy/x11/x11.h"

namespace talvo::x11 {

using Window = unsigned long;
using Atom = unsigned long;
using KeySym = unsigned long;
using KeyCode = unsigned char;
using XTime = unsigned long;
using Bool = int;
using Status = int;

inline constexpr int KeyPress = 2;
inline constexpr int KeyRelease = 3;
inline constexpr int ConfigureNotify = 22;
inline constexpr int SelectionClear = 29;
inline constexpr int SelectionRequest = 30;
inline constexpr int SelectionNotify = 31;
inline constexpr int ClientMessage = 33;
inline constexpr unsigned ShiftMask = 1;
inline constexpr unsigned LockMask = 2;
inline constexpr unsigned Mod2Mask = 16;
inline constexpr int GrabModeAsync = 1;
inline constexpr int PropModeReplace = 0;
inline constexpr int GrabSuccess = 0;
inline constexpr int AlreadyGrabbed = 1;
inline constexpr int GrabFrozen = 4;
inline constexpr Atom XA_ATOM = 4;
inline constexpr Atom XA_STRING = 31;
inline constexpr int BadAccess = 10;
inline constexpr XTime CurrentTime = 0;
inline constexpr Atom AnyPropertyType = 0;
inline constexpr Window NoneWindow = 0;
inline constexpr Window PointerRoot = 1;
inline constexpr long NoEventMask = 0;
inline constexpr long StructureNotifyMask = 1L << 17;
inline constexpr long SubstructureNotifyMask = 1L << 19;
inline constexpr long SubstructureRedirectMask = 1L << 20;
inline constexpr unsigned XkbUseCoreKbd = 0x0100;
inline constexpr Atom XA_WM_CLASS = 67;
inline constexpr Atom XA_WM_NORMAL_HINTS = 40;
inline constexpr Atom XA_WM_SIZE_HINTS = 41;
inline constexpr long P_SIZE = 1L << 3;
inline constexpr long P_MIN_SIZE = 1L << 4;
inline constexpr long P_BASE_SIZE = 1L << 8;
inline constexpr int RevertToParent = 2;

inline constexpr KeySym KS_CONTROL_L = 0xFFE3;
inline constexpr KeySym KS_V = 0x76;
inline constexpr KeySym KS_SHIFT_L = 0xFFE1;
inline constexpr KeySym KS_RETURN = 0xFF0D;
inline constexpr KeySym KS_TAB = 0xFF09;
inline constexpr KeySym KS_ESCAPE = 0xFF1B;

// The head of Xlib's Display as Xlib.h lays it out for everyone: private4 is the mask of the bits of
// a resource id that a client chooses itself (the rest names the client).
struct GolovaDisplay {
    void* ext_data;
    void* private1;
    int fd;
    int private2;
    int proto_major_version;
    int proto_minor_version;
    char* vendor;
    unsigned long private3;
    unsigned long private4;
};

struct XKeyEvent {
    int type;
    unsigned long serial;
    Bool send_event;
    Display* display;
    Window window;
    Window root;
    Window subwindow;
    XTime time;
    int x, y;
    int x_root, y_root;
    unsigned int state;
    unsigned int keycode;
    Bool same_screen;
};

struct XSelectionRequestEvent {
    int type;
    unsigned long serial;
    Bool send_event;
    Display* display;
    Window owner;
    Window requestor;
    Atom selection;
    Atom target;
    Atom property;
    XTime time;
};

struct XSelectionEvent {
    int type;
    unsigned long serial;
    Bool send_event;
    Display* display;
    Window requestor;
    Atom selection;
    Atom target;
    Atom property;
    XTime time;
};

struct XSelectionClearEvent {
    int type;
    unsigned long serial;
    Bool send_event;
    Display* display;
    Window window;
    Atom selection;
    XTime time;
};

struct XClientMessageEvent {
    int type;
    unsigned long serial;
    Bool send_event;
    Display* display;
    Window window;
    Atom message_type;
    int format;
    long data[5];
};

struct XConfigureEvent {
    int type;
    unsigned long serial;
    Bool send_event;
    Display* display;
    Window event;
    Window window;
    int x, y;
    int width, height;
    int border_width;
    Window above;
    Bool override_redirect;
};

struct XErrorEvent {
    int type;
    Display* display;
    unsigned long resourceid;
    unsigned long serial;
    unsigned char error_code;
    unsigned char request_code;
    unsigned char minor_code;
};

// The keyboard state as XKB reports it.
struct XkbStateRec {
    unsigned char group;
    unsigned char locked_group;
    unsigned short base_group;
    unsigned short latched_group;
    unsigned char mods;
    unsigned char base_mods;
    unsigned char latched_mods;
    unsigned char locked_mods;
    unsigned char compat_state;
    unsigned char grab_mods;
    unsigned char compat_grab_mods;
    unsigned char lookup_mods;
    unsigned char compat_lookup_mods;
    unsigned short ptr_buttons;
};

union XEvent {
    int type;
    XKeyEvent xkey;
    XSelectionRequestEvent xselectionrequest;
    XSelectionEvent xselection;
    XSelectionClearEvent xselectionclear;
    XClientMessageEvent xclient;
    XConfigureEvent xconfigure;
    long pad[24];
};

using XErrorHandler = int (*)(Display*, XErrorEvent*);
using XIOErrorHandler = int (*)(Display*);

// The functions of libX11 this client calls, typed as Xlib declares them.
struct BibliotekaX {
    Status (*XInitThreads)();
    XErrorHandler (*XSetErrorHandler)(XErrorHandler);
    XIOErrorHandler (*XSetIOErrorHandler)(XIOErrorHandler);
    Display* (*XOpenDisplay)(const char*);
    int (*XCloseDisplay)(Display*);
    Window (*XDefaultRootWindow)(Display*);
    int (*XConnectionNumber)(Display*);
    Atom (*XInternAtom)(Display*, const char*, Bool);
    char* (*XGetAtomName)(Display*, Atom);
    int (*XFree)(void*);
    KeySym (*XStringToKeysym)(const char*);
    KeyCode (*XKeysymToKeycode)(Display*, KeySym);
    int (*XGrabKey)(Display*, int, unsigned int, Window, Bool, int, int);
    int (*XSync)(Display*, Bool);
    int (*XFlush)(Display*);
    Bool (*XkbSetDetectableAutoRepeat)(Display*, Bool, Bool*);
    int (*XNextEvent)(Display*, XEvent*);
    int (*XPending)(Display*);
    int (*XPeekEvent)(Display*, XEvent*);
    int (*XGrabKeyboard)(Display*, Window, Bool, int, int, XTime);
    int (*XUngrabKeyboard)(Display*, XTime);
    int (*XDisplayKeycodes)(Display*, int*, int*);
    KeySym* (*XGetKeyboardMapping)(Display*, KeyCode, int, int*);
    int (*XChangeKeyboardMapping)(Display*, int, int, KeySym*, int);
    Window (*XCreateSimpleWindow)(Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long,
                                  unsigned long);
    int (*XSetSelectionOwner)(Display*, Atom, Window, XTime);
    Window (*XGetSelectionOwner)(Display*, Atom);
    int (*XConvertSelection)(Display*, Atom, Atom, Atom, Window, XTime);
    int (*XGetWindowProperty)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                              unsigned long*, unsigned char**);
    int (*XChangeProperty)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int);
    Status (*XSendEvent)(Display*, Window, Bool, long, XEvent*);
    int (*XGetInputFocus)(Display*, Window*, int*);
    Status (*XQueryTree)(Display*, Window, Window*, Window*, Window**, unsigned*);
    int (*XSelectInput)(Display*, Window, long);
    int (*XDestroyWindow)(Display*, Window);
    Status (*XkbGetState)(Display*, unsigned, XkbStateRec*);
    Bool (*XkbLockModifiers)(Display*, unsigned, unsigned, unsigned);
    int (*XSetInputFocus)(Display*, Window, int, XTime);
    int (*XUngrabKey)(Display*, int, unsigned int, Window);
    Bool (*XkbLookupKeySym)(Display*, KeyCode, unsigned, unsigned*, KeySym*);
    int (*XDefaultScreen)(Display*);
    int (*XMoveWindow)(Display*, Window, int, int);
    Status (*XGetGeometry)(Display*, Window, Window*, int*, int*, unsigned*, unsigned*, unsigned*, unsigned*);
};

struct BibliotekaXtst {
    int (*XTestFakeKeyEvent)(Display*, unsigned int, Bool, unsigned long);
    Bool (*XTestQueryExtension)(Display*, int*, int*, int*, int*);
};

// One monitor as XRandR 1.5 reports it.
struct XRRMonitorInfo {
    Atom name;
    Bool primary;
    Bool automatic;
    int noutput;
    int x;
    int y;
    int width;
    int height;
    int mwidth;
    int mheight;
    unsigned long* outputs;
};

// XRandR's monitors as the tray places itself by them: the empty ones left out, the primary first,
// the others in the server's order.
std::vector<Pryamougolnik> monitory_randr(const XRRMonitorInfo* m, int n);

// Loaded once per process; the first call installs the error handler. Fails when the library is missing.
const BibliotekaX& lib();
const BibliotekaXtst& xtest();

// A new connection to $DISPLAY, registered in the error record.
Display* otkryt();
// The X error codes received on a connection since the last call, taken out of the record.
std::vector<int> vzyat_oshibki(Display* d);
// Forgets a connection before it is closed.
void zabyt(Display* d);

Atom atom(Display* d, const std::string& imya);

// The window with the input focus, or NoneWindow when nobody (or the pointer's window) has it.
Window fokus(Display* d);
// The application window of w: w or its nearest ancestor with WM_STATE (the window the window
// manager knows); w itself when there is none. NoneWindow when w is gone.
Window klient_okna(Display* d, Window w);
// The bits of a resource id that name the X client which made it.
unsigned long maska_klienta(Display* d);
// Two windows made by the same X client (the same application connection).
bool odin_klient(Window a, Window b, unsigned long maska);

}  // namespace talvo::x11
