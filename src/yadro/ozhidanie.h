// Sleeping by a clock: until something wakes the sleeper or a moment of that clock comes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "yadro/obshchee.h"

namespace talvo {

// A clock that puts a thread to sleep in its own way: a test clock wakes its sleepers when it is
// moved on, never by real time.
struct ChasySOzhidaniem : Chasy {
    // Waits on `cv`, whose lock `z` holds, until `gotovo()` is true or `sekundy` of this clock have
    // passed; with no seconds, only `gotovo()` ends the wait.
    virtual void zhdat(std::condition_variable& cv, std::unique_lock<std::mutex>& z,
                       std::optional<double> sekundy, const std::function<bool()>& gotovo) const = 0;
};

// Sleeps by the clock: one that waits in its own way does so; any other by the steady clock, which a
// wall clock set back or forward neither stretches nor cuts.
inline void zhdat(const Chasy& chasy, std::condition_variable& cv, std::unique_lock<std::mutex>& z,
                  std::optional<double> sekundy, const std::function<bool()>& gotovo) {
    if (const auto* svoi = dynamic_cast<const ChasySOzhidaniem*>(&chasy)) {
        svoi->zhdat(cv, z, sekundy, gotovo);
        return;
    }
    if (!sekundy) {
        cv.wait(z, gotovo);
        return;
    }
    using namespace std::chrono;
    cv.wait_until(z,
                  steady_clock::now() +
                      duration_cast<steady_clock::duration>(duration<double>(std::max(0.0, *sekundy))),
                  gotovo);
}

}  // namespace talvo
