// The recording popup without its window: what to show and when (the driver `Vedushchiy` polling the
// shared state), the popup object with its current frame, the texts, the layout of a frame, where on
// the screen it stands and its colours. The window that draws a frame is given from outside; without one
// (off Windows) the popup only remembers what it would show.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "yadro/obshchee.h"
#include "yazyki/yazyki.h"

namespace talvo {

class Sostoyanie;

namespace popap {

// How long a trouble is shown before the popup fades.
inline constexpr double GASNET_S = 6.0;
// How long the inserted frame is shown.
inline constexpr double VSTAVLENO_S = 1.0;
// A recording in which the microphone was not heard this long shows that it is not heard.
inline constexpr double TISHINA_S = 3.0;
// How long the sign-in frame is shown.
inline constexpr double VHOD_S = 5.0;
// Troubles a press may show, most important first (key and login troubles are told elsewhere).
inline const std::vector<std::string> BEDY = {"mikrofon", "vstavka", "otpravka"};
// The driver's poll interval.
inline constexpr double PAUZA_S = 0.2;

struct Cvet {
    int r = 0, g = 0, b = 0;
    bool operator==(const Cvet&) const = default;
};
// The marker's colour by frame kind; the level bars are drawn in the recording colour.
extern const std::map<std::string, Cvet> TOCHKA;
// Colours by theme ("temnaya", "svetlaya") and role: fon, tekst, sep, muted, ok.
extern const std::map<std::string, std::map<std::string, Cvet>> TEMA;

// --- texts ---
// Whole seconds as m:ss, the fraction dropped, negative as 0, minutes without limit.
std::string vremya(double sek);
std::string tekst_zapisi(double sek);
// The recording frame's hint: release the key (hold mode) or stop with the key, Esc cancels.
std::string podskazka_zapisi(const std::string& imya, const std::string& rezhim = "pereklyuchatel");
std::string slova(long long n);
std::string tekst_vstavleno(long long n);
inline const yazyki::Stroka RASSHIFROVKA{"pp_rasshifrovka"};
inline const yazyki::Stroka NE_SLYSHU{"pp_ne_slyshu"};
inline const yazyki::Stroka SNACHALA_VOYDITE{"pp_snachala_voydite"};

// --- the frame ---
struct Detali {
    std::optional<std::vector<double>> polosy;  // level bars 0..1, when shown
    std::string podskazka;                      // hint after the separator, when not empty
    bool operator==(const Detali&) const = default;
};
struct Kadr {
    std::string vid;  // "zapis", "rasshifrovka", "ok", "oshibka"
    std::string tekst;
    Detali detali;
    std::optional<double> gasnet_s;  // fades after this long ("ok", "oshibka")
};

class Popap;

// What draws the frames: a window with its own thread.
class OknoPopapa {
  public:
    virtual ~OknoPopapa() = default;
    // Creates the window and its thread and waits until it is ready; throws when it cannot. The window
    // reads its frames from `popap` and tells it when a fade ran out.
    virtual void sozdat(Popap& popap) = 0;
    // The frame changed: the window reads it again (never takes the focus).
    virtual void obnovit() = 0;
};

// The platform's popup window; nothing where the popup has no window (off Windows).
std::unique_ptr<OknoPopapa> okno_popapa(Log zhurnal);

class Popap {
  public:
    // Without a window the popup only remembers its frame.
    explicit Popap(std::unique_ptr<OknoPopapa> okno = nullptr, Log zhurnal = {});
    ~Popap();
    Popap(const Popap&) = delete;
    Popap& operator=(const Popap&) = delete;

    void zapis(double sek, std::optional<std::vector<double>> polosy, const std::string& podskazka);
    void rasshifrovka();
    void vstavleno(long long n, double gasnet_s = VSTAVLENO_S);
    void oshibka(const std::string& tekst, double gasnet_s = GASNET_S);
    void vhod(const std::string& podskazka, double gasnet_s = VHOD_S);
    void skryt();
    // The window's fade timer ran out: an "ok" or "oshibka" frame goes.
    void pogasit();

    // Creates the window ahead of time; true when the popup can show frames.
    bool prigotovit();
    // The current frame, or nothing when hidden (a copy, any thread).
    std::optional<Kadr> kadr() const;
    std::optional<std::pair<std::string, std::string>> pokazano() const;
    Detali detali() const;
    bool slomana() const;

  private:
    void pokazat(Kadr k);
    void soobshchit_oknu();

    std::unique_ptr<OknoPopapa> okno_;
    Log zhurnal_;
    mutable std::mutex zamok_;
    std::optional<Kadr> kadr_;
    std::mutex zamok_sozdaniya_;
    bool gotovo_ = false;
    std::atomic<bool> slomana_{false};
};

// (bars, heard) of the recording now.
using Uroven = std::function<std::pair<std::optional<std::vector<double>>, bool>()>;

// Decides by polling the shared state what the popup shows.
class Vedushchiy {
  public:
    Vedushchiy(Popap& popap, Sostoyanie& sost, std::function<std::set<Nomer>()> zhivye,
               const Chasy& chasy = nastoyashchie_chasy(), double gasnet_s = GASNET_S, Uroven uroven = {},
               std::function<std::string()> podskazka = {});
    // Stops the polling thread, when started.
    ~Vedushchiy();
    Vedushchiy(const Vedushchiy&) = delete;
    Vedushchiy& operator=(const Vedushchiy&) = delete;

    // Just before the microphone opens.
    void nazhatie();
    // From the moment sound is written: the recording frame at once.
    void pishet();
    // A recording of this run got its queue number.
    void zapisano(Nomer seq);
    // The key was pressed without a login.
    void bez_vhoda(const std::string& podskazka);
    // One decision.
    void shag();
    // Prepares the window and polls on the thread "popap-vedushchiy" until the driver goes.
    void zapustit(double pauza = PAUZA_S);

  private:
    void kadr_zapisi(double seychas);

    Popap& popap_;
    Sostoyanie& sost_;
    std::function<std::set<Nomer>()> zhivye_;
    const Chasy& chasy_;
    double gasnet_s_;
    Uroven uroven_;
    std::function<std::string()> podskazka_;

    std::mutex zamok_;
    std::set<Nomer> nashi_;
    std::optional<double> t0_;
    std::optional<std::string> pokazana_;
    std::optional<double> beda_do_;
    std::optional<double> aktivno_do_;
    std::optional<double> ok_do_;
    long long slov_ = 0;
    std::optional<double> pishet_do_;
    long long vstavki_ = 0;  // words inserted, as last seen

    std::mutex zamok_potoka_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread potok_;
};

// --- the layout ---
// R(x): the nearest integer, a half to the even neighbour.
int okrugl(double x);
// Bar heights in pixels: 3 for silence, 18 at full level, times the scale.
std::vector<int> vysoty(const std::vector<double>& polosy, double m);

struct Element {
    std::string vid;  // "galka", "tochka", "polosy", "tekst", "cherta", "podskazka"
    int x = 0;
    int w = 0;
    std::vector<int> vysoty;  // "polosy"
    std::string tekst;        // "tekst", "podskazka"
    bool operator==(const Element&) const = default;
};
// Measures a text in the main font ("t") or the hint font ("h").
using Shirina = std::function<int(const std::string& tekst, const std::string& shrift)>;
// The elements left to right (mirrored for right-to-left) and the total width.
std::pair<std::vector<Element>, int> razmetka(const std::string& vid, const std::string& tekst,
                                              const Detali& detali, const Shirina& shirina, double m,
                                              bool rtl);
// The pill's height and the separator's height.
int vysota(double m);
int vysota_cherty(double m);
// Centred on the work area (left, top, right, bottom), its bottom 48 scaled pixels above the bottom.
std::pair<int, int> mesto(const std::array<int, 4>& rabochaya, int w, int h, double masshtab);

// The window's place and size for a laid-out frame: as wide as the layout but at most the work area's
// width less 32 scaled pixels (the text is then cut with an ellipsis), the pill's height, at `mesto`.
struct Geometriya {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Geometriya&) const = default;
};
Geometriya ramka(int shirina_razmetki, const std::array<int, 4>& rabochaya, double m);
// The check mark's three points inside its circle of diameter d with top left (x, y).
std::array<std::pair<int, int>, 3> galka(int x, int y, int d);

}  // namespace popap
}  // namespace talvo
