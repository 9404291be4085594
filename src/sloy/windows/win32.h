// The Windows system services behind the layer's pieces: each operation is one or a few Win32 calls
// and nothing else; what they mean and when to retry is decided by the layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sloy/windows/sloy_windows_os.h"

namespace talvo {

// The low-level keyboard hook on its own thread "huk-klaviatury", which pumps its messages (the
// system calls such a hook only while its thread does). Never removed while the client runs.
class HukKlaviatury : public SluhKlaviatury {
  public:
    static constexpr int ID_PROBY = 3354;  // the identifier of the hotkey probe
    void slushat(Reshenie reshenie) override;
    std::optional<std::string> derzhit_drugaya(int vk) override;
};

// SendInput: every event of one call in one go, so that no other input comes between them.
class VvodSendInput : public VvodKlaviatury {
  public:
    void nazhat(const std::vector<KlavishaSobytie>& klavishi) override;
    void napechatat(const std::string& tekst) override;
};

// The clipboard's Unicode text; opened without an owner window, retried while another program holds it.
class BuferWin32 : public BuferObmena {
  public:
    std::optional<std::string> prochitat() override;
    bool zapisat(const std::string& tekst) override;
    bool ochistit() override;
};

class OknaWin32 : public PerednieOkna {
  public:
    std::optional<Okno> speredi() override;
    bool zhivo(Okno okno) override;
    // The system refuses a background process the front unless its input is attached to the thread of
    // the window in front for the moment.
    void sdelat_perednim(Okno okno) override;
};

class PravaWin32 : public PravaProcessov {
  public:
    long long pid_speredi() override;
    long long svoy_pid() override;
    std::optional<bool> povyshen(long long pid) override;
};

// PlaySound from memory, synchronously, without the system's default sound when it fails.
class ZvukPlaySound : public ProigryvatelZvuka {
  public:
    void igrat(const std::string& wav) override;
};

}  // namespace talvo
