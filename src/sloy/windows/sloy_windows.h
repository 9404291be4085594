// The Windows layer: the dictation key through a keyboard hook (toggle or hold; right Alt without the
// window's menu and with AltGr intact; Esc cancels), the microphone through the audio library with
// start and stop clicks that never end up in the recording, insertion through the clipboard and
// Ctrl+V or typed per character, into the window where the recording began, a warning instead of
// keys when the window in front runs as administrator, start at login, and a live change of key and
// mode. Every system service is one of the pieces handed in, so these rules run on any machine.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sloy/sloy.h"
#include "sloy/sloy_klavishi.h"
#include "sloy/sloy_vstavka.h"
#include "sloy/vybor.h"
#include "sloy/windows/sloy_windows_os.h"
#include "yadro/obshchee.h"
#include "yadro/po_poryadku.h"
#include "zvuk/zapis.h"

namespace talvo {

struct ChastiWindows {
    std::shared_ptr<SluhKlaviatury> sluh;
    std::shared_ptr<VvodKlaviatury> vvod;
    std::shared_ptr<BuferObmena> bufer;
    std::shared_ptr<PerednieOkna> okna;
    std::shared_ptr<PravaProcessov> prava;
    std::shared_ptr<ProigryvatelZvuka> proigryvatel;  // none: no clicks
    std::shared_ptr<Reestr> reestr;
    // Loads the audio library (once: the layer keeps what it gives); raises when it cannot.
    std::function<std::shared_ptr<Mikrofony>()> zagruzit_mikrofony;
    // Runs work on a new background thread of that name; raises when none can start.
    std::function<void(const std::string& imya, std::function<void()>)> v_fone;
    const Chasy* chasy = nullptr;  // the machine's when none
    // The running program, and whether it is a built one (not run from its sources).
    std::filesystem::path programma;
    bool sobrana = true;
    // Another insertion than the shared rules over the clipboard and keys, when given.
    std::function<void(const std::string&)> vstavka;
};

class WindowsSloy : public Sloy {
  public:
    static constexpr const char* HOTKEY = "right alt";
    static constexpr const char* REZHIM = PEREKLYUCHATEL;
    static constexpr double KLIK_ZHDAT_S = 0.1;   // longest wait for the start click, from its start
    static constexpr double KLIK_HVOST_S = 0.02;  // its echo: sound is written from this long after it
    static constexpr const char* RUN = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr const char* IMYA_ZAPUSKA = "Talvo";

    // A mode other than the two becomes REZHIM.
    WindowsSloy(ChastiWindows chasti, std::string hotkey = HOTKEY, std::string vstavka = "bufer",
                std::optional<std::string> rezhim = std::nullopt,
                std::optional<std::string> mikrofon = std::nullopt, bool zvuki = true);
    ~WindowsSloy() override;

    // Keys.
    void klavisha(std::function<void()> nazhata, std::function<void()> otpushchena) override;
    std::optional<std::string> hotkey() const override;
    std::optional<std::string> imya_klavishi() const override { return imya(); }
    std::optional<std::string> rezhim() const override;
    std::optional<std::string> podskazka() const override;
    KlavishaLogika* logika() override;
    void zadat_otmena(Obratnyy f) override;
    // The key's name for people in the current language.
    std::string imya() const;
    // Another key and/or mode at once; a key not in the table raises OshibkaOS and a mode other than
    // the two std::invalid_argument, and the old ones stay. A running recording is not touched.
    bool mozhno_perenaznachit() const override { return true; }
    void perenaznachit(const std::optional<std::string>& hotkey,
                       const std::optional<std::string>& rezhim) override;
    // Why the key cannot be chosen, or nothing.
    std::optional<std::string> klavisha_zanyata(const std::string& imya) override;

    // Recording.
    void zapis_start() override;
    std::string zapis_stop() override;
    void zapis_otmena() override;
    std::optional<std::string> vzyat_posledniy_obryv() override;
    void zadat_pri_kuske(ObratnyyBayty f) override;
    void zadat_pri_zvuke(Obratnyy f) override;
    void zadat_pri_starte(Obratnyy f);
    void zadat_pri_zapisi(Obratnyy f);
    bool zapis_idet() const override { return zapis_idet_; }
    // The level bars of the running recording and whether the microphone was heard.
    std::pair<std::vector<double>, bool> uroven() const { return uroven_.seychas(); }
    std::optional<std::pair<std::vector<double>, bool>> uroven_zapisi() const override { return uroven(); }
    // The input device from the next recording on; nothing is the system's default.
    void zadat_mikrofon(std::optional<std::string> imya);
    bool mozhno_vybrat_mikrofon() const override { return true; }
    void vybrat_mikrofon(const std::optional<std::string>& imya) override { zadat_mikrofon(imya); }
    std::optional<std::string> mikrofon() const;
    // One block of sound from the audio thread: what of it is kept and passed on.
    void kusok(const std::string& pcm, const std::optional<VremyaBloka>& vremya);

    // Clicks.
    bool zvuki() const { return zvuki_; }
    bool mozhno_zvuki() const override { return true; }
    void zadat_zvuki(bool vkl) override { zvuki_ = vkl; }
    bool mozhno_proigrat() const override { return chasti_.proigryvatel != nullptr; }
    void proigrat(bool start, bool dozhdatsya) override;
    // Plays a click (synchronously or on its own thread): ready once it has been played; not valid
    // when none plays.
    std::shared_future<void> zvuk(const std::string& wav, bool sinhronno);

    // Insertion.
    void vstavit(const std::string& tekst) override;
    bool mozhno_vstavit_v() const override { return chasti_.okna != nullptr; }
    void vstavit_v(const std::string& tekst, Okno okno) override;
    // The window where the running (or last) recording began.
    std::optional<Okno> okno_v_fokuse() override;
    std::optional<Okno> okno_zapisi() const;
    // Brings the window back to the front: nothing when it is there, else the words why not.
    std::optional<std::string> vernut_okno(Okno okno, double zhdat_s = 0.5);
    // Words when the window in front runs with more rights than the client, else nothing.
    std::optional<std::string> okno_admina();
    Vstavka* vstavka() { return vstavka_.get(); }
    bool zadat_sposob(const std::string& sposob) override;
    std::optional<std::string> posledniy_sposob() const override { return vstavka_->posledniy(); }
    std::optional<bool> v_bufer(const std::string& tekst) override;

    // Start at login.
    bool mozhno_avtozapusk() const override { return chasti_.reestr != nullptr; }
    bool avtozapusk(std::optional<bool> vkl) override;

    ObratnyyTekst uvedomit() const override;
    void zadat_uvedomit(ObratnyyTekst f) override;
    void zadat_zhurnal(ObratnyyTekst f) override;

  private:
    struct Zagruzka;
    void zapisat(const std::string& stroka) const;
    std::shared_ptr<KlavishaLogika> postroit_logiku();
    std::shared_ptr<Mikrofony> mikrofony();
    double seychas() const;
    // Every value that the core, the hook and the window replace while the layer runs is read and
    // stored whole under the layer's lock: a reader sees the old value or the new one.
    template <class T>
    void zadat(T& pole, T znachenie) {
        std::lock_guard<std::mutex> z(zamok_);
        pole = std::move(znachenie);
    }
    template <class T>
    T vzyat(const T& pole) const {
        std::lock_guard<std::mutex> z(zamok_);
        return pole;
    }

    ChastiWindows chasti_;
    const Chasy& chasy_;
    mutable std::mutex zamok_;
    std::string hotkey_;
    std::string rezhim_;
    std::optional<std::string> mikrofon_;
    std::atomic<bool> zvuki_;
    ObratnyyTekst uvedomit_;
    ObratnyyTekst zhurnal_;
    Obratnyy otmena_, pri_starte_, pri_zapisi_, pri_zvuke_;
    ObratnyyBayty pri_kuske_;
    std::shared_ptr<Vstavka> vstavka_;
    // Why an insertion into a given window may only use the clipboard.
    std::optional<std::string> tolko_bufer_;

    // The key: the ordered worker, the callbacks of app mode, the logic and the hook's decision.
    Postavit rabochiy_;
    std::function<void()> nazhata_, otpushchena_;
    std::shared_ptr<KlavishaLogika> logika_;
    std::mutex zamok_perehvata_;
    std::unique_ptr<Perehvat> perehvat_;

    // The recording.
    std::shared_ptr<Zagruzka> zagruzka_;
    std::atomic<bool> zapis_idet_{false};
    std::unique_ptr<PotokZvuka> potok_;
    std::optional<std::string> posledniy_obryv_;
    std::optional<Okno> okno_zapisi_;
    std::mutex zamok_kuskov_;
    std::vector<std::string> kuski_;
    std::atomic<double> pishem_s_{std::numeric_limits<double>::infinity()};
    std::atomic<double> zaderzhka_{0};
    Uroven uroven_;
};

// The layer with the system's own services; the builder the core's layer choice is given.
std::unique_ptr<Sloy> windows_sloy(const VyborSloya& v);

}  // namespace talvo
