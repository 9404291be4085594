// The Linux layer: it adapts to the session it finds (X11 grab and clipboard, Wayland tools, or
// nothing), records through PulseAudio, listens on a control socket for `toggle`, and talks to the
// desktop (notifications, links, autostart, a message window, the login dialog).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/fayl.h"
#include "os/protsess.h"
#include "yadro/obshchee.h"
#include "sloy/sloy.h"
#include "sloy/vybor.h"
#include "yadro/po_poryadku.h"
#include "zvuk/zapis.h"
#include "sloy/sloy_klavishi.h"
#include "sloy/linux/sloy_linux_os.h"
#include "sloy/sloy_vstavka.h"

namespace talvo {

// ---- Outside programs (started through the OS tier) -----------------------------------------------

// Finds an executable on PATH; nothing when absent.
using Which = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> which(const std::string& imya);

// ---- Desktop services ----------------------------------------------------------------------------

inline constexpr const char* AVTOZAPUSK = "talvo-desktop.desktop";

// A packaged build's launcher sets TALVO_PAKET beside pointing LD_LIBRARY_PATH at its libraries.
bool upakovan(const Okruzhenie& env);
// Not a run from a build tree: may go into autostart.
bool ustanovlen(const std::filesystem::path& exe);
std::filesystem::path svoy_exe();

Okruzhenie okruzhenie_dlya_detey(const Okruzhenie& env, bool packaged);
Okruzhenie okruzhenie_dlya_detey();
bool otkryt_ssylku(const std::string& url, const Which& w = which);
std::filesystem::path put_avtozapuska(const Okruzhenie& env);
std::string exec_desktop(const std::string& path);
std::string tekst_avtozapuska(const std::string& path);
// Start at login on (true), off (false) or only asked (nothing); whether it is on now.
bool avtozapusk(std::optional<bool> vkl, const Okruzhenie& env, bool packaged, const std::filesystem::path& exe);
bool uvedomit_stol(const std::string& tekst, const Which& w = which);
// A plain Tk message window; false when none can be shown.
bool okno_soobshcheniya(const std::string& tekst, double sekund = 20);
// "uvedomlenie", "okno" or "stderr", by how the person was told.
std::string skazat_na_ekrane(const std::string& tekst, const Which& w = which,
                             const std::function<bool(const std::string&)>& okno = nullptr);
// True when the Tk libraries can be loaded.
bool est_tk();
// The e-mail and password dialog: nothing when Tk cannot show it; ("", "") when cancelled.
std::optional<std::pair<std::string, std::string>> okno_vhoda_tk(const std::string& prichina);

// ---- PulseAudio capture --------------------------------------------------------------------------

// The words for a PulseAudio error code at start.
std::string slova_pulse(int kod, const std::string& tehnika);

struct PulsePotok;

class PulseZapis : public MikrofonOS, public ZvukOS {
public:
    static constexpr size_t KUSOK = RATE * 2 / 20;  // 1600 bytes, 50 ms

    PulseZapis();  // fails when libpulse-simple cannot be loaded
    ~PulseZapis() override;
    PulseZapis(const PulseZapis&) = delete;
    PulseZapis& operator=(const PulseZapis&) = delete;

    void start() override;
    std::string stop() override;
    std::optional<std::string> obryv() const override;
    void zadat_pri_kuske(std::function<void(const std::string&)> f) override;

    // Plays a WAV click through the sound server, waiting for it when asked (own short stream).
    void zvuk(const std::string& wav, bool sinhronno) override;

    struct Biblioteka;

private:
    static void chitat(std::shared_ptr<PulsePotok> p);

    const Biblioteka& b_;
    mutable std::mutex zamok_;
    std::shared_ptr<PulsePotok> potok_;
    std::optional<std::string> posledniy_obryv_;
    std::function<void(const std::string&)> pri_kuske_;
};

// Stands in when libpulse-simple is missing: the trouble shows at the first key press.
class MikrofonNet : public MikrofonOS {
public:
    void start() override;
    std::string stop() override { return {}; }
    std::optional<std::string> obryv() const override { return std::nullopt; }
    void zadat_pri_kuske(std::function<void(const std::string&)>) override {}
};

// ---- Wayland tools -------------------------------------------------------------------------------

class BuferWl : public BuferOS {
public:
    using Zapusk = std::function<ItogProgrammy(const std::vector<std::string>&, const std::string& vhod, double limit_s)>;
    explicit BuferWl(Zapusk z = nullptr);
    std::optional<Soderzhimoe> get(double timeout = 1.0) override;
    bool set(const Soderzhimoe& s) override;
    bool clear() override;
    bool zhdat_zabora(double s) override;

private:
    Zapusk z_;
};

class KlavishiYdotool : public KlavishiOS {
public:
    static const std::vector<std::string> CTRL_V;
    static const std::vector<std::string> SHIFT_ENTER;
    explicit KlavishiYdotool(BuferWl::Zapusk z = nullptr);
    void ctrl_v() override;
    void napechatat(const std::string& tekst) override;

private:
    BuferWl::Zapusk z_;
};

// ---- Control socket ------------------------------------------------------------------------------

inline constexpr const char* SOKET = "upravlenie.sock";

// One command line in, one reply line out, then the connection closes; thread "upravlenie".
class Upravlenie {
public:
    using Komandy = std::map<std::string, std::function<std::string()>>;
    Upravlenie(std::filesystem::path put, Komandy komandy);
    ~Upravlenie();
    Upravlenie(const Upravlenie&) = delete;
    Upravlenie& operator=(const Upravlenie&) = delete;
    void start();

private:
    void sluzhit();
    std::string otvet(const std::string& komanda);

    std::filesystem::path put_;
    Komandy komandy_;
    Deskriptor fd_;
    std::atomic<bool> stop_{false};
    std::thread potok_;
};

// Sends one command to the running client; fails with "Talvo не запущен (нет {path})".
std::string poslat(const std::filesystem::path& put, const std::string& komanda);
// The `toggle` command: the running client's reply on standard output (0), or the failure's text on
// standard error (1).
int komanda_toggle(const std::filesystem::path& home);

// ---- The layer -----------------------------------------------------------------------------------

inline constexpr const char* HOTKEY = "f9";

// "wayland", "x11" or "net".
std::string rezhim(const Sreda& env = sreda_processa);

struct VyborInstrumentov {
    std::string rezhim;
    std::optional<std::string> klavisha;  // "x11"
    std::optional<std::string> bufer;     // "x11" or "wl"
    std::optional<std::string> klavishi;  // "xtest" or "ydotool"
};
VyborInstrumentov vybrat(const Sreda& env = sreda_processa, const Which& w = which);

// The insertion of the Linux layer: the shared rules over the clipboard and key presser it finds.
class VstavkaLinux {
public:
    VstavkaLinux(std::string sposob, std::shared_ptr<BuferOS> bufer, std::shared_ptr<KlavishiOS> klavishi,
                 ObratnyyTekst uvedomit, std::function<void(double)> spat = nullptr);
    void operator()(const std::string& tekst);

    std::string sposob() const;
    void zadat_sposob(const std::string& s);
    std::string posledniy() const;
    BuferOS* bufer() const { return bufer_.get(); }
    void zadat_uvedomit(ObratnyyTekst f);
    // At quit: hands the person's clipboard to a holder process; its process id, or nothing.
    std::optional<int> pri_vyhode();

private:
    mutable std::mutex zamok_;
    std::string sposob_;
    std::string posledniy_;
    std::shared_ptr<BuferOS> bufer_;
    std::shared_ptr<KlavishiOS> klavishi_;
    ObratnyyTekst uvedomit_;
    std::function<void(double)> spat_;
};

struct ChastiLinux {
    std::string rezhim = "net";
    std::shared_ptr<SluhOS> sluh;
    std::shared_ptr<MikrofonOS> mikrofon;
    std::shared_ptr<BuferOS> bufer;
    std::shared_ptr<KlavishiOS> klavishi;
};

class LinuxSloy : public Sloy,
                  public HotkeySloya,
                  public RezhimSloya,
                  public PodskazkaSloya,
                  public LogikaSloya,
                  public ZapisIdet,
                  public UvedomitSloya,
                  public PriKuske,
                  public PosledniyObryv,
                  public VstavlyatNekuda,
                  public Avtozapusk,
                  public BuferPriVyhode,
                  public ZvukiSloya {
public:
    LinuxSloy(ChastiLinux chasti, std::string hotkey = HOTKEY, std::string vstavka = "bufer",
              std::optional<std::filesystem::path> home = std::nullopt);
    ~LinuxSloy() override;

    void klavisha(std::function<void()> nazhata, std::function<void()> otpushchena) override;
    void zapis_start() override;
    std::string zapis_stop() override;
    void vstavit(const std::string& tekst) override;

    std::string hotkey() const override { return hotkey_; }
    std::string rezhim() const override { return rezhim_; }
    std::string podskazka() const override;
    KlavishaLogika* logika() override;
    bool zapis_idet() const override { return zapis_idet_; }
    ObratnyyTekst uvedomit() const override;
    void zadat_uvedomit(ObratnyyTekst f) override;
    void zadat_pri_kuske(ObratnyyBayty f) override;
    std::optional<std::string> vzyat_posledniy_obryv() override;
    std::optional<std::string> vstavlyat_nekuda() override;
    bool avtozapusk(std::optional<bool> vkl) override;
    std::optional<int> bufer_pri_vyhode() override { return vstavka_->pri_vyhode(); }
    // Start and stop clicks, played through the sound server when on.
    bool zvuki() const override { return zvuki_; }
    void zadat_zvuki(bool vkl) override { zvuki_ = vkl; }
    void zvuk(const std::string& wav, bool sinhronno) override;

    // The control socket's command: "zapis" when a recording now runs, "stop" when it ended.
    std::string toggle();
    VstavkaLinux& vstavka() { return *vstavka_; }
    SluhOS* sluh() const { return chasti_.sluh.get(); }

private:
    ChastiLinux chasti_;
    std::string hotkey_;
    std::optional<std::filesystem::path> home_;
    std::string rezhim_;
    mutable std::mutex zamok_;
    ObratnyyTekst uvedomit_;
    ObratnyyBayty pri_kuske_;
    std::optional<std::string> posledniy_obryv_;
    std::atomic<bool> zapis_idet_{false};
    std::atomic<bool> zvuki_{true};
    std::shared_ptr<VstavkaLinux> vstavka_;
    std::shared_ptr<KlavishaLogika> logika_;
    Postavit rabochiy_;
    std::unique_ptr<Upravlenie> upravlenie_;
};

// The layer for the session found in the environment; missing parts become none with a line on
// standard error.
std::unique_ptr<LinuxSloy> iz_okruzheniya(const std::string& hotkey = HOTKEY, const std::string& vstavka = "bufer",
                                          std::optional<std::filesystem::path> home = std::nullopt,
                                          const Sreda& env = sreda_processa);

// The Linux builder the core's layer choice is given: the layer of the session, with the settings'
// key, insertion method and client folder.
std::unique_ptr<Sloy> linux_sloy(const VyborSloya& v);

}  // namespace talvo
