/*
 * Gives the rest of the program the process environment, one real clock behind the Chasy
 * interface, and short number text.
 */
#include "obshchee.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace talvo {

std::optional<std::string> sreda_processa(const std::string& imya) {
    const char* v = std::getenv(imya.c_str());
    // An unset variable gives none, while one set to nothing still gives an empty string.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

namespace {
struct NastoyashchieChasy final : Chasy {
    double seychas() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    double monotonno() const override {
        using namespace std::chrono;
        // Never set back, unlike the time of day above, so it suits measuring intervals.
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    void spat(double sekundy) const override {
        if (sekundy > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sekundy));
    }
};
}  // namespace

const Chasy& nastoyashchie_chasy() {
    static const NastoyashchieChasy chasy;
    return chasy;
}

std::string chislo_kratko(double x) {
    char bufer[64];
    // Six significant digits without trailing zeros: 2.0 gives "2" and 1234567 gives
    // "1.23457e+06".
    std::snprintf(bufer, sizeof bufer, "%.6g", x);
    return bufer;
}

}  // namespace talvo
