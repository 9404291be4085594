#include "set/otpravka.h"

#include <gtest/gtest.h>

#include <deque>

#include "fixtury.h"
#include "propusk.h"
#include "yazyki/yazyki.h"
#include "zvuk/wav.h"

namespace talvo {
namespace {

// The accounts service: every call gets a fresh token pair; calls are counted by path.
struct Kabinet {
    std::map<std::string, int> vyzovy;
    int nomer = 0;
    PostJson funkciya() {
        return [this](const std::string& adres, const Json&, double, const Zagolovki&) {
            ++vyzovy[adres.substr(adres.find("/api/"))];
            ++nomer;
            const Json para = {{"access_token", "acc-" + std::to_string(nomer)},
                               {"refresh_token", "ref-" + std::to_string(nomer)},
                               {"expires_in", 3600},
                               {"tier", "free"},
                               {"email", "a@b.c"}};
            return otvet_iz(200, para.dump());
        };
    }
};

struct BezHranilishcha : Hranilishche {
    bool polozhit(const std::string&, const std::string&) override { return false; }
    std::optional<std::string> vzyat(const std::string&) override { return std::nullopt; }
    void ubrat(const std::string&) override {}
};

struct OtpravkaTest : ::testing::Test {
    test::VremennayaPapka papka;
    test::TestovyeChasy chasy;
    test::ZapisannyyLog log;
    Kabinet kab;
    Vhod vhod{papka.put(), [](const std::optional<std::string>&) { return Para{"a@b.c", "parol"}; },
              "linux",     IMYA_USTROYSTVA,
              "http://k",  kab.funkciya(),
              chasy,       std::make_shared<ZashchitaHranilishchem>(std::make_shared<BezHranilishcha>())};
    std::shared_ptr<Nastroyki> nastr = std::make_shared<Nastroyki>();
    std::deque<Otvet> otvety;
    std::vector<std::pair<std::string, std::string>> zaprosy;  // address, token

    Otpravka sdelat() {
        return Otpravka(
            vhod, [] { return std::string("http://batch.test/"); },
            [this](const std::string& a, const std::string& t, const std::string&) {
                zaprosy.emplace_back(a, t);
                if (otvety.empty()) throw std::logic_error("лишний запрос");
                Otvet o = otvety.front();
                otvety.pop_front();
                return o;
            },
            log.funkciya(), nastr, nullptr, chasy);
    }
    void SetUp() override {
        yazyki::ustanovit(Json("ru"));
        zadat_posledniy_limit(std::nullopt);
    }
    void TearDown() override { yazyki::ustanovit(Json("ru")); }
};

TEST_F(OtpravkaTest, AddressCarriesModeLevelAndLanguage) {
    Otpravka o = sdelat();
    EXPECT_EQ(o.adres(), "http://batch.test/v2/transcribe?client=talvo-desktop&lang=ru");
    nastr->postavit("rezhim_obrabotki", "econom");
    nastr->postavit("uroven", "clean");
    yazyki::ustanovit(Json("de"));
    EXPECT_EQ(o.adres(),
              "http://batch.test/v2/transcribe?client=talvo-desktop&speed=econom&polishlevel=clean&lang=de");
    nastr->postavit("rezhim_obrabotki", "premium");
    nastr->postavit("uroven", "a b&c");
    EXPECT_EQ(o.adres(),
              "http://batch.test/v2/transcribe?client=talvo-desktop&polishlevel=a%20b%26c&lang=de");
}

TEST_F(OtpravkaTest, TextOfA200AndTheJournalLine) {
    Otpravka o = sdelat();
    otvety.push_back(otvet_iz(200, R"({"text": "привет"})"));
    otvety.push_back(otvet_iz(200, R"({"text": ""})"));
    zadat_posledniy_limit(Limit{"лимит", 1});
    EXPECT_EQ(o(7, "wav"), "привет");
    EXPECT_FALSE(posledniy_limit()) << "a text empties the limit record";
    EXPECT_EQ(o(7, "wav"), "") << "an empty string is the legitimate empty result";
    EXPECT_TRUE(log.est("#7 батч: HTTP 200 за 0 мс, lang=ru"));
    EXPECT_EQ(zaprosy[0].second, "acc-1");
}

TEST_F(OtpravkaTest, A401RefreshesOnceAndSendsAgain) {
    Otpravka o = sdelat();
    otvety.push_back(otvet_iz(200, R"({"text": "x"})"));
    o(1, "wav");  // the first login
    const long prodleniy = vhod.refresh_calls();
    otvety.push_back(otvet_iz(401, R"({"error": "token_expired"})"));
    otvety.push_back(otvet_iz(200, R"({"text": "после продления"})"));
    EXPECT_EQ(o(2, "wav"), "после продления");
    EXPECT_EQ(vhod.refresh_calls(), prodleniy + 1);
    EXPECT_NE(zaprosy[1].second, zaprosy[2].second) << "the second attempt carries the new token";
    otvety.push_back(otvet_iz(401, R"({"error": "bad"})"));
    otvety.push_back(otvet_iz(401, R"({"error": "bad"})"));
    try {
        o(3, "wav");
        ADD_FAILURE();
    } catch (const Vremennaya& e) {
        EXPECT_STREQ(e.what(), "HTTP 401 bad");
        EXPECT_EQ(e.cheloveku(), yazyki::t("ot_otkazal"));
        EXPECT_FALSE(e.pauza);
    }
}

struct Sluchay {
    long status;
    std::string telo;
    std::string vid;  // "Brak" or "Vremennaya"
    std::string soobshchenie;
    std::optional<double> pauza;
    std::string slova_klyuch;  // a language key, or "=text" for the detail itself
};

TEST_F(OtpravkaTest, AnswerTable) {
    const std::vector<Sluchay> tablica = {
        {424, R"({"reason": "stt_unavailable"})", "Vremennaya", "HTTP 424 stt_unavailable", 600.0,
         "ot_stt_nedostupen"},
        {400, R"({"error": "stt_unavailable", "detail": "Отдых"})", "Vremennaya",
         "HTTP 400 stt_unavailable: Отдых", 600.0, "=Отдых"},
        {413, R"({"error": "too_long", "detail": "Слишком длинно"})", "Brak", "HTTP 413 too_long",
         std::nullopt, "=Слишком длинно"},
        {413, R"({"error": "too_long"})", "Brak", "HTTP 413 too_long", std::nullopt, "ot_dlinnaya"},
        {400, "not json at all", "Brak", "HTTP 400 not json at all", std::nullopt, "ot_ne_prinyal"},
        {429, R"({"error": "quota_exceeded"})", "Vremennaya", "HTTP 429 quota_exceeded", 600.0, "ot_limit"},
        {429, R"({"error": "slow_down", "detail": "  "})", "Vremennaya", "HTTP 429 slow_down", 60.0,
         "ot_podozhdat"},
        {429, R"({})", "Vremennaya", "HTTP 429 None", 60.0, "ot_podozhdat"},
        {503, R"({"error": "busy"})", "Vremennaya", "HTTP 503 busy", std::nullopt, "net_nedostupen"},
        {404, R"({"error": "nope"})", "Vremennaya", "HTTP 404 nope", std::nullopt, "ot_otkazal"},
        {200, "<html>", "Vremennaya", "HTTP 200 <html>", std::nullopt, "ot_otkazal"},
        {200, "[1]", "Vremennaya", "HTTP 200 [1]", std::nullopt, "ot_otkazal"},
        // A 200 without a string text is malformed: the recording is kept for another try.
        {200, R"({})", "Vremennaya", "HTTP 200 без строки text: {}", std::nullopt, "ot_neponyatno"},
        {200, R"({"text": null})", "Vremennaya", R"(HTTP 200 без строки text: {"text": null})", std::nullopt,
         "ot_neponyatno"},
        {200, R"({"txt": "привет"})", "Vremennaya", R"(HTTP 200 без строки text: {"txt": "привет"})",
         std::nullopt, "ot_neponyatno"},
        {200, R"({"text": ["a"]})", "Vremennaya", R"(HTTP 200 без строки text: {"text": ["a"]})",
         std::nullopt, "ot_neponyatno"},
    };
    Otpravka o = sdelat();
    for (const auto& s : tablica) {
        otvety.push_back(otvet_iz(s.status, s.telo));
        const std::string slova =
            s.slova_klyuch[0] == '=' ? s.slova_klyuch.substr(1) : yazyki::t(s.slova_klyuch);
        try {
            o(1, "wav");
            ADD_FAILURE() << s.telo;
        } catch (const Brak& e) {
            EXPECT_EQ(s.vid, "Brak") << s.telo;
            EXPECT_EQ(e.what(), s.soobshchenie);
            EXPECT_EQ(e.cheloveku(), slova) << s.telo;
        } catch (const Vremennaya& e) {
            EXPECT_EQ(s.vid, "Vremennaya") << s.telo;
            EXPECT_EQ(e.what(), s.soobshchenie);
            EXPECT_EQ(e.pauza, s.pauza) << s.telo;
            EXPECT_EQ(e.cheloveku(), slova) << s.telo;
            EXPECT_FALSE(e.zhdet_vhoda);
        }
    }
}

TEST_F(OtpravkaTest, QuotaFillsTheLimitRecord) {
    Otpravka o = sdelat();
    otvety.push_back(otvet_iz(429, R"({"error": "quota_exceeded", "detail": "Минуты кончились"})"));
    EXPECT_THROW(o(1, "wav"), Vremennaya);
    ASSERT_TRUE(posledniy_limit());
    EXPECT_EQ(posledniy_limit()->tekst, "Минуты кончились");
    EXPECT_EQ(posledniy_limit()->t, chasy.seychas());
}

TEST_F(OtpravkaTest, LoginFailuresWaitForALogin) {
    test::VremennayaPapka p2;
    Vhod bez_svyazi(
        p2.put(),
        [](const std::optional<std::string>&) {
            return Para{"a@b.c", "x"};
        },
        "linux", IMYA_USTROYSTVA, "http://k",
        [](const std::string&, const Json&, double, const Zagolovki&) -> Otvet {
            throw SvyaziNet("http://k/api/client/token: refused");
        },
        chasy, std::make_shared<ZashchitaHranilishchem>(std::make_shared<BezHranilishcha>()));
    Otpravka o(
        bez_svyazi, [] { return std::string("http://b"); },
        [](const std::string&, const std::string&, const std::string&) { return otvet_iz(200, "{}"); },
        log.funkciya(), nastr, nullptr, chasy);
    try {
        o(1, "wav");
        ADD_FAILURE();
    } catch (const Vremennaya& e) {
        EXPECT_EQ(std::string(e.what()).rfind("вход: связи нет (", 0), 0u) << e.what();
        EXPECT_TRUE(e.zhdet_vhoda);
        EXPECT_FALSE(e.pauza);
        EXPECT_EQ(e.cheloveku().rfind(yazyki::t("pref_vhod") + ": ", 0), 0u);
    }
    test::VremennayaPapka p3;
    Vhod otmena(
        p3.put(), [](const std::optional<std::string>&) { return Para{}; }, "linux", IMYA_USTROYSTVA,
        "http://k", kab.funkciya(), chasy,
        std::make_shared<ZashchitaHranilishchem>(std::make_shared<BezHranilishcha>()));
    Otpravka o3(
        otmena, [] { return std::string("http://b"); },
        [](const std::string&, const std::string&, const std::string&) { return otvet_iz(200, "{}"); },
        log.funkciya(), nastr, nullptr, chasy);
    try {
        o3(1, "wav");
        ADD_FAILURE();
    } catch (const Vremennaya& e) {
        EXPECT_EQ(std::string(e.what()).rfind("вход: ", 0), 0u) << e.what();
        EXPECT_EQ(e.pauza, 300.0);
        EXPECT_TRUE(e.zhdet_vhoda);
    }
}

TEST_F(OtpravkaTest, NoAnswerIsTemporaryWithTheEnginesBackOff) {
    Otpravka o(
        vhod, [] { return std::string("http://b"); },
        [](const std::string& a, const std::string&, const std::string&) -> Otvet {
            throw SvyaziNet(a + ": connection refused");
        },
        log.funkciya(), nastr, nullptr, chasy);
    try {
        o(4, "wav");
        ADD_FAILURE();
    } catch (const Vremennaya& e) {
        EXPECT_EQ(std::string(e.what()).rfind("связи нет: http://b/v2/transcribe", 0), 0u) << e.what();
        EXPECT_FALSE(e.pauza);
        EXPECT_EQ(e.cheloveku(), yazyki::t("net_svyazi"));
    }
    EXPECT_TRUE(log.est("#4 батч: связи нет за 0 мс, lang=ru"));
}

TEST_F(OtpravkaTest, BodyFromTheCompressionStoreOnceThenCompressedAnew) {
    Otpravka o = sdelat();
    const std::string wav = pcm_v_wav(std::string(32000, '\0'));
    auto [telo1, tip1] = o.telo(1, wav);
    bool est_opus = true;
    try {
        (void)biblioteka();
    } catch (const NetKodeka&) {
        est_opus = false;
    }
    EXPECT_EQ(tip1, est_opus ? "audio/ogg" : "audio/wav");
    EXPECT_TRUE(log.est(est_opus ? "#1 тело ogg " : "#1 тело wav "));
    if (!est_opus) TALVO_PROPUSK("libopus не установлена: сжатое тело не проверено");
    auto z = std::make_shared<Zapisi>(16000, log.funkciya());
    o.zadat_zapisi(z);
    z.get()->nachat();
    z->kusok(std::string(32000, '\0'));
    z->privyazat([] { return Nomer{5}; });
    EXPECT_EQ(o.telo(5, wav).second, "audio/ogg");
    EXPECT_TRUE(log.est("#5 тело ogg "));
    EXPECT_TRUE(log.est("сжато по ходу записи)"));
    o.telo(5, wav);
    EXPECT_TRUE(log.est("сжатие после стопа")) << "a retry compresses anew";
}

}  // namespace
}  // namespace talvo
