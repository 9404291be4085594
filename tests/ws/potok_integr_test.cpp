// Live sessions against the stand's gateway: a premium recording gets its text from final without a
// batch request; every other case sends the recording by batch exactly once, except stt_unavailable
// (no batch, the long pause) and no speech (the empty text).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "zhivoy.h"

namespace talvo {
namespace {

using test::Zhivoy;

class Zhivye : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stend_ = new test::ZapushchennyyStend({"--stt", "tekst:the lazy dog", "--polzovatel",
                                               "test@example.com:test:premium:600", "--polzovatel",
                                               "free@example.com:free:free:0"});
        premium_ = new std::pair<std::string, std::string>(stend_->token("test@example.com", "test"));
        free_ = new std::pair<std::string, std::string>(stend_->token("free@example.com", "free"));
    }
    static void TearDownTestSuite() {
        delete premium_;
        delete free_;
        delete stend_;
        stend_ = nullptr;
    }
    void SetUp() override { stend_->sbros(); }
    static test::ZapushchennyyStend* stend_;
    static std::pair<std::string, std::string>*premium_, *free_;
};
test::ZapushchennyyStend* Zhivye::stend_ = nullptr;
std::pair<std::string, std::string>* Zhivye::premium_ = nullptr;
std::pair<std::string, std::string>* Zhivye::free_ = nullptr;

TEST_F(Zhivye, PremiumTekstIzFinalaBezBatcha) {
    Zhivoy z(*stend_, *premium_);
    z.zapisat(test::ton(1.0), 1);
    SPotokom otpravit(z.potoki, z.batch(), z.log.funkciya());
    EXPECT_EQ(otpravit(1, test::wav_iz(test::ton(1.0))), "the lazy dog");
    EXPECT_EQ(z.batchey, 0);
    EXPECT_EQ(stend_->skolko("/v2/transcribe"), 0);
    EXPECT_EQ(stend_->skolko("/v2/live"), 1);
    // The gateway got every chunk: the whole second of audio.
    for (const auto& j : stend_->zhurnal()) {
        if (j.value("put", "") == "/v2/live") {
            EXPECT_EQ(j.value("bajt", 0), 32000);
        }
    }
    EXPECT_TRUE(z.log.est("#1 поток: текст за "));
    EXPECT_TRUE(z.log.est("(final route=fast)"));
    // Neither the token nor the address that holds it reaches the journal.
    for (const auto& l : z.log.stroki()) {
        EXPECT_EQ(l.find(z.token), std::string::npos) << l;
        EXPECT_EQ(l.find(procent(z.token)), std::string::npos) << l;
        EXPECT_EQ(l.find("/v2/live"), std::string::npos) << l;
    }
}

TEST_F(Zhivye, NePremiumIdetBatchemRovnoOdinRaz) {
    struct Sluchay {
        std::string imya, email, parol;
        std::function<void(Zhivoy&)> nastroit;
        int live;  // how many /v2/live requests the stand saw
        std::string prichina;
    };
    const std::vector<Sluchay> sluchai = {
        {"free", "free@example.com", "free", [](Zhivoy&) {}, 0, "не премиум-класс — батчем"},
        {"econom", "test@example.com", "test",
         [](Zhivoy& z) { z.nastr->postavit("rezhim_obrabotki", "econom"); }, 0, "не премиум-класс — батчем"},
        {"uroven", "test@example.com", "test", [](Zhivoy& z) { z.nastr->postavit("uroven", "raw"); }, 0,
         "не премиум-класс — батчем"},
        {"proxy", "test@example.com", "test",
         [](Zhivoy&) { ::setenv("https_proxy", "http://127.0.0.1:9", 1); }, 0, "не премиум-класс — батчем"},
        {"route econom", "test@example.com", "test",
         [](Zhivoy&) {
             stend_->sboy({{"put", "/v2/live"}, {"route", "econom"}});
         },
         1, "гейтвей повёз бы маршрутом 'econom', не fast — закрыто без end, батчем"},
        {"error", "test@example.com", "test",
         [](Zhivoy&) {
             stend_->sboy({{"put", "/v2/live"}, {"error", "internal"}});
         },
         1, "error internal"},
    };
    for (const Sluchay& c : sluchai) {
        stend_->sbros();
        Zhivoy z(*stend_, c.email == "free@example.com" ? *free_ : *premium_);
        c.nastroit(z);
        z.zapisat(test::ton(0.5), 5);
        ::unsetenv("https_proxy");
        SPotokom otpravit(z.potoki, z.batch(), z.log.funkciya());
        if (c.imya == "free") {
            // No minutes left: the batch service refuses, but it was asked exactly once.
            EXPECT_THROW(otpravit(5, test::wav_iz(test::ton(0.5))), Vremennaya);
        } else {
            EXPECT_EQ(otpravit(5, test::wav_iz(test::ton(0.5))), "the lazy dog") << c.imya;
        }
        EXPECT_EQ(z.batchey, 1) << c.imya;
        EXPECT_EQ(stend_->skolko("/v2/transcribe"), 1) << c.imya;
        EXPECT_EQ(stend_->skolko("/v2/live"), c.live) << c.imya;
        EXPECT_TRUE(z.log.est("#5 поток без текста за ")) << c.imya;
        EXPECT_TRUE(z.log.est("(" + c.prichina + ") — батчем")) << c.imya;
        if (c.imya == "route econom") {
            // Closed without a chunk or end: the gateway got no audio.
            for (const auto& j : stend_->zhurnal()) {
                if (j.value("put", "") == "/v2/live") {
                    EXPECT_EQ(j.value("bajt", -1), 0);
                }
            }
        }
    }
}

TEST_F(Zhivye, MolchanieISrokPoPodstavnymChasam) {
    struct Sluchay {
        Json sboy;
        double predel;  // seconds after end at which the session gives up
        std::string prichina;
    };
    for (const Sluchay& c : {
             Sluchay{{{"put", "/v2/live"}, {"molchat", true}}, 12, "гейтвей молчит 12 с после end"},
             Sluchay{{{"put", "/v2/live"}, {"deadline_ms", 8000}, {"zaderzhka_ms", 60000}},
                     8,
                     "нет final за 8 с после end"},
         }) {
        stend_->sbros();
        stend_->sboy(c.sboy);
        test::TestovyeChasy chasy;
        Zhivoy z(*stend_, *premium_);
        z.chasy = &chasy;
        z.zapisat(test::ton(0.5), 9);
        auto s = [&] {
            std::lock_guard<std::mutex> l(z.zamok);
            return z.sessii.back();
        }();
        // Bounded wait until end has left (real time), then time moves only on the test clock.
        const auto do_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!s->t_end() && std::chrono::steady_clock::now() < do_)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(s->t_end());
        if (c.predel == 8) {
            while (!s->deadline_ms() && std::chrono::steady_clock::now() < do_)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(s->deadline_ms(), 8000);
        }
        chasy.sdvinut(c.predel - 0.1);
        EXPECT_EQ(s->srok_vyshel(), std::nullopt) << c.prichina;
        chasy.sdvinut(0.2);
        SPotokom otpravit(z.potoki, z.batch(), z.log.funkciya());
        EXPECT_EQ(otpravit(9, test::wav_iz(test::ton(0.5))), "the lazy dog");
        EXPECT_EQ(z.batchey, 1);
        EXPECT_TRUE(z.log.est("(" + c.prichina + ") — батчем")) << c.prichina;
    }
}

TEST_F(Zhivye, NetRechiIProvayderNedostupen) {
    {
        Zhivoy z(*stend_, *premium_);
        z.zapisat(std::vector<std::int16_t>(8000, 0), 2);  // half a second of silence
        SPotokom otpravit(z.potoki, z.batch(), z.log.funkciya());
        EXPECT_EQ(otpravit(2, test::wav_iz(std::vector<std::int16_t>(8000, 0))), "");
        EXPECT_EQ(z.batchey, 0);
        EXPECT_TRUE(z.log.est("(речи нет (empty_input_transcription))"));
    }
    stend_->sbros();
    stend_->sboy({{"put", "/v2/live"}, {"error", "stt_unavailable"}});
    Zhivoy z(*stend_, *premium_);
    z.zapisat(test::ton(0.5), 3);
    SPotokom otpravit(z.potoki, z.batch(), z.log.funkciya());
    try {
        otpravit(3, test::wav_iz(test::ton(0.5)));
        ADD_FAILURE();
    } catch (const Vremennaya& v) {
        EXPECT_EQ(v.pauza, 600.0);
        EXPECT_EQ(std::string(v.what()).rfind("поток stt_unavailable", 0), 0u) << v.what();
    }
    EXPECT_EQ(z.batchey, 0);
    EXPECT_EQ(stend_->skolko("/v2/transcribe"), 0);
    EXPECT_TRUE(z.log.est("#3 поток: stt_unavailable за "));
}

// The real WebSocket to the stand, counting what the session sends through it.
class SchetchikKanala : public Kanal {
  public:
    explicit SchetchikKanala(std::shared_ptr<Kanal> ws) : ws_(std::move(ws)) {}
    void poslat(const Soobshchenie& s) override {
        ws_->poslat(s);
        std::lock_guard<std::mutex> z(zamok_);
        if (s.vid == Vid::bayty)
            bayt_ += s.dannye.size();
        else
            ++tekstov_;
    }
    Soobshchenie poluchit() override { return ws_->poluchit(); }
    void zakryt() noexcept override { ws_->zakryt(); }
    void ustanovit_srok(std::optional<double> s) override { ws_->ustanovit_srok(s); }
    std::size_t bayt() const {
        std::lock_guard<std::mutex> z(zamok_);
        return bayt_;
    }
    std::size_t tekstov() const {
        std::lock_guard<std::mutex> z(zamok_);
        return tekstov_;
    }

  private:
    std::shared_ptr<Kanal> ws_;
    mutable std::mutex zamok_;
    std::size_t bayt_ = 0, tekstov_ = 0;
};

// Bounded wait for a condition that another thread or process makes true.
template <class F>
bool dozhdatsya(F&& f, std::chrono::seconds srok = std::chrono::seconds(10)) {
    const auto do_ = std::chrono::steady_clock::now() + srok;
    while (!f()) {
        if (std::chrono::steady_clock::now() > do_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Cancelled after ready with speech streamed: the gateway got the audio but never end, so it
// transcribed nothing (its record has no text) and no batch request was made.
TEST_F(Zhivye, OtmenaNichegoNeOtpravlyaet) {
    test::ZapisannyyLog log;
    std::shared_ptr<SchetchikKanala> kanal;
    std::mutex zamok;
    auto s = std::make_shared<Sessiya>(
        [] { return std::optional<std::string>(adres_potoka(stend_->ws(), premium_->first)); },
        log.funkciya(),
        [&](const std::string& url, double timeout) -> std::shared_ptr<Kanal> {
            auto k = std::make_shared<SchetchikKanala>(WS::otkryt(url, timeout));
            std::lock_guard<std::mutex> z(zamok);
            kanal = k;
            return k;
        });
    s->start();
    ASSERT_TRUE(dozhdatsya([&] { return s->route() == "fast"; })) << "no ready from the gateway";
    const std::vector<std::int16_t> pcm = test::ton(0.5);
    constexpr std::size_t KUSOK = 320;  // samples: 20 ms
    for (std::size_t i = 0; i < pcm.size(); i += KUSOK) {
        const std::size_t n = std::min(KUSOK, pcm.size() - i);
        s->kusok(std::string_view(reinterpret_cast<const char*>(pcm.data() + i), n * 2));
    }
    const std::size_t vse = pcm.size() * 2;
    ASSERT_TRUE(dozhdatsya([&] {
        std::lock_guard<std::mutex> z(zamok);
        return kanal && kanal->bayt() == vse;
    })) << "the chunks did not reach the socket";
    s->otmena();
    EXPECT_EQ(s->itog().prichina, "отмена");
    EXPECT_TRUE(s->zhdat_potoki(10));
    EXPECT_EQ(kanal->tekstov(), 0u) << "a text frame (end) went out after the cancel";

    // The stand writes the session's record when the connection ends.
    const auto zapis_live = [&]() -> std::optional<Json> {
        for (const auto& j : stend_->zhurnal())
            if (j.value("put", "") == "/v2/live") return j;
        return std::nullopt;
    };
    ASSERT_TRUE(dozhdatsya([&] { return zapis_live().has_value(); })) << "the stand has no /v2/live record";
    const Json j = *zapis_live();
    EXPECT_EQ(j.value("status", 0), 101);
    EXPECT_EQ(j.value("bajt", 0), static_cast<long long>(vse)) << j.dump();
    ASSERT_TRUE(j.contains("tekst")) << j.dump();
    EXPECT_TRUE(j.at("tekst").is_null()) << "the gateway transcribed a cancelled recording: " << j.dump();
    EXPECT_EQ(stend_->skolko("/v2/live"), 1);
    EXPECT_EQ(stend_->skolko("/v2/transcribe"), 0);
}

}  // namespace
}  // namespace talvo
