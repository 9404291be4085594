#include "yazyki/yazyki.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtury.h"

namespace talvo::yazyki {
namespace {

namespace fs = std::filesystem;

// Small language files of our own, so that each rule of the chain shows.
class YazykiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prezhnyaya_ = papka();
        test::zapisat(papka_ / "ru.json", R"J({
 "privet": "Привет, {imya}!",
 "tolko_ru": "только по-русски",
 "mnozh": {"one": "{n} запись", "few": "{n} записи", "other": "{n} записей (other)"},
 "ru_mnozh": {"one": "{n} слово"},
 "obekt_v_ru": {"one": "x"},
 "skobki": "{{буквально}} {x}",
 "keys": {"right alt": "Правый Alt", "f9": "F9 (ru)", "esc": "Esc"}
})J");
        test::zapisat(papka_ / "en.json", R"J({
 "privet": "Hello, {imya}!",
 "pustoy_v_ar": "English text",
 "mnozh": {"one": "{n} recording", "other": "{n} recordings"},
 "tolko_en_mnozh": {"one": "{n} item of {kto}", "other": "{n} items of {kto}"},
 "obekt_v_ru": "plain english",
 "podskazka": "Hold {klavisha} and speak",
 "keys": {"right alt": "Right Alt", "f9": "F9 (en)"}
})J");
        test::zapisat(papka_ / "ar.json", R"J({"privet": "مرحبا {imya}", "pustoy_v_ar": "", "keys": {}})J");
        test::zapisat(papka_ / "de.json", R"J({"privet": null, "keys": {"f9": "F9 (de)"}})J");
        test::zapisat(papka_ / "kk.json", R"J({"keys": {"f9": "F9 (kk)", "space": "Бос орын"}})J");
        test::zapisat(papka_ / "fr.json", R"(["not", "an", "object"])");
        test::zapisat(papka_ / "ja.json", R"({broken)");
        zadat_papku(papka_.put());
        ustanovit("ru", test::sreda_iz({}), false);
    }
    void TearDown() override {
        ustanovit("ru", test::sreda_iz({}), false);
        zadat_papku(prezhnyaya_);
    }
    test::VremennayaPapka papka_;
    fs::path prezhnyaya_;
};

TEST_F(YazykiTest, CepochkaZapasnyhYazykov) {
    ustanovit("ar", test::sreda_iz({}), false);
    EXPECT_EQ(t("privet", {{"imya", "Ali"}}), "مرحبا Ali");
    EXPECT_EQ(t("pustoy_v_ar"), "English text");  // "" in ar counts as absent
    EXPECT_EQ(t("tolko_ru"), "только по-русски");
    EXPECT_EQ(t("net_takogo"), "");
    ustanovit("de", test::sreda_iz({}), false);
    EXPECT_EQ(t("privet", {{"imya", "Anna"}}), "Hello, Anna!");  // null in de counts as absent
    // Broken files are empty tables and the chain covers them.
    ustanovit("fr", test::sreda_iz({}), false);
    EXPECT_EQ(t("privet", {{"imya", "A"}}), "Hello, A!");
    ustanovit("ja", test::sreda_iz({}), false);
    EXPECT_EQ(t("tolko_ru"), "только по-русски");
}

TEST_F(YazykiTest, ShablonBezZnacheniyINesZnacheniyami) {
    EXPECT_EQ(t("privet"), "Привет, {imya}!");
    EXPECT_EQ(t("skobki"), "{{буквально}} {x}");
    EXPECT_EQ(t("skobki", {{"x", "1"}}), "{буквально} 1");
    EXPECT_EQ(t("skobki", {}), "{буквально} {x}");
}

TEST_F(YazykiTest, MnozhestvennoeChisloVTekste) {
    // A plural object met by t gives "" and stops the chain, even though en has a string.
    EXPECT_EQ(t("obekt_v_ru"), "");
    EXPECT_EQ(mn(1, "mnozh"), "1 запись");
    EXPECT_EQ(mn(3, "mnozh"), "3 записи");
    EXPECT_EQ(mn(5, "mnozh"), "5 записей (other)");  // no many: other
    EXPECT_EQ(mn(5, "ru_mnozh"), "5 слово");         // no many, no other: the first entry
    EXPECT_EQ(mn(21.7, "mnozh"), "21.7 запись");
    ustanovit("de", test::sreda_iz({}), false);
    EXPECT_EQ(mn(1, "mnozh"), "1 recording");  // found in en: the English rule decides
    EXPECT_EQ(mn(0, "mnozh"), "0 recordings");
    EXPECT_EQ(mn(1, "tolko_en_mnozh", {{"kto", "X"}}), "1 item of X");
    EXPECT_EQ(mn(2, "privet"), "");
}

TEST(Forma, PravilaYazykov) {
    struct Sluchay {
        std::string kod;
        std::vector<double> chisla;
        std::string kategoriya;
    };
    const std::vector<Sluchay> sluchai = {
        {"ru", {1, 21, 101, -1, 1.9}, "one"},
        {"ru", {2, 22, 102, 4}, "few"},
        {"ru", {0, 5, 11, 12, 14, 111, 112}, "many"},
        {"ar", {0}, "zero"},
        {"ar", {1}, "one"},
        {"ar", {2}, "two"},
        {"ar", {3, 10, 103}, "few"},
        {"ar", {11, 99, 111}, "many"},
        {"ar", {100, 101, 102, 1000}, "other"},
        {"fr", {0, 1}, "one"},
        {"pt", {2, 100}, "other"},
        {"hi", {1}, "one"},
        {"ja", {0, 1, 2}, "other"},
        {"zh", {1}, "other"},
        {"en", {1}, "one"},
        {"en", {0, 2, 11}, "other"},
        {"kk", {1}, "one"},
        {"tr", {0}, "other"},
    };
    for (const auto& s : sluchai)
        for (double n : s.chisla) EXPECT_EQ(forma(n, s.kod), s.kategoriya) << s.kod << " " << n;
}

TEST(KodIz, Tablica) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> sluchai = {
        {"fr-CA", "fr"},
        {"pt_BR.UTF-8", "pt"},
        {"zh-Hans-CN", "zh"},
        {"zh_Hant", "zh"},
        {"in", "id"},
        {"in_ID", "id"},
        {"iw", std::nullopt},
        {"iw_IL", std::nullopt},
        {"C", std::nullopt},
        {"POSIX", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {" de_DE@euro ", "de"},
        {"KK_kz", "kk"},
        {"en_US.UTF-8@x", "en"},
        {"xx", std::nullopt},
    };
    for (const auto& [vhod, itog] : sluchai) EXPECT_EQ(kod_iz(vhod), itog) << vhod.value_or("<nothing>");
}

TEST(SistemnyyYazyk, IzSredy) {
    auto sreda = test::sreda_iz({{"LANGUAGE", "xx_YY:de_DE"}, {"LANG", "fr_FR.UTF-8"}});
    EXPECT_EQ(kandidaty(sreda, false), (std::vector<std::string>{"xx_YY", "de_DE", "", "", "fr_FR.UTF-8"}));
    EXPECT_EQ(sistemnyy(sreda, false), "de");
    EXPECT_EQ(sistemnyy(test::sreda_iz({}), false), "en");
    EXPECT_EQ(sistemnyy(test::sreda_iz({{"LC_MESSAGES", "C"}, {"LANG", "ko_KR"}}), false), "ko");
    // On Windows the environment is not consulted; the system's names are.
    EXPECT_EQ(sistemnyy(sreda, true, [] { return std::vector<std::string>{"tr-TR"}; }), "tr");
    EXPECT_EQ(sistemnyy(sreda, true, [] { return std::vector<std::string>{}; }), "en");
    EXPECT_EQ(vybrat("kk", sreda, false), "kk");
    EXPECT_EQ(vybrat("", sreda, false), "de");
    EXPECT_EQ(vybrat("he", sreda, false), "de");
}

TEST_F(YazykiTest, ImenaKlavish) {
    EXPECT_EQ(imya_klavishi("right alt"), "Правый Alt");
    ustanovit("kk", test::sreda_iz({}), false);
    EXPECT_EQ(imya_klavishi("f9"), "F9 (kk)");
    EXPECT_EQ(imya_klavishi("esc"), "Esc");  // from ru at the end of the chain
    EXPECT_EQ(imya_klavishi("scroll lock", "Scroll"), "Scroll");
    EXPECT_EQ(imya_klavishi("scroll lock"), "SCROLL LOCK");
    EXPECT_EQ(imya_klavishi(""), "");
}

TEST_F(YazykiTest, VseStrokiDlyaStranicy) {
    Json kk = vse_stroki("kk");
    EXPECT_EQ(kk["keys"]["f9"], "F9 (kk)");
    EXPECT_EQ(kk["keys"]["right alt"], "Right Alt");
    EXPECT_EQ(kk["keys"]["esc"], "Esc");
    EXPECT_EQ(kk["keys"]["space"], "Бос орын");
    EXPECT_EQ(kk["privet"], "Hello, {imya}!");
    EXPECT_EQ(kk["tolko_ru"], "только по-русски");
    EXPECT_EQ(kk["mnozh"],
              Json::parse(R"({"one": "{n} recording", "other": "{n} recordings"})"));  // whole, not merged
}

TEST_F(YazykiTest, ObrazecVozvrashchaetZnacheniya) {
    ustanovit("en", test::sreda_iz({}), false);
    auto o = obrazec("podskazka");
    auto z = o.razobrat(t("podskazka", {{"klavisha", "Right Alt (x)"}}));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->at("klavisha"), "Right Alt (x)");
    EXPECT_FALSE(o.razobrat("Press F9 and speak"));
    EXPECT_FALSE(o.razobrat("Hold  and speak"));  // a placeholder takes at least one character
    Obrazec obr("a.b {x} [{y}]?");
    auto r = obr.razobrat("a.b 1 2 [3]?");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("x"), "1 2");
    EXPECT_EQ(r->at("y"), "3");
    EXPECT_FALSE(obr.razobrat("aXb 1 [3]?"));
}

TEST_F(YazykiTest, PoRusskiTolkoVEtomPotoke) {
    ustanovit("en", test::sreda_iz({}), false);
    {
        PoRusski r;
        EXPECT_EQ(tekushchiy(), "ru");
        EXPECT_EQ(dlya_servera(), "en");
        EXPECT_EQ(t("privet", {{"imya", "A"}}), "Привет, A!");
        std::string v_drugom;
        std::thread([&] { v_drugom = tekushchiy(); }).join();
        EXPECT_EQ(v_drugom, "en");
        { PoRusski vlozhennyy; }
        EXPECT_EQ(tekushchiy(), "ru");
    }
    EXPECT_EQ(tekushchiy(), "en");
    try {
        po_russki([] {
            EXPECT_EQ(tekushchiy(), "ru");
            throw std::runtime_error("x");
        });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(tekushchiy(), "en");
    EXPECT_TRUE(rtl("ar"));
    EXPECT_FALSE(rtl());
}

TEST_F(YazykiTest, KonstantaStrokaChitaetSeychas) {
    static constexpr Stroka PRIVET("tolko_ru");
    EXPECT_EQ(std::string(PRIVET), "только по-русски");
    ustanovit("en", test::sreda_iz({}), false);
    static constexpr Stroka P2("podskazka");
    EXPECT_EQ(P2.tekst(), "Hold {klavisha} and speak");
}

TEST_F(YazykiTest, KeshZapolnyaetsyaBezopasnoIzMnogihPotokov) {
    std::vector<std::thread> potoki;
    std::atomic<int> plohih{0};
    for (int i = 0; i < 8; ++i) {
        potoki.emplace_back([&] {
            for (int k = 0; k < 200; ++k)
                if (t("tolko_ru") != "только по-русски") ++plohih;
        });
    }
    for (auto& p : potoki) p.join();
    EXPECT_EQ(plohih, 0);
}

TEST(YazykUstanovki, TolkoKogdaNuzhno) {
    auto de = test::sreda_iz({{"LANG", "de_DE.UTF-8"}});
    auto en = test::sreda_iz({{"LANG", "en_US.UTF-8"}});
    EXPECT_EQ(iz_ustanovki("", "de", de, false), std::nullopt);
    EXPECT_EQ(iz_ustanovki("", "de", en, false), "de");
    EXPECT_EQ(iz_ustanovki("fr", "de", en, false), std::nullopt);
    EXPECT_EQ(iz_ustanovki("", "DE", en, false), std::nullopt);  // compared exactly
    EXPECT_EQ(iz_ustanovki("", std::nullopt, en, false), std::nullopt);
    int chteniy = 0;
    EXPECT_EQ(yazyk_ustanovki([&]() -> std::optional<std::string> {
                  return ++chteniy == 1 ? "kk" : std::optional<std::string>();
              }),
              "kk");
    EXPECT_EQ(yazyk_ustanovki([]() -> std::optional<std::string> { throw std::runtime_error("no rights"); }),
              std::nullopt);
    EXPECT_EQ(yazyk_ustanovki({}), std::nullopt);
}

TEST(YazykiNastoyashchie, DoUstanovkiRusskiy) {
    // The real files: Russian until start-up sets a language.
    EXPECT_EQ(dlya_servera(), "ru");
    EXPECT_EQ(yazyki::YAZYKI.size(), 19U);
    EXPECT_TRUE(fs::exists(fail("ru")));
    EXPECT_FALSE(t("uzhe_zapushchen").empty());
}

}  // namespace
}  // namespace talvo::yazyki
