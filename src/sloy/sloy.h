// The layer: the one object through which the core reaches the operating system (hotkey,
// microphone, insertion into the window in front), and the platform-free recording rules that both
// desktop layers share: the WAV form, the level meter, the too-short and silence rules, the clicks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "yadro/nastroyki.h"
#include "yadro/obshchee.h"

namespace talvo {

// ---- Recording ----------------------------------------------------------------------------------

inline constexpr int RATE = 16000;            // samples per second of every recording
inline constexpr int POLOS = 9;               // level bars
inline constexpr int KUSOK = RATE / 10;       // samples per level block (0.1 s)
inline constexpr double POROG_RMS = 40;       // RMS (of 32768) at which a block counts as heard
inline constexpr double KOROTKO_S = 0.3;      // both desktop layers drop shorter recordings

// PCM16 little-endian mono to the canonical 44-byte WAV.
std::string pcm_v_wav(const std::string& pcm, int rate = RATE);

// A WAV file read back: its form and its sample bytes.
struct Wav {
    int kanaly = 0;
    int rate = 0;
    int bity = 0;
    std::string dannye;  // the "data" chunk
    long long otschetov() const;  // samples per channel
};
// Reads a RIFF/WAVE PCM file; a malformed one raises PlohoyWav with a readable reason.
struct PlohoyWav : std::runtime_error {
    using std::runtime_error::runtime_error;
};
Wav prochitat_wav(const std::string& bayty);

// The level meter: the running audio as a few bars, and whether the microphone was heard at all.
class Uroven {
public:
    Uroven();
    void sbros();
    // Feeds PCM bytes; true exactly when this chunk made the microphone heard for the first time.
    bool dobavit(const std::string& dannye);
    std::pair<std::vector<double>, bool> seychas() const;
    // After a reset, more bars (all zero) for a wider meter.
    void zadat_polosy(size_t skolko);

private:
    mutable std::mutex zamok_;
    std::vector<double> polosy_;
    bool slyshno_ = false;
    double summa_ = 0;
    int schet_ = 0;
};

// The WAV of one recording, or ZapisKorotkaya (too short) / MikrofonMolchit(tishina) (digital silence).
std::string zapis_v_wav(const std::string& pcm, double korotko_s, const std::string& tishina);

// A short click of the given tones, one after another, each fading in and out.
std::string ton(const std::vector<double>& chastoty, double dlit_s = 0.05, double gromk = 0.22, int rate = 22050);
const std::string& ZVUK_START();  // rising 660 → 880 Hz
const std::string& ZVUK_STOP();   // falling 880 → 660 Hz

// Words for the person about a microphone that did not open; with a key name they end by asking to
// press it again.
std::string slova_mikrofona(const std::string& oshibka, const std::string& klavisha);
std::string slova_mikrofona(const std::exception& e, const std::string& klavisha);

// ---- Layer interface ----------------------------------------------------------------------------

using Okno = std::uintptr_t;  // a window handle
class KlavishaLogika;

// A layer that cannot do something raises this (the stub has no microphone).
struct NeRealizovano : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The four operations every layer has.
class Sloy {
public:
    virtual ~Sloy() = default;
    // Installs the hotkey; the callbacks run on the layer's ordered worker thread.
    virtual void klavisha(std::function<void()> nazhata, std::function<void()> otpushchena) = 0;
    virtual void zapis_start() = 0;
    // The recording as WAV; raises ZapisKorotkaya, MikrofonMolchit or an error with words.
    virtual std::string zapis_stop() = 0;
    // Inserts into the window in front; PosleVstavki when delivered but something after it failed.
    virtual void vstavit(const std::string& tekst) = 0;
};

// Optional abilities: the core asks the layer whether it offers one, never which platform it is.
template <class Umenie>
Umenie* umeet(Sloy& sloy) {
    return dynamic_cast<Umenie*>(&sloy);
}

using Obratnyy = std::function<void()>;
using ObratnyyTekst = std::function<void(const std::string&)>;
using ObratnyyBayty = std::function<void(const std::string&)>;

struct HotkeySloya { virtual ~HotkeySloya() = default; virtual std::string hotkey() const = 0; };
struct ImyaKlavishiSloya { virtual ~ImyaKlavishiSloya() = default; virtual std::string imya() const = 0; };
// "pereklyuchatel" or "derzhat" (the Linux layer keeps its desktop kind here).
struct RezhimSloya { virtual ~RezhimSloya() = default; virtual std::string rezhim() const = 0; };
struct PodskazkaSloya { virtual ~PodskazkaSloya() = default; virtual std::string podskazka() const = 0; };
struct LogikaSloya { virtual ~LogikaSloya() = default; virtual KlavishaLogika* logika() = 0; };
struct ZapisIdet { virtual ~ZapisIdet() = default; virtual bool zapis_idet() const = 0; };
struct UrovenSloya {
    virtual ~UrovenSloya() = default;
    virtual std::pair<std::vector<double>, bool> uroven() const = 0;
};
// Callbacks the core stores once, before klavisha(); a layer keeps each as one whole value.
struct ZhurnalSloya { virtual ~ZhurnalSloya() = default; virtual void zadat_zhurnal(ObratnyyTekst f) = 0; };
struct UvedomitSloya {
    virtual ~UvedomitSloya() = default;
    virtual ObratnyyTekst uvedomit() const = 0;
    virtual void zadat_uvedomit(ObratnyyTekst f) = 0;
};
struct PriKuske { virtual ~PriKuske() = default; virtual void zadat_pri_kuske(ObratnyyBayty f) = 0; };
struct PriStarte { virtual ~PriStarte() = default; virtual void zadat_pri_starte(Obratnyy f) = 0; };
struct PriZapisi { virtual ~PriZapisi() = default; virtual void zadat_pri_zapisi(Obratnyy f) = 0; };
struct PriZvuke { virtual ~PriZvuke() = default; virtual void zadat_pri_zvuke(Obratnyy f) = 0; };
struct OtmenaSloya { virtual ~OtmenaSloya() = default; virtual void zadat_otmena(Obratnyy f) = 0; };
struct ZapisOtmena { virtual ~ZapisOtmena() = default; virtual void zapis_otmena() = 0; };
// Words about a microphone break in the last recording; read and cleared after zapis_stop.
struct PosledniyObryv {
    virtual ~PosledniyObryv() = default;
    virtual std::optional<std::string> vzyat_posledniy_obryv() = 0;
};
struct OknoZapisi { virtual ~OknoZapisi() = default; virtual std::optional<Okno> okno_zapisi() const = 0; };
// Queue number → the window its recording began in; kept by app mode.
struct OknaSloya {
    virtual ~OknaSloya() = default;
    virtual void zadat_okna(std::shared_ptr<std::map<long long, Okno>> okna) = 0;
};
struct VstavitV { virtual ~VstavitV() = default; virtual void vstavit_v(const std::string& tekst, Okno okno) = 0; };
// Why an insertion now would go astray, or nothing.
struct VstavlyatNekuda {
    virtual ~VstavlyatNekuda() = default;
    virtual std::optional<std::string> vstavlyat_nekuda() = 0;
};
// At quit: the person's clipboard that the layer holds goes to a holder process, so that it
// outlives the client; the holder's process id, or nothing when the layer holds none.
struct BuferPriVyhode { virtual ~BuferPriVyhode() = default; virtual std::optional<int> bufer_pri_vyhode() = 0; };
// Start at login: no argument asks; answers whether it is on.
struct Avtozapusk { virtual ~Avtozapusk() = default; virtual bool avtozapusk(std::optional<bool> vkl) = 0; };
struct Perenaznachit {
    virtual ~Perenaznachit() = default;
    virtual void perenaznachit(std::optional<std::string> hotkey, std::optional<std::string> rezhim) = 0;
};
struct KlavishaZanyata {
    virtual ~KlavishaZanyata() = default;
    virtual std::optional<std::string> klavisha_zanyata(const std::string& imya) = 0;
};
struct ZvukiSloya {
    virtual ~ZvukiSloya() = default;
    virtual bool zvuki() const = 0;
    virtual void zadat_zvuki(bool vkl) = 0;
    virtual void zvuk(const std::string& wav, bool sinhronno) = 0;
};
struct MikrofonSloya {
    virtual ~MikrofonSloya() = default;
    virtual std::optional<std::string> mikrofon() const = 0;
    virtual void zadat_mikrofon(std::optional<std::string> imya) = 0;
};

// ---- Ordered worker -----------------------------------------------------------------------------

// Starts one background thread named `imya` that runs posted callables one at a time, in order; a
// callable that raises is reported as one line "{imya}: {kind}: {text}" (standard error by default)
// and the worker goes on. Posting never waits. The thread ends once every copy of the returned
// operation is gone and the posted work is done.
using Postavit = std::function<void(std::function<void()>)>;
Postavit potok_po_poryadku(const std::string& imya, Log oshibki = {});

// ---- File stub ----------------------------------------------------------------------------------

// The layer of developer runs that feed WAV files: no key, no microphone; insertions are kept in a
// list and, with a --fail path, appended to that file as one JSON line each.
class Zaglushka : public Sloy {
public:
    explicit Zaglushka(std::optional<std::filesystem::path> fail = std::nullopt,
                       const Chasy& chasy = nastoyashchie_chasy());
    void klavisha(std::function<void()>, std::function<void()>) override {}
    void zapis_start() override;
    std::string zapis_stop() override;
    void vstavit(const std::string& tekst) override;
    std::vector<std::string> vstavki() const;

private:
    std::optional<std::filesystem::path> fail_;
    const Chasy& chasy_;
    mutable std::mutex zamok_;
    std::vector<std::string> vstavki_;
};

// ---- Choice of layer ----------------------------------------------------------------------------

// What the settings ask of the layer.
struct VyborSloya {
    enum class Vid { Windows, Linux, Zaglushka } vid = Vid::Zaglushka;
    std::string hotkey;                  // Windows "right alt", Linux "f9" when the setting is empty
    std::string vstavka;                 // "bufer" when empty
    std::optional<std::string> rezhim;   // Windows: nothing when empty (the layer's default)
    std::optional<std::string> mikrofon; // Windows: nothing when empty (the system default)
    bool zvuki = true;                   // Windows: clicks on unless the setting is literally false
    std::optional<std::filesystem::path> fail;
    std::filesystem::path home;
};

// Windows builds the Windows layer for every command; Linux builds its desktop layer only for `app`
// without --fail; anything else gets the file stub, so a Linux `run --wav` never types into other
// people's windows. `platform` is "windows", "linux" or another system's name.
VyborSloya vybrat_sloy(const Nastroyki& nastr, const std::string& platform,
                       const std::optional<std::filesystem::path>& fail, bool zhivoy,
                       const std::filesystem::path& home);

// The desktop layers are built by their own modules; the assembly hands their constructors in.
struct StroiteliSloya {
    std::function<std::unique_ptr<Sloy>(const VyborSloya&)> dlya_windows;
    std::function<std::unique_ptr<Sloy>(const VyborSloya&)> dlya_linux;
};
std::unique_ptr<Sloy> sloy_iz_nastroek(const Nastroyki& nastr, const std::string& platform,
                                       const std::optional<std::filesystem::path>& fail, bool zhivoy,
                                       const std::filesystem::path& home, const StroiteliSloya& stroiteli = {});
std::unique_ptr<Sloy> sloy_dlya_os(const std::optional<std::filesystem::path>& fail,
                                   const StroiteliSloya& stroiteli = {});

}  // namespace talvo
