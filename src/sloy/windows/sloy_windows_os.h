// The pieces the Windows layer is built from: the keyboard (a hook that hears every key event, key
// injection, the probe whether another program holds a key), the clipboard, the windows in front and
// the rights of their processes, the sound player, the per-user settings store and the microphone.
// The system's own services implement them on Windows; tests pass their own on any machine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sloy/sloy_vstavka.h"
#include "yadro/obshchee.h"
#include "zvuk/mikrofony.h"

namespace talvo {

// Hears every key event of the desktop and decides for each: (down, virtual key, scan code,
// injected by a program) -> true lets it through to the windows, false swallows it.
struct SluhKlaviatury {
    using Reshenie = std::function<bool(bool vniz, int vk, int skan, bool vnedreno)>;
    virtual ~SluhKlaviatury() = default;
    // Starts hearing; raises OshibkaOS when it cannot. The decision lives as long as the process.
    virtual void slushat(Reshenie reshenie) = 0;
    // Words when another program holds the bare key as its global hotkey, else nothing. Modifier
    // keys cannot be probed.
    virtual std::optional<std::string> derzhit_drugaya(int vk) = 0;
};

// Presses keys as if the person did, all events of one call in one go.
struct VvodKlaviatury {
    virtual ~VvodKlaviatury() = default;
    // (virtual key, is release) events; raises OshibkaOS when the system took fewer than given.
    virtual void nazhat(const std::vector<KlavishaSobytie>& klavishi) = 0;
    // Types the text as Unicode key events (line breaks as Shift+Enter); raises as above.
    virtual void napechatat(const std::string& tekst) = 0;
};

// The clipboard's plain text. Failures are answers, never raised: insertion then types instead.
struct BuferObmena {
    virtual ~BuferObmena() = default;
    // The text, the empty text (nothing in it), or nothing (cannot be opened, or holds more than text).
    virtual std::optional<std::string> prochitat() = 0;
    virtual bool zapisat(const std::string& tekst) = 0;
    virtual bool ochistit() = 0;
};

// The windows of the desktop: which one is in front, and bringing one there.
struct PerednieOkna {
    virtual ~PerednieOkna() = default;
    virtual std::optional<Okno> speredi() = 0;
    virtual bool zhivo(Okno okno) = 0;
    // Asks for the window to come to the front; whether it did is seen by speredi().
    virtual void sdelat_perednim(Okno okno) = 0;
};

// Whose window is in front and whether that process runs with more rights than this one.
struct PravaProcessov {
    virtual ~PravaProcessov() = default;
    // The process of the window in front; 0 when there is none.
    virtual long long pid_speredi() = 0;
    virtual long long svoy_pid() = 0;
    // Whether the process runs elevated; nothing when it cannot be told (its token may not be read).
    virtual std::optional<bool> povyshen(long long pid) = 0;
};

// Plays a WAV from memory and returns when it has ended; raises when it could not.
struct ProigryvatelZvuka {
    virtual ~ProigryvatelZvuka() = default;
    virtual void igrat(const std::string& wav) = 0;
};

// The current user's settings store (the system's registry on Windows): text values under a key
// path; a failing change raises.
struct Reestr {
    virtual ~Reestr() = default;
    virtual std::optional<std::string> prochitat(const std::string& klyuch, const std::string& imya) = 0;
    virtual void zapisat(const std::string& klyuch, const std::string& imya,
                         const std::string& znachenie) = 0;
    // A missing value is no error.
    virtual void udalit(const std::string& klyuch, const std::string& imya) = 0;
};

// The store of the OS tier (the current user's registry; none where the system has no registry).
struct ReestrOS : Reestr {
    std::optional<std::string> prochitat(const std::string& klyuch, const std::string& imya) override;
    void zapisat(const std::string& klyuch, const std::string& imya, const std::string& znachenie) override;
    void udalit(const std::string& klyuch, const std::string& imya) override;
};

// Opens a shared resource that another program may hold for a moment: up to `popytok` attempts,
// `pauza_s` apart on the clock; whether one succeeded.
bool otkryt_s_popytkami(const std::function<bool()>& otkryt, const Chasy& chasy, int popytok = 10,
                        double pauza_s = 0.05);

}  // namespace talvo
