// The client's own WebSocket against the stand's Boost.Beast server: framing, fragments and pings,
// close frames, handshake failures, TLS and a read ended from another thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "set/net.h"
#include "set/potok.h"
#include "stend_zapusk.h"

namespace talvo {
namespace {

class WsStend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { stend_ = new test::ZapushchennyyStend({"--stt", "tekst:the lazy dog"}); }
    static void TearDownTestSuite() {
        delete stend_;
        stend_ = nullptr;
    }
    void SetUp() override { stend_->sbros(); }
    static std::string eho() { return stend_->ws() + "/_stend/eho"; }
    static test::ZapushchennyyStend* stend_;
};
test::ZapushchennyyStend* WsStend::stend_ = nullptr;

std::string obryv(const std::function<void()>& f) {
    try {
        f();
    } catch (const Obryv& e) {
        return e.what();
    }
    return "(нет обрыва)";
}

TEST_F(WsStend, SoobshcheniyaVsehDlinTudaIObratno) {
    WS ws(eho());
    for (const std::size_t n : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 200000u}) {
        std::string bayty(n, '\0');
        for (std::size_t i = 0; i < n; ++i) bayty[i] = static_cast<char>((i * 7 + n) & 0xFF);
        ws.poslat_bayty(bayty);
        const Soobshchenie b = ws.poluchit();
        EXPECT_EQ(b.vid, Vid::bayty) << n;
        EXPECT_EQ(b.dannye, bayty) << n;
        const std::string tekst(n, 'a');
        ws.poslat_tekst(tekst);
        const Soobshchenie t = ws.poluchit();
        EXPECT_EQ(t.vid, Vid::tekst) << n;
        EXPECT_EQ(t.dannye, tekst) << n;
    }
    ws.poslat_tekst("привет, мир");
    EXPECT_EQ(ws.poluchit().dannye, "привет, мир");
}

TEST_F(WsStend, FragmentySPingomIOdinPong) {
    WS ws(eho());
    ws.poslat_tekst("eho:fragmenty");
    const Soobshchenie m = ws.poluchit();
    EXPECT_EQ(m.vid, Vid::tekst);
    EXPECT_EQ(m.dannye, "раз два три");
    ws.poslat_tekst("eho:pongi");
    EXPECT_EQ(ws.poluchit().dannye, "pongov=1 пинг");
}

TEST_F(WsStend, ZakrytieSoStoronyServera) {
    {
        WS ws(eho());
        ws.poslat_tekst("eho:zakryt");
        EXPECT_EQ(obryv([&] { ws.poluchit(); }), "close 1005");
    }
    {
        WS ws(eho());
        ws.poslat_tekst("eho:zakryt-1000");
        EXPECT_EQ(obryv([&] { ws.poluchit(); }), "close 1000 пока");
    }
}

TEST_F(WsStend, RukopozhatieSOtkazom) {
    stend_->sboy({{"put", "/v2/live"}, {"status", 200}, {"telo", {{"ok", true}}}});
    EXPECT_EQ(obryv([&] { WS ws(stend_->ws() + "/v2/live?token=x"); }), "рукопожатие: HTTP/1.1 200 OK");
    EXPECT_EQ(obryv([&] { WS ws(eho() + "?plohoy_accept=1"); }), "рукопожатие: Sec-WebSocket-Accept не тот");
}

TEST_F(WsStend, ZakrytIzDrugogoPotokaBuditChtenie) {
    auto ws = WS::otkryt(eho());
    ws->ustanovit_srok(std::nullopt);  // the read waits without limit: only zakryt can end it
    std::promise<void> chitaet;
    auto itog = std::async(std::launch::async, [&] {
        chitaet.set_value();
        return obryv([&] { ws->poluchit(); });
    });
    chitaet.get_future().wait();
    // The reader is inside poluchit (or about to be); neither order may leave it blocked.
    ws->zakryt();
    ASSERT_EQ(itog.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(itog.get(), "сокет закрыт");
    EXPECT_EQ(obryv([&] { ws->poslat_tekst("x"); }), "сокет закрыт");
    ws->zakryt();  // twice: harmless
}

TEST_F(WsStend, PisatIzMnogihPotokovOdnovremenno) {
    WS ws(eho());
    std::vector<std::thread> t;
    for (int k = 0; k < 4; ++k)
        t.emplace_back([&ws, k] {
            for (int i = 0; i < 50; ++i)
                ws.poslat_bayty(std::string(1000 + static_cast<std::size_t>(k), static_cast<char>('a' + k)));
        });
    int poluchenno = 0;
    for (; poluchenno < 200; ++poluchenno) {
        const Soobshchenie m = ws.poluchit();
        ASSERT_GE(m.dannye.size(), 1000u);
        const char c = m.dannye[0];
        // Each frame came whole: one writer's bytes, its own length.
        EXPECT_EQ(m.dannye, std::string(1000 + static_cast<std::size_t>(c - 'a'), c));
    }
    for (auto& x : t) x.join();
}

TEST(WsSet, OtkazSoedineniyaISrokOtveta) {
    // A closed port: the socket's own error.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t dl = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &dl);
    const int port = ntohs(a.sin_port);
    ::close(s);
    try {
        WS ws("ws://127.0.0.1:" + std::to_string(port) + "/x", 2.0);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
    }
    // A peer that accepts the connection but never answers the handshake: the time-out.
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = 0;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &dl);
    try {
        WS ws("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x", 0.3);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT);
    }
    ::close(l);
}

// wss: the stand's own authority, host name and SNI checked by the platform's TLS.
class WssStend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { stend_ = new test::ZapushchennyyStend({"--tls", "--stt", "tekst:x"}); }
    static void TearDownTestSuite() {
        delete stend_;
        stend_ = nullptr;
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    static std::string port() { return stend_->ws().substr(stend_->ws().rfind(':') + 1); }
    static test::ZapushchennyyStend* stend_;
};
test::ZapushchennyyStend* WssStend::stend_ = nullptr;

TEST_F(WssStend, DoverennyySertifikatIImya) {
    ASSERT_EQ(stend_->ws().rfind("wss://", 0), 0u);
    ::setenv("SSL_CERT_FILE", (stend_->papka() / "ca.pem").c_str(), 1);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        WS ws("wss://" + host + ":" + port() + "/_stend/eho");
        ws.poslat_bayty(std::string(70000, 'q'));
        EXPECT_EQ(ws.poluchit().dannye, std::string(70000, 'q')) << host;
        ws.poslat_tekst("eho:fragmenty");
        EXPECT_EQ(ws.poluchit().dannye, "раз два три") << host;
    }
}

TEST_F(WssStend, ChuzhoySertifikatIChuzhoeImyaOtvergayutsya) {
    // The system's authorities do not know the stand's CA.
    ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    try {
        WS ws("wss://127.0.0.1:" + port() + "/_stend/eho");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("сертификат не принят"), std::string::npos) << e.what();
    }
    // Trusted CA, but the name "127.1" (the same address) is not on the certificate.
    ::setenv("SSL_CERT_FILE", (stend_->papka() / "ca.pem").c_str(), 1);
    try {
        WS ws("wss://127.1:" + port() + "/_stend/eho");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("hostname mismatch"), std::string::npos) << e.what();
    }
}

// The batch's warm connection goes through the same connector: the stand's authority trusted from
// SSL_CERT_FILE as it is when the connection opens, the certificate's address or name checked.
TEST_F(WssStend, TeplayaSvyazTemZheSoedinitelem) {
    const KlyuchServera k = Soedinenie::kuda(stend_->base());
    ASSERT_EQ(k.shema, "https");
    const auto health = [&](const std::string& host) {
        std::unique_ptr<Svyaz> s = otkryt_svyaz({"https", host, k.port}, 10);
        s->otpravit("GET /health HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        bool zakroet = false;
        return s->chitat(zakroet).status;
    };
    const auto oshibka = [&](const std::string& host) -> std::string {
        try {
            health(host);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(открылось)";
    };
    ::setenv("SSL_CERT_FILE", (stend_->papka() / "ca.pem").c_str(), 1);
    EXPECT_EQ(health("127.0.0.1"), 200);
    EXPECT_EQ(health("localhost"), 200);
    EXPECT_NE(oshibka("127.1").find("hostname mismatch"), std::string::npos) << oshibka("127.1");
    // Another trust store for the process: the stand's authority is no longer known.
    ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    EXPECT_NE(oshibka("127.0.0.1").find("сертификат не принят"), std::string::npos) << oshibka("127.0.0.1");
    ::setenv("SSL_CERT_FILE", (stend_->papka() / "ca.pem").c_str(), 1);
    EXPECT_EQ(health("127.0.0.1"), 200);
}

}  // namespace
}  // namespace talvo
