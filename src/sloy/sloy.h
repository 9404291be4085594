// The layer: the one object through which the core reaches the operating system (hotkey,
// microphone, insertion into the window in front).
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

#include "yadro/obshchee.h"

namespace talvo {

// ---- Layer interface ----------------------------------------------------------------------------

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

}  // namespace talvo
