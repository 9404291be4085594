// Microphone capture and clicks through the PulseAudio simple API (also PipeWire's PulseAudio server),
// loaded at run time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sloy/linux/sloy_linux_os.h"
#include "zvuk/wav.h"

namespace talvo {

// The words for a PulseAudio error code at start.
std::string slova_pulse(int kod, const std::string& tehnika);

struct PulsePotok;

class PulseZapis : public MikrofonOS, public ZvukOS {
  public:
    static constexpr size_t KUSOK = RATE * 2 / 20;  // 1600 bytes, 50 ms
    // What one read asks of the server: a stop waits at most this long for the read in progress.
    static constexpr size_t DOLYA = KUSOK / 5;  // 320 bytes, 10 ms

    PulseZapis();  // fails when libpulse-simple cannot be loaded
    ~PulseZapis() override;
    PulseZapis(const PulseZapis&) = delete;
    PulseZapis& operator=(const PulseZapis&) = delete;

    void start() override;
    std::string stop() override;
    std::optional<std::string> obryv() const override;
    void zadat_pri_kuske(std::function<void(const std::string&)> f) override;

    // Plays a WAV click through the sound server, waiting for it when asked (own short stream).
    void zvuk(const std::string& wav, bool sinhronno) override;

    struct Biblioteka;

  private:
    static void chitat(std::shared_ptr<PulsePotok> p);

    const Biblioteka& b_;
    mutable std::mutex zamok_;
    std::shared_ptr<PulsePotok> potok_;
    std::optional<std::string> posledniy_obryv_;
    std::function<void(const std::string&)> pri_kuske_;
};

}  // namespace talvo
