// The low-level pieces the Linux layer is built from: key listener, clipboard, key presser and
// microphone. X11, Wayland tools and PulseAudio implement them; tests pass their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "sloy/sloy_vstavka.h"

namespace talvo {

// Hears the hotkey and passes "down" and "up".
struct SluhOS {
    virtual ~SluhOS() = default;
    virtual void slushat(const std::string& hotkey, std::function<void(const std::string&)> sobytie) = 0;
};

// A clipboard the insertion can read, set and clear, and that can tell when the paste was taken.
struct BuferOS {
    virtual ~BuferOS() = default;
    // "" (empty), a text, a snapshot, or nothing (cannot be taken: type instead).
    virtual std::optional<Soderzhimoe> get(double timeout = 1.0) = 0;
    virtual bool set(const Soderzhimoe& s) = 0;
    virtual bool clear() = 0;
    virtual bool zhdat_zabora(double s) = 0;
};

// A clipboard that can outlive the client (X11: the holder process).
struct OtdatBufer {
    virtual ~OtdatBufer() = default;
    virtual std::optional<int> otdat() = 0;
};

struct KlavishiOS {
    virtual ~KlavishiOS() = default;
    virtual void ctrl_v() = 0;
    virtual void napechatat(const std::string& tekst) = 0;
};

// A key presser that can tell whether another client holds the keyboard (X11).
struct ProverkaKlaviatury {
    virtual ~ProverkaKlaviatury() = default;
    virtual bool klaviatura_zanyata() = 0;
};

// The microphone: 16-bit, 16 kHz, mono PCM in 50 ms chunks.
struct MikrofonOS {
    virtual ~MikrofonOS() = default;
    virtual void start() = 0;
    virtual std::string stop() = 0;
    // Why the source broke off during the last recording, or nothing.
    virtual std::optional<std::string> obryv() const = 0;
    virtual void zadat_pri_kuske(std::function<void(const std::string&)> f) = 0;
};

// Plays a WAV click.
struct ZvukOS {
    virtual ~ZvukOS() = default;
    virtual void zvuk(const std::string& wav, bool sinhronno) = 0;
};

}  // namespace talvo
