// A live-streaming client made of the real sessions and the stand: the token from the stand's door,
// a batch send to the stand's /v2/transcribe (standing in for the batch sender), and a feeder that plays a
// recording into the sessions at real-time pace, as the microphone would.
#pragma once

#include <chrono>
#include <thread>

#include "potok.h"
#include "stend_zapusk.h"

namespace talvo::test {

struct Zhivoy {
    ZapushchennyyStend& stend;
    ZapisannyyLog log;
    std::string token, tier;
    std::shared_ptr<Nastroyki> nastr = std::make_shared<Nastroyki>();
    const Chasy* chasy = nullptr;  // the sessions' clock (the real one when null)
    std::mutex zamok;
    std::vector<std::shared_ptr<Sessiya>> sessii;
    int batchey = 0;

    Potoki potoki{[this] { return std::optional<std::string>(stend.ws()); },
                  [this] { return token; },
                  [this] { return tier; },
                  [this] { return std::shared_ptr<const Nastroyki>(nastr); },
                  log.funkciya(),
                  [this](Sessiya::Adres a, Log l) {
                      auto s = std::make_shared<Sessiya>(std::move(a), std::move(l), Sessiya::Otkryt{}, chasy);
                      std::lock_guard<std::mutex> z(zamok);
                      sessii.push_back(s);
                      return s;
                  }};

    // The door counts calls per address, so tests fetch a token once and pass it in.
    Zhivoy(ZapushchennyyStend& s, std::pair<std::string, std::string> vhod) : stend(s) {
        std::tie(token, tier) = std::move(vhod);
    }
    ~Zhivoy() {
        std::lock_guard<std::mutex> z(zamok);
        for (auto& s : sessii) {
            s->otmena();
            s->zhdat_potoki(10);
        }
    }

    // One batch request with the WAV, as the batch sender makes it.
    std::string batch_odin(const std::string& wav) {
        ++batchey;
        const HttpOtvet o =
            http("POST", stend.base() + "/v2/transcribe?client=talvo-desktop&lang=en", wav, "audio/wav", token);
        if (o.status != 200) throw Vremennaya("HTTP " + std::to_string(o.status));
        return json_razobrat(o.telo).value("text", "");
    }

    Batch batch() {
        return {[this](long long, const std::string& wav) { return batch_odin(wav); }, [] {},
                [](const std::string& otkuda, const std::optional<std::string>& detail) {
                    return Vremennaya(otkuda + " stt_unavailable" + (detail ? ": " + *detail : ""), 600.0, detail);
                }};
    }

    // Key press, the recording played in 20 ms chunks at real-time pace, key release with the queue
    // append giving `seq`.
    void zapisat(const std::vector<std::int16_t>& pcm, long long seq) {
        potoki.nachat();
        constexpr std::size_t KUSOK = 320;  // samples: 20 ms
        const auto nachalo = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < pcm.size(); i += KUSOK) {
            std::this_thread::sleep_until(nachalo + std::chrono::milliseconds(20 * (i / KUSOK)));
            const std::size_t n = std::min(KUSOK, pcm.size() - i);
            potoki.kusok(std::string_view(reinterpret_cast<const char*>(pcm.data() + i), n * 2));
        }
        potoki.privyazat([seq] { return seq; });
    }
};

}  // namespace talvo::test
