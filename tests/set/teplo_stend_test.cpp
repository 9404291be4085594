// The warm connection, the device login and the journal against the stand, over real sockets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "fixtury.h"
#include "net.h"
#include "stend_zapusk.h"
#include "vhod.h"
#include "vhod_brauzer.h"
#include "nastroyki.h"
#include "zhurnal.h"

namespace talvo {
namespace {

// One second of a tone, PCM16 mono 16 kHz, with the 44-byte header.
std::string wav() {
    std::string pcm;
    for (int i = 0; i < 16000; ++i) {
        const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
        pcm.push_back(static_cast<char>(s & 0xff));
        pcm.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    auto u32 = [](uint32_t v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    return "RIFF" + u32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) +
           u32(32000) + u16(2) + u16(16) + "data" + u32(static_cast<uint32_t>(pcm.size())) + pcm;
}

SprositParol para(std::string pochta = "test@example.com", std::string parol = "test") {
    return [=](const std::optional<std::string>&) { return Para{pochta, parol}; };
}

Soedinenie bez_proksi(test::ZapisannyyLog& zh, const Chasy& chasy = nastoyashchie_chasy()) {
    return Soedinenie([] { return std::map<std::string, std::string>{}; }, zh.funkciya(), chasy);
}

TEST(TeploStend, ProgrevIPostPoTeplomu) {
    test::VremennayaPapka p;
    test::ZapushchennyyStend st(p / "stend");
    Vhod v(p / "klient", para(), "linux", IMYA_USTROYSTVA, st.baza);
    const std::string token = v.token();
    test::ZapisannyyLog zh;
    test::TestovyeChasy chasy;
    Soedinenie s = bez_proksi(zh, chasy);
    s.progret(st.baza);
    s.progret(st.baza);  // a second press while the first warm-up runs
    ASSERT_TRUE(s.dozhdatsya_progreva(30));
    EXPECT_TRUE(zh.est("батч: соединение прогрето за "));
    EXPECT_EQ(st.skolko("GET", "/health"), 1u);
    const Otvet o = s.post(st.baza + "/v2/transcribe?lang=ru", token, wav());
    EXPECT_EQ(o.status, 200) << o.tekst;
    EXPECT_EQ(o.telo["text"], "hello");
    EXPECT_TRUE(zh.est("батч: POST по тёплому соединению"));

    // Idle for more than 120 s: replaced by a new connection.
    chasy.sdvinut(120.5);
    EXPECT_EQ(s.post(st.baza + "/v2/transcribe", token, wav()).status, 200);
    EXPECT_TRUE(zh.est("батч: POST новым соединением"));
}

TEST(TeploStend, ZakrytoeServeromZamenyaetsya) {
    test::VremennayaPapka p;
    auto st = std::make_unique<test::ZapushchennyyStend>(p / "stend");
    const std::string baza = st->baza;
    test::ZapisannyyLog zh;
    Soedinenie s = bez_proksi(zh);
    s.progret(baza);
    ASSERT_TRUE(s.dozhdatsya_progreva(30));
    ASSERT_TRUE(zh.est("прогрето"));
    st.reset();  // the server goes away: the idle warm connection is closed under it
    // Nobody listens any more: the dead warm connection is not used, the new one finds no server.
    EXPECT_THROW(s.post(baza + "/v2/transcribe", "t", wav()), SvyaziNet);
    EXPECT_TRUE(zh.est("батч: POST новым соединением"));
    EXPECT_FALSE(zh.est("по тёплому"));
}

TEST(TeploStend, SProksiNichegoNeGreet) {
    test::VremennayaPapka p;
    test::ZapushchennyyStend st(p / "stend");
    test::ZapisannyyLog zh;
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    Soedinenie s(proksi_sistemy, zh.funkciya());
    s.progret(st.baza);
    EXPECT_TRUE(s.dozhdatsya_progreva(5));
    // The stand speaks http, which the https proxy does not cover: the upload goes straight through libcurl.
    const Otvet o = s.post(st.baza + "/v2/transcribe", "plohoy", wav());
    ::unsetenv("https_proxy");
    EXPECT_EQ(o.status, 401);
    EXPECT_EQ(st.skolko("GET", "/health"), 0u);
    EXPECT_TRUE(zh.stroki().empty());
}

TEST(TeploStend, TlsIVhod) {
    test::VremennayaPapka p;
    test::ZapushchennyyStend st(p / "stend", {"--tls"});
    ASSERT_EQ(st.baza.rfind("https://127.0.0.1:", 0), 0u);
    ::setenv("SSL_CERT_FILE", (p / "stend" / "ca.pem").c_str(), 1);
    Vhod v(p / "klient", para(), "linux", IMYA_USTROYSTVA, st.baza);
    const std::string token = v.token();
    test::ZapisannyyLog zh;
    Soedinenie s = bez_proksi(zh);
    s.progret(st.baza);
    ASSERT_TRUE(s.dozhdatsya_progreva(30));
    EXPECT_TRUE(zh.est("батч: соединение прогрето за ")) << zh.stroki().front();
    EXPECT_EQ(s.post(st.baza + "/v2/transcribe", token, wav()).status, 200);
    EXPECT_TRUE(zh.est("батч: POST по тёплому соединению"));
    ::unsetenv("SSL_CERT_FILE");
}

TEST(VhodStend, ZhurnalBezSekretov) {
    test::VremennayaPapka p;
    test::ZapushchennyyStend st(p / "stend", {"--access-s", "60", "--polzovatel", "ivan@example.com:Sekretnyy-Parol-42:premium"});
    Nastroyki n;
    auto z = std::make_shared<Zhurnal>(p / "klient", n, "id");
    std::filesystem::create_directories(p / "klient");
    int vopros = 0;
    Vhod v(p / "klient",
           [&](const std::optional<std::string>&) {
               return ++vopros == 1 ? Para{"ivan@example.com", "neverno"} : Para{"ivan@example.com", "Sekretnyy-Parol-42"};
           },
           "linux", IMYA_USTROYSTVA, st.baza, post_json, nastoyashchie_chasy(),
           std::make_shared<ZashchitaHranilishchem>(nullptr));
    v.zhurnal([z](const std::string& s) { (*z)(s); });
    const std::string a1 = v.token();
    EXPECT_EQ(v.door_calls(), 2);
    const std::string r1 = v.s()["refresh_token"];
    const std::string a2 = v.token();  // 60 s tokens are always stale: refreshed
    EXPECT_EQ(v.refresh_calls(), 1);
    EXPECT_EQ(v.svodka()["tier"], "premium");
    v.vyyti();
    const std::string zhurnal = test::prochitat(p / "klient" / "zhurnal.log");
    EXPECT_NE(zhurnal.find("вход: вышли"), std::string::npos);
    for (const std::string& sekret : {a1, a2, r1, std::string("Sekretnyy-Parol-42"), std::string("neverno")}) {
        EXPECT_EQ(zhurnal.find(sekret), std::string::npos) << sekret;
        EXPECT_EQ(test::prochitat(p / "klient" / "vhod.json").find(sekret), std::string::npos) << sekret;
    }
}

}  // namespace
}  // namespace talvo
