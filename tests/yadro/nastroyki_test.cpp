#include "yadro/nastroyki.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtury.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class NastroykiTest : public ::testing::Test {
  protected:
    std::shared_ptr<Nastroyki> s_faylom(const std::string& tekst, const std::string& platform = "windows",
                                        std::map<std::string, std::string> sreda = {}) {
        test::zapisat(papka / FAYL_NASTROEK, tekst);
        return zagruzit(papka.put(), log.funkciya(), "https://kabinet.test", platform, test::sreda_iz(sreda));
    }
    test::VremennayaPapka papka;
    test::ZapisannyyLog log;
};

TEST_F(NastroykiTest, BezFaylaUmolchaniya) {
    auto n = zagruzit(papka.put(), log.funkciya(), "https://kabinet.test", "linux", test::sreda_iz({}));
    EXPECT_EQ(n->stroka("hotkey"), "f9");
    EXPECT_EQ(n->stroka("feed_url"), "https://kabinet.test/download/version-linux.json");
    EXPECT_EQ(n->poluchit("zvuki"), Json(true));
    EXPECT_FALSE(n->est("avtozapusk"));
    EXPECT_FALSE(n->est("yazyk"));
    auto w = zagruzit(papka.put(), {}, ACCOUNTS_URL, "windows", test::sreda_iz({}));
    EXPECT_EQ(w->stroka("hotkey"), "right alt");
    EXPECT_TRUE(log.stroki().empty());
}

TEST_F(NastroykiTest, PlohoyFaylDaetUmolchaniya) {
    for (const std::string tekst : {"[1, 2]", "{oops", "", "\"stroka\""}) {
        auto n = s_faylom(tekst);
        EXPECT_EQ(n->stroka("hotkey"), "right alt");
        EXPECT_EQ(n->stroka("vstavka"), "bufer");
    }
    const auto stroki = log.stroki();
    ASSERT_EQ(stroki.size(), 4U);
    EXPECT_EQ(stroki[0],
              "настройки: " + (papka / FAYL_NASTROEK).string() + " не прочитан (не объект) — умолчания");
    for (const auto& s : stroki) EXPECT_NE(s.find("— умолчания"), std::string::npos) << s;
    // A bad file takes nothing, not even the good keys it might hold.
    auto n = s_faylom(R"({"hotkey": "f8", "zvuki": )");
    EXPECT_EQ(n->stroka("hotkey"), "right alt");
}

struct SluchayBulevo {
    Json znachenie;
    bool itog;
    std::string stroka;  // journal line, or "" for none
};

TEST(Bulevo, Tablica) {
    const std::vector<SluchayBulevo> sluchai = {
        {true, true, ""},
        {false, false, ""},
        {"Yes ", true, ""},
        {" ON", true, ""},
        {"1", true, ""},
        {"TRUE", true, ""},
        {"off", false, "настройки: zvuki='off' — не bool, считаю False"},
        {0, false, "настройки: zvuki=0 — не bool, считаю False"},
        {1, false, "настройки: zvuki=1 — не bool, считаю False"},
        {nullptr, false, "настройки: zvuki=None — не bool, считаю False"},
        {Json::array({"yes"}), false, "настройки: zvuki=['yes'] — не bool, считаю False"},
    };
    for (const auto& s : sluchai) {
        test::ZapisannyyLog log;
        EXPECT_EQ(bulevo("zvuki", s.znachenie, log.funkciya()), s.itog) << s.znachenie;
        EXPECT_EQ(log.stroki(),
                  s.stroka.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.stroka});
    }
}

TEST_F(NastroykiTest, BulevyKlyuchiPriZagruzke) {
    auto n = s_faylom(R"({"zvuki": "Yes ", "hub_log": "off", "podskazki": false, "avtozapusk": "on"})");
    EXPECT_EQ(n->poluchit("zvuki"), Json(true));
    EXPECT_EQ(n->poluchit("hub_log"), Json(false));
    EXPECT_EQ(n->poluchit("podskazki"), Json(false));
    EXPECT_EQ(n->poluchit("avtozapusk"), Json(true));
    EXPECT_EQ(log.stroki(), std::vector<std::string>{"настройки: hub_log='off' — не bool, считаю False"});
}

struct SluchayIspravleniya {
    std::string fayl;
    std::string klyuch;
    Json itog;
    std::string stroka;
};

TEST_F(NastroykiTest, IspravlenieNedopustimogo) {
    const std::string vse_yazyki =
        "('', 'ru', 'en', 'ar', 'de', 'es', 'fr', 'hi', 'id', 'it', 'ja', 'kk', 'ko', 'ky', 'ne', 'pt', "
        "'th', 'tr', "
        "'vi', 'zh')";
    const std::vector<SluchayIspravleniya> sluchai = {
        {R"({"rezhim_obrabotki": "fast"})", "rezhim_obrabotki", "",
         "настройки: rezhim_obrabotki='fast' — не из ('', 'econom', 'premium'), беру ''"},
        {R"({"rezhim_obrabotki": "premium"})", "rezhim_obrabotki", "premium", ""},
        {R"({"uroven": "Clean"})", "uroven", "",
         "настройки: uroven='Clean' — не id уровня, беру по умолчанию"},
        {R"({"uroven": "abcdefghijklmnopq"})", "uroven", "",
         "настройки: uroven='abcdefghijklmnopq' — не id уровня, беру по умолчанию"},
        {R"({"uroven": "abcdefghijklmnop"})", "uroven", "abcdefghijklmnop", ""},
        {R"({"uroven": 5})", "uroven", "", "настройки: uroven=5 — не id уровня, беру по умолчанию"},
        {R"({"yazyk": "he"})", "yazyk", "", "настройки: yazyk='he' — не из " + vse_yazyki + ", беру ''"},
        {R"({"yazyk": "kk"})", "yazyk", "kk", ""},
        {R"({"znakomstvo": true})", "znakomstvo", "",
         "настройки: znakomstvo=True — не из ('', 'pokazat', 'proydeno'), беру ''"},
        {R"({"gateway_url": "anything"})", "gateway_url", "anything", ""},
    };
    for (const auto& s : sluchai) {
        test::ZapisannyyLog svoy;
        test::zapisat(papka / FAYL_NASTROEK, s.fayl);
        auto n = zagruzit(papka.put(), svoy.funkciya(), ACCOUNTS_URL, "windows", test::sreda_iz({}));
        EXPECT_EQ(n->poluchit(s.klyuch), s.itog) << s.fayl;
        EXPECT_EQ(svoy.stroki(),
                  s.stroka.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.stroka});
    }
    // The window validates a new level with a one-key map.
    Json odin = {{"uroven", "Bad"}};
    EXPECT_EQ(ispravit(odin)["uroven"], "");
}

TEST_F(NastroykiTest, ChuzhieKlyuchiNeBerutsyaNoPerezhivayutSohranenie) {
    auto n = s_faylom(R"({"chuzhoy": [1, "два"], "hotkey": 5, "podskazki": false})");
    EXPECT_FALSE(n->est("chuzhoy"));
    EXPECT_EQ(n->poluchit("hotkey"), Json(5));  // a value of another kind is taken as it is
    sohranit(papka.put(), Json{{"yazyk", "de"}}, log.funkciya());
    EXPECT_EQ(test::prochitat(papka / FAYL_NASTROEK),
              "{\n \"chuzhoy\": [\n  1,\n  \"два\"\n ],\n \"hotkey\": 5,\n \"podskazki\": false,\n "
              "\"yazyk\": \"de\"\n}\n");
    auto posle = zagruzit(papka.put(), {}, ACCOUNTS_URL, "windows", test::sreda_iz({}));
    EXPECT_EQ(posle->poluchit("podskazki"), Json(false));
    EXPECT_EQ(posle->stroka("yazyk"), "de");
}

TEST_F(NastroykiTest, SohranenieBezFaylaIPovrezhdennogo) {
    sohranit(papka.put(), Json{{"yazyk", "de"}});
    EXPECT_EQ(test::prochitat(papka / FAYL_NASTROEK), "{\n \"yazyk\": \"de\"\n}\n");
    test::zapisat(papka / FAYL_NASTROEK, "{broken");
    sohranit(papka.put(), Json{{"zvuki", false}}, log.funkciya());
    EXPECT_EQ(test::prochitat(papka / FAYL_NASTROEK), "{\n \"zvuki\": false\n}\n");
    EXPECT_TRUE(log.est("не прочитан ("));
    EXPECT_TRUE(log.est("— пишу только изменения"));
}

TEST_F(NastroykiTest, TokenHabaIzSredy) {
    auto n = s_faylom(R"({"hub_token": "iz-fayla"})", "windows", {{"TALVO_HUB_TOKEN", "iz-sredy"}});
    EXPECT_EQ(n->stroka("hub_token"), "iz-sredy");
    auto m = s_faylom(R"({"hub_token": "iz-fayla"})", "windows", {{"TALVO_HUB_TOKEN", ""}});
    EXPECT_EQ(m->stroka("hub_token"), "iz-fayla");
}

TEST(NastroykiKarta, ChteniyaVidyatStaroeIliNovoe) {
    Nastroyki n(Json{{"yazyk", "ru"}});
    std::atomic<bool> stop{false};
    std::thread pisatel([&] {
        for (int i = 0; i < 20000; ++i) n.postavit("yazyk", i % 2 ? "de" : "ru");
        stop = true;
    });
    while (!stop) {
        const std::string v = n.stroka("yazyk");
        ASSERT_TRUE(v == "ru" || v == "de") << v;
    }
    pisatel.join();
    EXPECT_TRUE(n.flag("podskazki", true));
    n.postavit("podskazki", "net");
    EXPECT_FALSE(n.flag("podskazki", true));
}

}  // namespace
}  // namespace talvo
