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

// A listener that can also take Esc for a while (X11: a grab held only while a recording runs), so
// that Esc cancels the recording and never reaches the window in front.
struct LovitEsc {
    virtual ~LovitEsc() = default;
    // Starts taking Esc; pri_esc is called on the listener's thread at each press. False when the
    // key could not be taken (another program holds it): Esc then goes to the window as before.
    virtual bool lovit_esc(std::function<void()> pri_esc) = 0;
    virtual void otpustit_esc() = 0;
};

// The desktop's windows (X11): which one has the focus, what it is, and bringing one back.
struct OknaOS {
    virtual ~OknaOS() = default;
    // The application window that has the focus (the one the window manager knows), or nothing.
    virtual std::optional<unsigned long> v_fokuse() = 0;
    // The window with the focus is a terminal, where Ctrl+V is no paste.
    virtual bool terminal_v_fokuse() = 0;
    // The window still exists.
    virtual bool est(unsigned long okno) = 0;
    // Asks for the window to get the focus and waits a bounded time: true when it has it now.
    virtual bool vernut(unsigned long okno) = 0;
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
