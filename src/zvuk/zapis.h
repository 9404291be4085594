// The rules every desktop recording is judged by, without any platform: the level meter of the
// running audio, the too-short and silence rules, and the words about a microphone that did not open.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zvuk/wav.h"

namespace talvo {

inline constexpr int POLOS = 9;           // level bars
inline constexpr int KUSOK = RATE / 10;   // samples per level block (0.1 s)
inline constexpr double POROG_RMS = 40;   // RMS (of 32768) at which a block counts as heard
inline constexpr double KOROTKO_S = 0.3;  // both desktop layers drop shorter recordings

// The level meter: the running audio as a few bars, and whether the microphone was heard at all.
class Uroven {
  public:
    Uroven();
    void sbros();
    // Feeds PCM bytes; true exactly when this chunk made the microphone heard for the first time.
    bool dobavit(const std::string& dannye);
    std::pair<std::vector<double>, bool> seychas() const;
    // After a reset, more bars (all zero) for a wider meter.
    void zadat_polosy(size_t skolko);

  private:
    mutable std::mutex zamok_;
    std::vector<double> polosy_;
    bool slyshno_ = false;
    double summa_ = 0;
    int schet_ = 0;
};

// The WAV of one recording, or ZapisKorotkaya (too short) / MikrofonMolchit(tishina) (digital silence).
std::string zapis_v_wav(const std::string& pcm, double korotko_s, const std::string& tishina);

// Words for the person about a microphone that did not open; with a key name they end by asking to
// press it again.
std::string slova_mikrofona(const std::string& oshibka, const std::string& klavisha);
std::string slova_mikrofona(const std::exception& e, const std::string& klavisha);

}  // namespace talvo
