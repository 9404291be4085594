// Answers no honest server gives, from a real server on 127.0.0.1: the client survives each, reads no
// more than it needs, and keeps the recording when the answer is not a text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtury.h"
#include "lokalnyy_server.h"
#include "set/net.h"
#include "set/otpravka.h"
#include "set/servery.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

std::string gluboko(size_t n) {
    return std::string(n, '[') + std::string(n, ']');
}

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
            r.set_content(
                Json({{"access_token", access}, {"refresh_token", "ref-1"}, {"expires_in", 3600}}).dump(),
                "application/json");
        });
        vhod = std::make_unique<Vhod>(
            papka.put(),
            [](const std::optional<std::string>&) {
                return Para{"a@b.c", "parol"};
            },
            "linux", IMYA_USTROYSTVA, s.baza(), post_json, nastoyashchie_chasy(),
            std::make_shared<ZashchitaHranilishchem>(std::make_shared<BezHranilishcha>()));
    }
    Otpravka otpravka() {
        const std::string baza = s.baza();
        return Otpravka(
            *vhod, [baza] { return baza; }, Zagruzka{}, log.funkciya(), std::make_shared<Nastroyki>());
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
    for (const std::string& t :
         {"{\"schema\": " + gluboko(20000) + "}", "{\"region\": " + gluboko(30000) + "}", gluboko(32000)}) {
        batch(200, t);
        EXPECT_FALSE(obnovit(papka.put(), s.baza() + "/api/servery", 3, log.funkciya()));
    }
    EXPECT_TRUE(log.est("адреса: ручка " + s.baza() +
                        "/api/servery: RuntimeError: вложенность глубже 64 уровней — прежние"))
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

// Answers larger than any the services give are not read whole: past the cap the answer is no answer
// of that service, on the plain path and on the warm connection, and a declared length past the cap
// is refused before its body comes.
TEST_F(Vrazhdebnyy, OversizedAnswersAreNotReadWhole) {
    const std::string ogromnyy(PREDEL_OTVETA + 1, 'x');
    batch(200, ogromnyy, "text/plain");
    try {
        Otpravka o = otpravka();
        o(1, "wav");
        ADD_FAILURE();
    } catch (const Vremennaya& e) {
        EXPECT_NE(std::string(e.what()).find("ответ больше 4194304 Б"), std::string::npos) << e.what();
        EXPECT_EQ(e.cheloveku(), yazyki::t("ot_neponyatno"));
    }
    batch(200, std::string(65537, ' '));
    EXPECT_FALSE(obnovit(papka.put(), s.baza() + "/api/servery", 3, log.funkciya()));
    EXPECT_TRUE(
        log.est("/api/servery: SvyaziNet: " + s.baza() + "/api/servery: ответ больше 65536 Б — прежние"));

    batch(200, ogromnyy, "text/plain");
    Soedinenie teploe([] { return std::map<std::string, std::string>{}; });
    teploe.progret(s.baza());
    ASSERT_TRUE(teploe.dozhdatsya_progreva(20));
    try {
        teploe.post(s.baza() + "/v2/transcribe", "t", "x");
        ADD_FAILURE();
    } catch (const SvyaziNet& e) {
        EXPECT_NE(std::string(e.what()).find("ответ больше 4194304 Б"), std::string::npos) << e.what();
    }

    RazborOtveta r;
    const std::string shapka = "HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\n\r\n";
    EXPECT_THROW(r.dobavit(shapka.data(), shapka.size()), std::runtime_error);
}

// A server that answers /health and then drips its answer to an upload a byte at a time: the warm
// connection gives up at its overall deadline, long before the drip ends.
TEST(VrazhdebnyyTeplyy, DrippingAnswerEndsAtTheOverallDeadline) {
    std::atomic<bool> ushel_ranshe{false};
    std::atomic<int> kapel{0};
    test::SyroySlushatel server([&](int sock) {
        test::SyroySlushatel::prochitat_shapku(sock);  // GET /health
        test::SyroySlushatel::otpravit(sock, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        if (test::SyroySlushatel::prochitat_shapku(sock).rfind("POST ", 0) == 0) {
            test::SyroySlushatel::otpravit(sock,
                                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                           "Content-Length: 120\r\n\r\n{\"text\": \"");
            for (int i = 0; i < 100 && !ushel_ranshe; ++i) {  // 100 drops, 10 s at most
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (::send(sock, "a", 1, MSG_NOSIGNAL) < 0)
                    ushel_ranshe = true;
                else
                    ++kapel;
            }
        }
        ::close(sock);
    });
    const std::string baza = "http://127.0.0.1:" + std::to_string(server.port());
    test::ZapisannyyLog zh;
    Soedinenie s([] { return std::map<std::string, std::string>{}; }, zh.funkciya());
    s.progret(baza);
    ASSERT_TRUE(s.dozhdatsya_progreva(20));
    EXPECT_THROW(s.post(baza + "/v2/transcribe", "t", "x", "audio/wav", 1.0), SvyaziNet);
    EXPECT_TRUE(zh.est("батч: POST по тёплому соединению"));
    // The server notices the client gone while it still has drops to send.
    for (int i = 0; i < 200 && !ushel_ranshe; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ushel_ranshe) << "the client waited for all " << kapel << " drops";
}

// NO_PROXY names the batch host: the warm connection may be used although a proxy is set.
TEST(VrazhdebnyyTeplyy, NoProxyLetsTheWarmConnectionServe) {
    struct Sluchay {
        std::string spisok;
        std::string host;
        bool mimo;
    };
    const std::vector<Sluchay> tablica = {
        {"127.0.0.1", "127.0.0.1", true},
        {"localhost,127.0.0.1:8700", "127.0.0.1", true},
        {".talvo.example", "batch.talvo.example", true},
        {"talvo.example", "batch.talvo.example", true},
        {"talvo.example", "nottalvo.example", false},
        {"*", "any.host", true},
        {"", "127.0.0.1", false},
        {"other.host, BATCH.talvo.example", "batch.talvo.example", true},
        {"[::1]", "[::1]", true},
    };
    for (const auto& t : tablica)
        EXPECT_EQ(mimo_proksi(t.spisok, t.host), t.mimo) << t.spisok << " / " << t.host;

    test::LokalnyyServer batch;
    batch.server.Get(
        "/health", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    batch.server.Post("/v2/transcribe", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"text": "ok"})", "application/json");
    });
    test::ZapisannyyLog zh;
    int cherez_klient = 0;
    Soedinenie s(
        [] {
            return std::map<std::string, std::string>{{"https", "http://proxy:3128"}, {"no", "127.0.0.1"}};
        },
        zh.funkciya(), nastoyashchie_chasy(), otkryt_svyaz,
        [&](const std::string&, const std::string&, const std::string&, double, const std::string&) {
            ++cherez_klient;
            return otvet_iz(200, "{}");
        });
    s.progret(batch.baza());
    ASSERT_TRUE(s.dozhdatsya_progreva(20));
    EXPECT_EQ(s.post(batch.baza() + "/v2/transcribe", "t", "x").status, 200);
    EXPECT_EQ(cherez_klient, 0);
    EXPECT_TRUE(zh.est("батч: POST по тёплому соединению"));
}

}  // namespace
}  // namespace talvo
