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
#include "sloy/linux/programmy.h"
#include "sloy/linux/sloy_linux_os.h"
#include "sloy/linux/sloy_linux_stol.h"
#include "sloy/linux/upravlenie.h"
#include "sloy/sloy.h"
#include "sloy/sloy_klavishi.h"
#include "sloy/sloy_vstavka.h"
#include "sloy/vybor.h"
#include "yadro/obshchee.h"
#include "yadro/po_poryadku.h"
#include "zvuk/zapis.h"

namespace talvo {

// ---- Microphone ------------------------------------------------------------------------------

// Stands in when libpulse-simple is missing: the trouble shows at the first key press.
class MikrofonNet : public MikrofonOS {
  public:
    void start() override;
    std::string stop() override { return {}; }
    std::optional<std::string> obryv() const override { return std::nullopt; }
    void zadat_pri_kuske(std::function<void(const std::string&)>) override {}
};

// The microphone made at its first use, the first recording or the first click: the sound server's
// library is loaded then, once, and kept, not while the client waits for the person. When making it
// fails, `pri_oshibke` hears why (once) and the substitute stands in from then on.
class MikrofonPriPervomZapuske final : public MikrofonOS, public ZvukOS {
  public:
    using Sdelat = std::function<std::shared_ptr<MikrofonOS>()>;
    MikrofonPriPervomZapuske(Sdelat sdelat, std::function<void(const std::exception&)> pri_oshibke);

    void start() override;
    std::string stop() override;
    std::optional<std::string> obryv() const override;
    void zadat_pri_kuske(std::function<void(const std::string&)> f) override;
    void zvuk(const std::string& wav, bool sinhronno) override;
    // Whether clicks can play: until the microphone is made this is not known, and taken as yes.
    bool mozhno_zvuk() const;

  private:
    std::shared_ptr<MikrofonOS> sdelannyy() const;  // null until made
    std::shared_ptr<MikrofonOS> sdelat();

    mutable std::mutex zamok_;
    Sdelat sdelat_;
    std::function<void(const std::exception&)> pri_oshibke_;
    std::shared_ptr<MikrofonOS> m_;
    std::function<void(const std::string&)> pri_kuske_;
};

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
    // Into the window where the recording began: brought back first when another one has the focus;
    // when it is gone or does not come back, the text stays in the clipboard with words for the person.
    void v_okno(const std::string& tekst, unsigned long okno);

    std::string sposob() const;
    void zadat_sposob(const std::string& s);
    std::string posledniy() const;
    BuferOS* bufer() const { return bufer_.get(); }
    void zadat_uvedomit(ObratnyyTekst f);
    // The desktop's windows: a terminal in front gets the text typed, and a window can be brought back.
    void zadat_okna(std::shared_ptr<OknaOS> okna);
    OknaOS* okna() const { return okna_.get(); }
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
    std::shared_ptr<OknaOS> okna_;
};

struct ChastiLinux {
    std::string rezhim = "net";
    std::shared_ptr<SluhOS> sluh;
    std::shared_ptr<MikrofonOS> mikrofon;
    std::shared_ptr<BuferOS> bufer;
    std::shared_ptr<KlavishiOS> klavishi;
    std::shared_ptr<OknaOS> okna;
};

class LinuxSloy : public Sloy {
  public:
    LinuxSloy(ChastiLinux chasti, std::string hotkey = HOTKEY, std::string vstavka = "bufer",
              std::optional<std::filesystem::path> home = std::nullopt);
    ~LinuxSloy() override;

    void klavisha(std::function<void()> nazhata, std::function<void()> otpushchena) override;
    void zapis_start() override;
    std::string zapis_stop() override;
    void vstavit(const std::string& tekst) override;
    bool mozhno_vstavit_v() const override { return chasti_.okna != nullptr; }
    void vstavit_v(const std::string& tekst, Okno okno) override;
    std::optional<Okno> okno_v_fokuse() override;
    void zapis_otmena() override;
    void zadat_otmena(Obratnyy f) override;

    std::optional<std::string> hotkey() const override { return hotkey_; }
    std::optional<std::string> rezhim() const override { return rezhim_; }
    std::optional<std::string> podskazka() const override;
    KlavishaLogika* logika() override;
    ObratnyyTekst uvedomit() const override;
    void zadat_uvedomit(ObratnyyTekst f) override;
    void zadat_pri_kuske(ObratnyyBayty f) override;
    std::optional<std::string> vzyat_posledniy_obryv() override;
    std::optional<std::string> vstavlyat_nekuda() override;
    bool mozhno_avtozapusk() const override { return true; }
    bool avtozapusk(std::optional<bool> vkl) override;
    std::optional<int> bufer_pri_vyhode() override { return vstavka_->pri_vyhode(); }
    bool zadat_sposob(const std::string& sposob) override;
    std::optional<std::string> posledniy_sposob() const override { return vstavka_->posledniy(); }
    std::optional<bool> v_bufer(const std::string& tekst) override;

    bool zapis_idet() const override { return zapis_idet_; }
    // The running recording's bars and heard flag, measured from its chunks.
    std::optional<std::pair<std::vector<double>, bool>> uroven_zapisi() const override {
        return uroven_.seychas();
    }
    // Esc while a recording runs: the hold is forgotten unless the hotkey is still down, and the
    // recording is cancelled.
    void esc();
    // Start and stop clicks, played through the sound server when on.
    bool zvuki() const { return zvuki_; }
    bool mozhno_zvuki() const override { return true; }
    void zadat_zvuki(bool vkl) override { zvuki_ = vkl; }
    void zvuk(const std::string& wav, bool sinhronno);
    bool mozhno_proigrat() const override;
    void proigrat(bool start, bool dozhdatsya) override;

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
    Uroven uroven_;                          // the running recording's level
    std::atomic<bool> sluh_otkazal_{false};  // the key could not be grabbed
    std::atomic<bool> zvuki_{true};
    std::atomic<bool> klavisha_vnizu_{false};  // the hotkey itself is held (not a `toggle`)
    Obratnyy otmena_;
    std::shared_ptr<VstavkaLinux> vstavka_;
    std::shared_ptr<KlavishaLogika> logika_;
    Postavit rabochiy_;
    std::unique_ptr<Upravlenie> upravlenie_;
    std::atomic<bool> upravlenie_net_{false};  // the control socket could not start
};

// The layer for the session found in the environment; missing parts become none with a line on
// standard error.
std::unique_ptr<LinuxSloy> iz_okruzheniya(const std::string& hotkey = HOTKEY,
                                          const std::string& vstavka = "bufer",
                                          std::optional<std::filesystem::path> home = std::nullopt,
                                          const Sreda& env = sreda_processa);

// The Linux builder the core's layer choice is given: the layer of the session, with the settings'
// key, insertion method and client folder.
std::unique_ptr<Sloy> linux_sloy(const VyborSloya& v);

}  // namespace talvo
