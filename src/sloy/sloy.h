// The layer: the one object through which the core reaches the operating system (hotkey,
// microphone, insertion into the window in front). It plays a few roles: recording, keys, insertion
// and start at login. What a layer may or may not offer is asked of it through explicit questions
// (`mozhno_...`) or answers of "nothing"; the core never asks which platform it is.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "yadro/obshchee.h"

namespace talvo {

class KlavishaLogika;

// A layer that cannot do something raises this (the stub has no microphone).
struct NeRealizovano : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Obratnyy = std::function<void()>;
using ObratnyyTekst = std::function<void(const std::string&)>;
using ObratnyyBayty = std::function<void(const std::string&)>;

// Hooks (zadat_...) are set by the core before klavisha(); a layer keeps each as one whole value,
// replaced under its lock, so that a reader sees the old or the new one, never half.

// Recording: the microphone.
class ZapisSloya {
  public:
    virtual ~ZapisSloya() = default;
    virtual void zapis_start() = 0;
    // The recording as WAV; raises ZapisKorotkaya, MikrofonMolchit or an error with words.
    virtual std::string zapis_stop() = 0;
    // Drops the recording in progress (Esc); a layer without one has nothing to drop.
    virtual void zapis_otmena() {}
    // Words about a microphone break in the last recording; read and cleared after zapis_stop.
    virtual std::optional<std::string> vzyat_posledniy_obryv() { return std::nullopt; }
    // Every chunk of PCM while a recording runs.
    virtual void zadat_pri_kuske(ObratnyyBayty) {}
    // The microphone was heard in this recording.
    virtual void zadat_pri_zvuke(Obratnyy) {}
    // Whether the person may choose the input device, and the choice from the next recording on
    // (nothing: the system's default).
    virtual bool mozhno_vybrat_mikrofon() const { return false; }
    virtual void vybrat_mikrofon(const std::optional<std::string>&) {}
    // Whether a recording runs now.
    virtual bool zapis_idet() const { return false; }
    // The running recording's level bars (oldest first) and whether the microphone was heard in it;
    // nothing from a layer that does not measure its recording.
    virtual std::optional<std::pair<std::vector<double>, bool>> uroven_zapisi() const { return std::nullopt; }
};

// Keys: the dictation key.
class KlavishiSloya {
  public:
    virtual ~KlavishiSloya() = default;
    // Installs the hotkey; the callbacks run on the layer's ordered worker thread.
    virtual void klavisha(std::function<void()> nazhata, std::function<void()> otpushchena) = 0;
    // What the layer says of its key; nothing when it does not say (the settings speak instead).
    virtual std::optional<std::string> hotkey() const { return std::nullopt; }
    virtual std::optional<std::string> imya_klavishi() const { return std::nullopt; }
    // "pereklyuchatel" or "derzhat" (the Linux layer keeps its desktop kind here).
    virtual std::optional<std::string> rezhim() const { return std::nullopt; }
    // How to dictate, in the current language.
    virtual std::optional<std::string> podskazka() const { return std::nullopt; }
    // The logic that turns key events into pressed and released; null when there is none (yet).
    virtual KlavishaLogika* logika() { return nullptr; }
    // Esc while a recording runs.
    virtual void zadat_otmena(Obratnyy) {}
    // Whether key and mode can change while the client runs; otherwise they change at the next start.
    virtual bool mozhno_perenaznachit() const { return false; }
    // Another key and/or mode at once; raises when the key or the mode is not taken, and the old ones
    // stay. A layer that cannot raises NeRealizovano.
    virtual void perenaznachit(const std::optional<std::string>& hotkey,
                               const std::optional<std::string>& rezhim);
    // Why the key cannot be chosen (a service key, an unknown one, one another program holds), or
    // nothing; a layer that cannot tell says nothing.
    virtual std::optional<std::string> klavisha_zanyata(const std::string&) { return std::nullopt; }
};

// Insertion: the text into the window in front, or into a given window.
class VstavkaSloya {
  public:
    virtual ~VstavkaSloya() = default;
    // Inserts into the window in front; PosleVstavki when delivered but something after it failed.
    virtual void vstavit(const std::string& tekst) = 0;
    // Whether a text can go into a given window rather than the one in front.
    virtual bool mozhno_vstavit_v() const { return false; }
    virtual void vstavit_v(const std::string& tekst, Okno okno);
    // The window that has the focus now, for an insertion into it later; nothing when the layer
    // cannot tell or cannot insert into a given window.
    virtual std::optional<Okno> okno_v_fokuse() { return std::nullopt; }
    // Why an insertion now would go astray, or nothing.
    virtual std::optional<std::string> vstavlyat_nekuda() { return std::nullopt; }
    // At quit: the person's clipboard that the layer holds goes to a holder process, so that it
    // outlives the client; the holder's process id, or nothing when the layer holds none.
    virtual std::optional<int> bufer_pri_vyhode() { return std::nullopt; }
    // The inserter's way ("bufer" or "posimvolno") from the next insertion on; false when the layer has
    // no inserter whose way can change.
    virtual bool zadat_sposob(const std::string&) { return false; }
    // How the last insertion went ("bufer", "tolko_bufer", "posimvolno"); nothing without an inserter.
    virtual std::optional<std::string> posledniy_sposob() const { return std::nullopt; }
    // Puts the text into the clipboard: whether it holds it now; nothing when there is no clipboard.
    virtual std::optional<bool> v_bufer(const std::string&) { return std::nullopt; }
};

// The start and stop sounds of a recording.
class ZvukiSloya {
  public:
    virtual ~ZvukiSloya() = default;
    // Whether the sounds can be switched, and the switch.
    virtual bool mozhno_zvuki() const { return false; }
    virtual void zadat_zvuki(bool) {}
    // Whether the layer can play them, and playing one (true: the start sound, false: the stop sound),
    // waiting for its end or not; silent while the sounds are switched off.
    virtual bool mozhno_proigrat() const { return false; }
    virtual void proigrat(bool /*start*/, bool /*dozhdatsya*/) {}
};

// Start at login.
class AvtozapuskSloya {
  public:
    virtual ~AvtozapuskSloya() = default;
    virtual bool mozhno_avtozapusk() const { return false; }
    // On (true), off (false) or only asked (nothing); answers whether it is on now.
    virtual bool avtozapusk(std::optional<bool> vkl);
};

// Not a run from a build tree (a program run from its sources): may start at login. A packaged build
// always counts as installed.
bool ustanovlen(const std::filesystem::path& exe);
// The program that start at login names: a packaged build's installed program (the running file may be
// gone, replaced by an upgrade of the package, while this process still runs); otherwise `exe`.
std::filesystem::path programma_avtozapuska(const std::filesystem::path& exe);

// The layer: every role, and its words for the person and its journal.
class Sloy : public ZapisSloya,
             public KlavishiSloya,
             public VstavkaSloya,
             public AvtozapuskSloya,
             public ZvukiSloya {
  public:
    // How the layer tells the person something (nothing: it does not); the core wraps it once.
    virtual ObratnyyTekst uvedomit() const { return {}; }
    virtual void zadat_uvedomit(ObratnyyTekst) {}
    virtual void zadat_zhurnal(ObratnyyTekst) {}
};

}  // namespace talvo
