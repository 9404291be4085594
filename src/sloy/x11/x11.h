// What the client needs of an X server, through Xlib and XTest loaded at run time: the global hotkey
// (SluhX), pressing Ctrl+V and typing any text (KlavishiX), and owning the clipboard (BuferX). Every
// job keeps its own connection; X errors are recorded per connection and never end the process.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "os/fayl.h"
#include "sloy/linux/sloy_linux_os.h"
#include "sloy/sloy_vstavka.h"
#include "yadro/obshchee.h"

struct _XDisplay;

namespace talvo::x11 {

using Display = ::_XDisplay;
union XEvent;

// True when libX11 can be loaded (nothing else is done).
bool est_biblioteka();

// The keycodes whose first keysym (unshifted, first group) is the given one, from a keyboard mapping of
// na_kod keysyms per keycode starting at min_kc.
std::vector<unsigned> keycody_keysyma(const std::vector<unsigned long>& karta, unsigned min_kc, int na_kod,
                                      unsigned long keysym);

// The keysym of a hotkey name from the settings: as given, in upper case, then capitalised.
unsigned long keysym_klavishi(const std::string& imya);
// The X keysyms a key of the table may carry, in the order to look for them in the layout (right Alt
// is Alt_R, or the third-level shift where the layout makes it AltGr); empty for a name outside the
// table. Any spelling the table accepts.
std::vector<unsigned long> keysymy_tablicy(const std::string& imya);

// A key event as the hotkey loop sees it: (event type, keycode, time).
using SobytieKlavishi = std::tuple<int, unsigned, unsigned long>;
// A release followed at once by a press of the same key at the same time is auto-repeat.
bool eto_povtor(const SobytieKlavishi& otpusk, const std::optional<SobytieKlavishi>& sleduyushchee);

// Character to keysym for typing: line feed Return, tab Tab, Latin-1 as is, the rest Unicode keysyms.
unsigned long keysym_simvola(char32_t c);
// A character's own key in the layout: its keycode, pressed with Shift or without.
struct SvoyaKlavisha {
    unsigned kc = 0;
    bool shift = false;
    bool operator==(const SvoyaKlavisha&) const = default;
};
// The keysyms the layout types by their own keys, from the keysyms each keycode gives in the current
// group without and with Shift (two per keycode from min_kc on, 0 for none): a keysym some key gives
// unshifted goes without Shift, else with it; of several keys, the lowest keycode.
std::map<unsigned long, SvoyaKlavisha> svoi_klavishi(const std::vector<unsigned long>& urovni,
                                                     unsigned min_kc);

// Consecutive runs of the text, each with at most n distinct characters; the characters of svoi (typed
// by keys of their own) do not count.
std::vector<std::u32string> kuski(const std::u32string& tekst, size_t n, const std::set<char32_t>& svoi = {});
// Spare places for one run of typing (a spare key's unshifted and shifted level). na_klavishe holds the
// character each place carries (0: none). A character already on a place keeps it; a new one takes a
// free place, then a place whose character the run does not need. A line feed and the characters of
// svoi need no place. Returns the places to remap (index, character) and updates na_klavishe; the run
// must have no more distinct characters needing a place than there are places.
std::vector<std::pair<size_t, char32_t>> razdat_klavishi(const std::u32string& kusok,
                                                         std::vector<char32_t>& na_klavishe,
                                                         const std::set<char32_t>& svoi = {});

// A window of this class is a terminal (xterm, GNOME Terminal, Konsole, Alacritty, kitty): Ctrl+V
// is no paste there. Given the two strings of WM_CLASS, instance name and class name.
bool eto_terminal(const std::string& imya, const std::string& klass);

// The global hotkey: a passive grab on the root window, heard on the thread "klavisha-x". While a
// recording runs it also takes Esc.
class SluhX : public SluhOS, public LovitEsc {
  public:
    SluhX() = default;
    ~SluhX() override;
    SluhX(const SluhX&) = delete;
    SluhX& operator=(const SluhX&) = delete;

    // Grabs the key (with Caps Lock and Num Lock in any state; every keycode that gives its keysym) and
    // starts the thread, which passes
    // "down" and "up" to sobytie. Fails with words for the person when the key is not in the layout
    // or another program already grabbed it.
    void slushat(const std::string& hotkey, std::function<void(const std::string&)> sobytie) override;

    bool lovit_esc(std::function<void()> pri_esc) override;
    void otpustit_esc() override;

    unsigned kc() const { return kc_; }
    bool razlichimyy() const { return razlichimyy_; }

  private:
    void cikl();
    void grab_esc(bool vzyat);

    Display* d_ = nullptr;
    unsigned kc_ = 0;             // the first of the grabbed keycodes
    std::vector<unsigned> kody_;  // every keycode grabbed
    bool razlichimyy_ = false;
    std::function<void(const std::string&)> sobytie_;
    std::mutex esc_zamok_;
    unsigned esc_kc_ = 0;  // 0 while Esc is not taken
    std::function<void()> pri_esc_;
    talvo::Truba budilnik_;  // wakes the listener's wait when it is to stop
    std::atomic<bool> stop_{false};
    std::thread potok_;
};

// Presses keys through XTest on a connection of its own.
class KlavishiX : public KlavishiOS, public ProverkaKlaviatury {
  public:
    KlavishiX();  // fails without a display or without XTest
    ~KlavishiX() override;
    KlavishiX(const KlavishiX&) = delete;
    KlavishiX& operator=(const KlavishiX&) = delete;

    void ctrl_v() override;
    // Another client holds the keyboard (a screen locker, an open menu, our own held hotkey).
    bool klaviatura_zanyata() override;
    // Types the text: a character of the layout's current group by its own key (with Shift when it is on
    // the shifted level), any other through the spare keycodes, two characters on each (unshifted and
    // shifted); the mapping is left as it was and the Caps Lock state is kept, and neither changes what
    // is typed. A key's mapping is changed only once the window in front has handled every key pressed
    // before (dognat).
    void napechatat(const std::string& tekst) override;

  private:
    void nazhat(unsigned kc, bool vniz);
    // Waits until the window with the focus has handled every event sent to it so far: it answers a
    // _NET_WM_PING when it says it does, else a selection request it cannot own or, an Xt program such
    // as xterm, the resource editor's message by asking for a selection of ours; each comes back only
    // after everything queued before it. False when it does not answer within the bound; such a
    // window is not asked again.
    bool dognat();
    bool zhdat_otveta(const std::function<bool(const XEvent&)>& nash, double sekund);
    std::mutex zamok_;
    Display* d_ = nullptr;
    unsigned long okno_ = 0;           // the requester of the selection probe
    unsigned long zapros_ = 0;         // the number of the last probe
    bool otvechaet_ = true;            // the window in front answered the last probe
    std::set<unsigned long> molchat_;  // windows that never answered a probe
};

// The desktop's windows on a connection of their own.
class OknaX : public OknaOS {
  public:
    OknaX();  // fails without a display
    ~OknaX() override;
    OknaX(const OknaX&) = delete;
    OknaX& operator=(const OknaX&) = delete;

    std::optional<unsigned long> v_fokuse() override;
    bool terminal_v_fokuse() override;
    bool est(unsigned long okno) override;
    bool vernut(unsigned long okno) override;

  private:
    std::optional<unsigned long> v_fokuse_();
    std::mutex zamok_;
    Display* d_ = nullptr;
};

// A whole clipboard: target atom -> (type atom, format, items, bytes as Xlib gives them).
struct Snimok : talvo::SnimokBufera {
    struct Cel {
        unsigned long tip;
        int format;
        unsigned long chislo;
        std::string bayty;
    };
    std::vector<std::pair<unsigned long, Cel>> celi;  // in the order the owner listed them
};

// The CLIPBOARD owner of the client, with its event thread "bufer-x".
class BuferX : public BuferOS, public OtdatBufer {
  public:
    static constexpr size_t PREDEL_BUFERA = 262144;

    // The answer to one request: refused, incomplete, silence, or the value.
    struct Otvet {
        enum Vid { Otkaz, Nepolnyy, Tishina, Est } vid = Tishina;
        unsigned long tip = 0;
        int format = 0;
        unsigned long chislo = 0;
        std::string bayty;
    };

    BuferX();  // fails without a display
    ~BuferX() override;
    BuferX(const BuferX&) = delete;
    BuferX& operator=(const BuferX&) = delete;

    // The person's clipboard: "" (nobody owns it), a text, a snapshot, or nothing (cannot be taken).
    std::optional<talvo::Soderzhimoe> get(double timeout = 1.0) override;
    bool set(const talvo::Soderzhimoe& s) override;
    bool clear() override;
    bool zhdat_zabora(double s) override;
    // At quit: hands the content to a holder process "talvo-bufer" (this program started again with
    // the holder command, see derzhatel_bufera) once it owns the clipboard; its process id, or nothing.
    std::optional<int> otdat() override;
    // Until another program takes the clipboard from this one.
    void zhdat_poteri();

    // The content as the holder receives it on its standard input, and back.
    static std::string v_bayty(const talvo::Soderzhimoe& s);
    static std::optional<talvo::Soderzhimoe> iz_baytov(const std::string& b);

    std::string imya_atoma(unsigned long atom);
    static std::optional<std::vector<unsigned long>> atomy_otveta(const Otvet& o);

    // Text targets: the known names and every "text/plain;..." name.
    static bool tekstovaya_cel(const std::string& imya);

  private:
    struct Moy;
    // The display's lock as a caller's thread takes it. On release the event thread is woken: a
    // call may have read events into the library's queue, where the connection no longer shows them.
    class Zamok {
      public:
        explicit Zamok(BuferX& b) : b_(b), z_(b.zamok_) {}
        ~Zamok();
        Zamok(const Zamok&) = delete;
        Zamok& operator=(const Zamok&) = delete;

      private:
        BuferX& b_;
        std::lock_guard<std::mutex> z_;
    };
    void razbudit();
    Otvet sprosit(unsigned long cel, double timeout);
    Otvet prochitat(unsigned long svoystvo);
    std::shared_ptr<const Snimok> snyat(double timeout, std::optional<std::vector<unsigned long>> spisok);
    bool sluzhebnaya(unsigned long atom);
    // A request for the text from the application that had the focus when it was put in.
    bool ot_fokusa(unsigned long zaprosil);
    void obrabotat(void* sobytie);
    void otvetit(void* zapros, bool signalit);
    void cikl();
    void proverit_otdan();

    Display* d_ = nullptr;
    unsigned long okno_ = 0;
    std::map<std::string, unsigned long> atomy_;
    std::map<unsigned long, std::string> imena_;
    // What the client serves now: nothing, UTF-8 text, or a snapshot.
    std::variant<std::monostate, std::string, std::shared_ptr<const Snimok>> moy_;
    std::mutex zamok_;
    std::mutex signaly_;
    std::condition_variable cv_;
    bool est_otvet_ = false;
    bool vzyali_ = false;
    Otvet posledniy_;
    unsigned long zhdu_cel_ = 0;  // the target of the request in flight
    bool otdan_ = false;
    bool poteryan_ = false;  // another program took the clipboard since the last set
    // The focused window when the text was put in: only its application's request is the paste.
    unsigned long fokus_ = 0;
    unsigned long klient_fokusa_ = 0;
    std::atomic<bool> stop_{false};
    int budilnik_ = -1;  // an eventfd: a caller's work or the stop wakes the event thread
    std::thread potok_;
};

// Writes a UTF-8 text property on a window (what the tray's menus offer to tools that read the screen).
void podpisat(unsigned long okno, const std::string& svoystvo, const std::string& tekst);

// The holder process: reads the clipboard from standard input, owns CLIPBOARD, says "1" on standard
// output once it does, and serves it until another program takes it. Its exit code.
int derzhatel_bufera();

// The tray icon's services: the XEmbed system tray, the monitors, the round window. Monitors and
// shape share one connection, opened at first use and kept; only the tray's thread calls them.

// The system tray of the default screen: its own new connection and the window that owns
// "_NET_SYSTEM_TRAY_S{n}"; none (the connection closed again) when no tray owns it. The connection
// is the caller's to keep while the icon is docked. Fails without a display.
struct Lotok {
    Display* d = nullptr;
    unsigned long okno = 0;
};
std::optional<Lotok> lotok();
// Asks the tray to take the window in (XEmbed): marks the window as mapped for the embedder and sends
// the tray its dock request; the tray reparents the window when it handles it. With a size, the
// window first asks for a cell of that size.
void pristykovat(const Lotok& l, unsigned long okno, int razmer = 0);
// The monitors, primary first (XRandR 1.5, else Xinerama); empty when nothing is known.
std::vector<Pryamougolnik> monitory();
// The rows of a filled circle of diameter r as one-pixel-high rectangles (x, y, w, 1).
std::vector<std::array<int, 4>> krug_polosy(int r);
// Makes the window round (the circle's box at dx, dy); false when the Shape extension or libXext is missing
// or the server refused.
bool forma_kruga(unsigned long okno, int razmer, int dx = 0, int dy = 0);
// The window that a tray takes in on the icon's behalf, made on the tray's connection off screen with
// the icon's size: a Tk window of its own cannot be docked (Tk answers the tray's resizing as its own
// top-level window and leaves itself a one-pixel cell), so the icon lives inside this one.
unsigned long okno_dlya_lotka(const Lotok& l, int razmer);
// Moves the windows inside this one to (x, y): the icon to the middle of the tray's cell.
void sdvinut_vnutri(const Lotok& l, unsigned long okno, int x, int y);
// The window's size now (the tray's cell); none when it is gone. Drops the tray's pending messages.
std::optional<std::pair<int, int>> razmer_okna(const Lotok& l, unsigned long okno);
// The tray's connection as a descriptor that becomes readable when the tray sends something (the
// window made by okno_dlya_lotka reports its resizing there).
int deskriptor_lotka(const Lotok& l);
// Reads everything the tray's connection has received without waiting: the window's last new size
// among it (the tray resized its cell), or none. The rest (XEmbed's notices) is dropped.
std::optional<std::pair<int, int>> novyy_razmer(const Lotok& l, unsigned long okno);

// Renames the running process (thread name and the command line seen in process lists).
void imya_processa(const std::string& imya);

}  // namespace talvo::x11
