// The window's live microphone level: bars from a test stream that records nothing (what it captures
// only feeds a level meter and is thrown away), opened while the page keeps asking and closed soon
// after it stops; during a dictation the recording's own level instead. And the list of microphones
// a person may choose from.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sloy/sloy.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"
#include "zvuk/mikrofony.h"
#include "zvuk/zapis.h"

namespace talvo::okno {

inline constexpr double UROVEN_S = 2.0;  // seconds without a level request before the stream closes
inline constexpr int UROVEN_POLOS = 20;  // bars in every answer

// Loads the audio library; raises with the loader's reason.
using ZagruzitMikrofony = std::function<std::shared_ptr<Mikrofony>()>;

class Slushatel {
  public:
    // `zapis`: the layer's recording role (may be null: no layer). The library is loaded on the first
    // request, not here. `tik`: how often the watchdog looks at the time of the last request.
    Slushatel(ZagruzitMikrofony zagruzit, const ZapisSloya* zapis, Log zhurnal,
              const Chasy& chasy = nastoyashchie_chasy(), double tik = 0.5);
    ~Slushatel();
    Slushatel(const Slushatel&) = delete;
    Slushatel& operator=(const Slushatel&) = delete;

    // The level answer: {ok, polosy, slyshno, zapis} or {ok: false, oshibka}. `mikrofon`: the device
    // name, nothing for the system's default.
    Json uroven(const std::optional<std::string>& mikrofon);
    // Closes the test stream and ends the watchdog.
    void zakryt();
    // Whether a test stream is open.
    bool otkryt() const;

  private:
    void zapisat(const std::string& stroka) const;
    // Both under the lock.
    void otkryt_potok(const std::optional<std::string>& mikrofon);
    void zakryt_potok();
    void storozh(unsigned moye);

    ZagruzitMikrofony zagruzit_;
    const ZapisSloya* zapis_;
    Log zhurnal_;
    const Chasy& chasy_;
    double tik_;

    mutable std::mutex zamok_;
    std::condition_variable budilnik_;
    std::shared_ptr<Mikrofony> mikrofony_;
    std::unique_ptr<PotokZvuka> potok_;
    std::optional<std::string> mikrofon_;
    std::shared_ptr<Uroven> metr_;
    double posledniy_ = 0;
    bool storozh_idet_ = false;  // a watchdog of this generation is in its loop
    unsigned pokolenie_ = 0;     // moves on at each zakryt()
    std::thread storozh_;
};

// The microphones for the page, kept after the first success; a failure is journalled and answers an
// empty list, and the next request tries again.
class SpisokMikrofonov {
  public:
    SpisokMikrofonov(ZagruzitMikrofony zagruzit, Log zhurnal);
    std::vector<std::string> spisok();

  private:
    ZagruzitMikrofony zagruzit_;
    Log zhurnal_;
    std::mutex zamok_;
    std::optional<std::vector<std::string>> gotovo_;
};

// A loader that loads once and then hands out the same library; a failed load is tried again next time.
ZagruzitMikrofony zagruzhat_odin_raz(ZagruzitMikrofony zagruzit);

}  // namespace talvo::okno
