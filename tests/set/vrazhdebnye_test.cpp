// Answers no honest server gives, from a real server on 127.0.0.1: the client survives each, reads no
// more than it needs, and keeps the recording when the answer is not a text.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fixtury.h"
#include "lokalnyy_server.h"
#include "set/net.h"
#include "set/otpravka.h"
#include "set/servery.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

std::string gluboko(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

struct BezHranilishcha : Hranilishche {
    bool polozhit(const std::string&, const std::string&) override { return false; }
    std::optional<std::string> vzyat(const std::string&) override { return std::nullopt; }
    void ubrat(const std::string&) override {}
};

// The batch service and the accounts door on one loopback server; the door hands out a fixed pair.
struct Vrazhdebnyy : ::testing::Test {
    test::LokalnyyServer s;
    test::VremennayaPapka papka;
    test::ZapisannyyLog log;
    std::string access = "acc-1";
    int zaprosov_batcha = 0;
    std::vector<std::string> avtorizacii;  // the Authorization headers the batch service saw
    std::unique_ptr<Vhod> vhod;
    std::mutex zamok;
    int status = 200;  // the next answers of the batch service and the address endpoint
    std::string telo;
    std::string tip = "application/json";

    void SetUp() override {
        yazyki::ustanovit(Json("ru"));
        const auto otvetit = [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard<std::mutex> z(zamok);
            if (q.path == "/v2/transcribe") {
                ++zaprosov_batcha;
                avtorizacii.push_back(q.get_header_value("Authorization"));
            }
            r.status = status;
            r.set_content(telo, tip);
        };
        s.server.Post("/v2/transcribe", otvetit);
        s.server.Get("/api/servery", otvetit);
        s.server.Post("/api/client/token", [this](const httplib::Request&, httplib::Response& r) {
            std::lock_guard<std::mutex> z(zamok);
            r.set_content(Json({{"access_token", access}, {"refresh_token", "ref-1"}, {"expires_in", 3600}}).dump(),
                          "application/json");
        });
        vhod = std::make_unique<Vhod>(
            papka.put(), [](const std::optional<std::string>&) { return Para{"a@b.c", "parol"}; }, "linux",
            IMYA_USTROYSTVA, s.baza(), post_json, nastoyashchie_chasy(),
            std::make_shared<ZashchitaHranilishchem>(std::make_shared<BezHranilishcha>()));
    }
    Otpravka otpravka() {
        const std::string baza = s.baza();
        return Otpravka(*vhod, [baza] { return baza; }, Zagruzka{}, log.funkciya(), std::make_shared<Nastroyki>());
    }
    void batch(int status_, const std::string& telo_, const std::string& tip_ = "application/json") {
        std::lock_guard<std::mutex> z(zamok);
        status = status_;
        telo = telo_;
        tip = tip_;
    }
};

// Nested 20 000 deep (40 KB, under the address endpoint's 64 KB cap): refused as a malformed
// answer, never walked by recursion.
TEST_F(Vrazhdebnyy, DeepNestingFromTheAddressEndpointIsAMalformedAnswer) {
    for (const std::string& t : {"{\"schema\": " + gluboko(20000) + "}", "{\"region\": " + gluboko(30000) + "}",
                                 gluboko(32000)}) {
        batch(200, t);
        EXPECT_FALSE(obnovit(papka.put(), s.baza() + "/api/servery", 3, log.funkciya()));
    }
    EXPECT_TRUE(log.est("адреса: ручка " + s.baza() + "/api/servery: RuntimeError: вложенность глубже 64 уровней — прежние"))
        << (log.stroki().empty() ? std::string() : log.stroki().back());
}

TEST_F(Vrazhdebnyy, DeepNestingInABatchAnswerIsATemporaryFailure) {
    Otpravka o = otpravka();
    for (const char* pole : {"error", "detail", "text"}) {
        batch(500, std::string("{\"") + pole + "\": " + gluboko(20000) + "}");
        EXPECT_THROW(o(1, "wav"), Vremennaya) << pole;
        batch(200, std::string("{\"") + pole + "\": " + gluboko(20000) + "}");
        EXPECT_THROW(o(1, "wav"), Vremennaya) << pole;
    }
}

// A 200 whose text is missing, null or not a string carries nothing to insert: a temporary failure,
// the recording kept. An empty string is the legitimate empty result.
TEST_F(Vrazhdebnyy, A200WithoutAStringTextKeepsTheRecording) {
    Otpravka o = otpravka();
    for (const char* otvet : {R"({})", R"({"txt": "привет"})", R"({"text": null})", R"({"text": 5})",
                              R"({"text": {"a": "b"}})"}) {
        batch(200, otvet);
        try {
            o(1, "wav");
            ADD_FAILURE() << otvet;
        } catch (const Vremennaya& e) {
            EXPECT_EQ(std::string(e.what()), std::string("HTTP 200 без строки text: ") + otvet);
            EXPECT_EQ(e.cheloveku(), yazyki::t("ot_neponyatno"));
            EXPECT_FALSE(e.pauza) << "the engine's back-off";
        }
    }
    batch(200, R"({"text": ""})");
    EXPECT_EQ(o(1, "wav"), "");
    batch(200, R"({"text": "привет"})");
    EXPECT_EQ(o(1, "wav"), "привет");
}

// An access token with CR/LF from the door would put a header of the server's choosing, or a whole
// second request, into every upload: it is a malformed answer, and nothing is sent with it.
TEST_F(Vrazhdebnyy, ATokenWithALineBreakIsNeverSent) {
    batch(200, R"({"text": "привет"})");
    Otpravka o = otpravka();
    for (const char* plohoy : {"acc\r\nX-Evil: 1", "acc\r\n\r\nPOST /v2/transcribe HTTP/1.1", "acc 1"}) {
        {
            std::lock_guard<std::mutex> z(zamok);
            access = plohoy;
        }
        try {
            o(1, "wav");
            ADD_FAILURE() << plohoy;
        } catch (const Vremennaya& e) {
            EXPECT_TRUE(e.zhdet_vhoda) << e.what();
        }
    }
    EXPECT_EQ(zaprosov_batcha, 0);
    {
        std::lock_guard<std::mutex> z(zamok);
        access = "acc-2";
    }
    EXPECT_EQ(o(1, "wav"), "привет");
    std::lock_guard<std::mutex> z(zamok);
    EXPECT_EQ(avtorizacii, std::vector<std::string>{"Bearer acc-2"});
}

}  // namespace
}  // namespace talvo
