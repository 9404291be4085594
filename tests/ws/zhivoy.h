// A live-streaming client made of the real sessions, the real batch sender and the stand: the token from
// the stand's door (stored as the login's access token, so no test calls the door twice), and a feeder
// that plays a recording into the sessions at real-time pace, as the microphone would.
#pragma once

#include <chrono>
#include <thread>

#include "set/otpravka.h"
#include "set/potok.h"
#include "stend_zapusk.h"
#include "vhod/vhod.h"
#include "yadro/json_formy.h"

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
                      auto s =
                          std::make_shared<Sessiya>(std::move(a), std::move(l), Sessiya::Otkryt{}, chasy);
                      std::lock_guard<std::mutex> z(zamok);
                      sessii.push_back(s);
                      return s;
                  }};

    VremennayaPapka papka_vhoda;
    std::unique_ptr<Vhod> vhod;
    std::unique_ptr<Otpravka> otpravka;

    // The door counts calls per address, so tests fetch a token once and pass it in.
    Zhivoy(ZapushchennyyStend& s, std::pair<std::string, std::string> para) : stend(s) {
        std::tie(token, tier) = std::move(para);
        Json zapis = Json::object();
        zapis["device_id"] = "talvo-desktop-test";
        zapis["access_token"] = token;
        zapis["access_exp"] = nastoyashchie_chasy().seychas() + 3000;
        zapis["tier"] = tier;
        zapisat_atomarno(papka_vhoda.put() / FILE_VHODA, json_s_otstupom(zapis));
        vhod = std::make_unique<Vhod>(
            papka_vhoda.put(),
            [](const std::optional<std::string>&) -> Para { throw VhodOtkaz("тест: дверь не зовём"); },
            "linux", IMYA_USTROYSTVA, stend.base());
        otpravka = std::make_unique<Otpravka>(
            *vhod, [this] { return stend.base(); }, Zagruzka{}, log.funkciya(), nastr);
    }
    ~Zhivoy() {
        std::lock_guard<std::mutex> z(zamok);
        for (auto& s : sessii) {
            s->otmena();
            s->zhdat_potoki(10);
        }
    }

    // One send by the real batch sender.
    std::string batch_odin(const std::string& wav, long long seq = 0) {
        ++batchey;
        return (*otpravka)(seq, wav);
    }

    Batch batch() {
        return {[this](long long seq, const std::string& wav) { return batch_odin(wav, seq); },
                [] { zadat_posledniy_limit(std::nullopt); }, nedostupen};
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
