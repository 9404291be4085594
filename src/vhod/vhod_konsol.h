// Who asks for e-mail and password (the environment pair, the desktop dialog, the console, or nobody),
// the first login at start and the login keeper that retries a login that found no connection.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "vhod/vhod.h"
#include "vhod/vhod_brauzer.h"
#include "yadro/obshchee.h"
#include "yadro/oshibki.h"

namespace talvo {

inline constexpr std::array<double, 5> PAUZY_VHODA = {5.0, 10.0, 20.0, 30.0, 60.0};

// TALVO_DESKTOP_EMAIL and TALVO_DESKTOP_PASSWORD when both are non-empty.
std::optional<Para> para_iz_sredy(const Sreda& sreda);
// A Linux desktop: the platform is Linux and DISPLAY or WAYLAND_DISPLAY is non-empty.
bool linux_stol(const std::string& platform, const Sreda& sreda);
// A Linux desktop whose standard input is absent or not a terminal.
bool okno_linux(const std::string& platform, const Sreda& sreda, bool vvod_terminal);

// The console question: the reason, "Почта: ", then "Пароль: " without echo. Console journal lines
// are held back meanwhile. End of input is KonecVvoda.
Para vopros_v_konsoli(const std::optional<std::string>& prichina);
// The same on given streams (tests drive it through a pseudo-terminal or a pipe).
Para vopros_v_konsoli(const std::optional<std::string>& prichina, std::FILE* vvod, std::FILE* vyvod);

// The environment pair; else the desktop dialog (Windows, or a Linux desktop without a terminal)
// when one is given; else the console question.
SprositParol sprosit_parol(const std::string& platform, Sreda sreda = sreda_processa, SprositParol okno = {},
                           SprositParol konsol = {});
// The environment pair, else the refusal that sends the person to the browser login.
SprositParol sprosit_bez_konsoli(Sreda sreda = sreda_processa);

// The first login: nothing on success, else the failure (also set as the login trouble and journaled).
std::exception_ptr voyti(Vhod& vhod, const BedaVhoda& beda, bool srazu_snova, const Log& zhurnal);

// A stop signal with waits that end early when it is set.
class Stop {
  public:
    void postavit();
    bool ustanovlen() const;
    bool zhdat(double sekundy);  // true when stopped

  private:
    mutable std::mutex zamok_;
    std::condition_variable signal_;
    bool stop_ = false;
};

// The login keeper's body (thread "vhod"): retries after PAUZY_VHODA until success or refusal.
// `zhdat` waits a pause and says whether the stop came; by default the stop signal's wait.
void derzhat_vhod(Vhod& vhod, const BedaVhoda& beda, Stop& stop, const Log& zhurnal,
                  const std::function<bool(double)>& zhdat = {});

}  // namespace talvo
