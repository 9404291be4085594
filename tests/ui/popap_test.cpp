#include "ui/popap.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtury.h"
#include "ui/trey.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo::popap {
namespace {

using Para = std::pair<std::string, std::string>;

struct PopapTest : ::testing::Test {
    void SetUp() override { yazyki::ustanovit(Json("en")); }
};

TEST_F(PopapTest, Texts) {
    const std::vector<std::pair<double, std::string>> sluchai = {
        {7, "0:07"}, {59.9, "0:59"}, {-1, "0:00"}, {600, "10:00"}, {6005, "100:05"}};
    for (const auto& [sek, ozhid] : sluchai) EXPECT_EQ(vremya(sek), ozhid) << sek;
    EXPECT_EQ(tekst_zapisi(7), yazyki::t("pp_zapis", {{"vremya", "0:07"}}));
    EXPECT_EQ(podskazka_zapisi("F9", "derzhat"), yazyki::t("pp_otpustite", {{"klavisha", "F9"}}));
    EXPECT_EQ(podskazka_zapisi("F9"), yazyki::t("pp_stop", {{"klavisha", "F9"}}));
    yazyki::ustanovit(Json("ru"));
    EXPECT_EQ(tekst_vstavleno(5), yazyki::t("pp_vstavleno", {{"slova", yazyki::mn(5, "pp_slov")}}));
    EXPECT_NE(slova(1), slova(5)) << "the plural form follows the number";
}

// A frame that has no fade and equals the current one is not drawn again.
struct SchetnoeOkno : OknoPopapa {
    int* sozdano;
    int* obnovleno;
    bool padat;
    SchetnoeOkno(int* s, int* o, bool p) : sozdano(s), obnovleno(o), padat(p) {}
    void sozdat(Popap&) override {
        ++*sozdano;
        if (padat) throw std::runtime_error("нет окна");
    }
    void obnovit() override { ++*obnovleno; }
};

TEST_F(PopapTest, FramesRedrawOnlyWhenTheyChangeAndFadeOnlyTroublesAndInserted) {
    int sozdano = 0, obnovleno = 0;
    Popap p(std::make_unique<SchetnoeOkno>(&sozdano, &obnovleno, false));
    p.zapis(1, std::vector<double>{0, 0.5}, "подсказка");
    p.zapis(1.5, std::vector<double>{0, 0.5}, "подсказка");
    EXPECT_EQ(obnovleno, 1) << "the same recording frame is not drawn again";
    p.zapis(2, std::vector<double>{0, 0.5}, "подсказка");
    EXPECT_EQ(obnovleno, 2);
    p.pogasit();
    EXPECT_EQ(p.pokazano()->first, "zapis") << "a recording frame has no fade";
    p.vstavleno(3);
    p.vstavleno(3);
    EXPECT_EQ(obnovleno, 4) << "a frame with a fade is shown again, restarting its fade";
    EXPECT_EQ(p.kadr()->gasnet_s, VSTAVLENO_S);
    p.pogasit();
    EXPECT_FALSE(p.pokazano());
    p.skryt();
    EXPECT_EQ(obnovleno, 5) << "hiding nothing tells the window nothing";
    p.vhod("нажмите Войти");
    EXPECT_EQ(*p.pokazano(), Para("oshibka", SNACHALA_VOYDITE.tekst()));
    EXPECT_EQ(p.detali().podskazka, "нажмите Войти");
    EXPECT_EQ(sozdano, 1) << "the window is created once";
}

TEST_F(PopapTest, AWindowThatCannotBeCreatedBreaksThePopupForGood) {
    int sozdano = 0, obnovleno = 0;
    test::ZapisannyyLog log;
    Popap p(std::make_unique<SchetnoeOkno>(&sozdano, &obnovleno, true), log.funkciya());
    EXPECT_FALSE(p.prigotovit());
    p.rasshifrovka();
    EXPECT_FALSE(p.prigotovit());
    EXPECT_EQ(sozdano, 1);
    EXPECT_TRUE(p.slomana());
    EXPECT_TRUE(log.est("попап: ")) << "the failure is journaled";
    EXPECT_TRUE(log.est("нет окна — дальше без него"));
    EXPECT_EQ(p.pokazano()->first, "rasshifrovka") << "the frame is still remembered";
    Popap bez_okna;
    EXPECT_FALSE(bez_okna.prigotovit());
    EXPECT_FALSE(bez_okna.slomana());
}

// The driver over a state, a queue on disk and a clock that moves only when told.
struct Stsena {
    test::TestovyeChasy chasy;
    Sostoyanie sost;
    std::set<Nomer> na_diske;
    Popap popap;
    bool slyshno = true;
    Vedushchiy v{popap,
                 sost,
                 [this] { return na_diske; },
                 chasy,
                 GASNET_S,
                 [this] {
                     return std::make_pair(std::optional<std::vector<double>>({0.2, 0.4}), slyshno);
                 },
                 [] { return std::string("F9 — стоп"); }};

    std::optional<Para> shag(double cherez = PAUZA_S) {
        chasy.sdvinut(cherez);
        v.shag();
        return popap.pokazano();
    }
    // A press, sound written, a recording of `sek` seconds, its number.
    void zapis(Nomer seq, double sek) {
        v.nazhatie();
        v.pishet();
        sost.zapis(true);
        for (double t = 0; t < sek; t += PAUZA_S) shag();
        sost.zapis(false);
        na_diske.insert(seq);
        v.zapisano(seq);
    }
    void vstavit(Nomer seq, const std::string& tekst) {
        sost.vstavleno(tekst);
        na_diske.erase(seq);
    }
};

TEST_F(PopapTest, AShortRecordingIsShownAndHeldForASecond) {
    Stsena s;
    s.v.nazhatie();
    s.v.pishet();
    EXPECT_EQ(s.popap.pokazano()->first, "zapis") << "shown at once, before any poll";
    EXPECT_EQ(s.shag(0.5)->first, "zapis") << "held although the state never showed the recording";
    EXPECT_FALSE(s.shag(0.6)) << "then gone: nothing of this run waits";
}

TEST_F(PopapTest, SilenceTurnsTheHintAfterThreeSecondsAndTheTimeCounts) {
    Stsena s;
    s.slyshno = false;
    s.v.nazhatie();
    s.v.pishet();
    s.sost.zapis(true);
    s.shag(2.9);
    EXPECT_EQ(s.popap.detali().podskazka, "F9 — стоп");
    EXPECT_EQ(s.popap.pokazano()->second, tekst_zapisi(2.9));
    s.shag(0.1);
    EXPECT_EQ(s.popap.detali().podskazka, NE_SLYSHU.tekst());
    s.shag(7.0);
    EXPECT_EQ(s.popap.pokazano()->second, tekst_zapisi(10));
    EXPECT_EQ(s.popap.detali().polosy, (std::vector<double>{0.2, 0.4}));
}

TEST_F(PopapTest, TwoRecordingsShowTranscribingThenOneInsertedFrameWithAllTheirWords) {
    Stsena s;
    s.vstavit(0, "одно слово прежнего запуска");  // before this run's recordings: not counted
    EXPECT_FALSE(s.shag());
    s.zapis(1, 1.0);
    s.zapis(2, 1.0);
    EXPECT_EQ(s.shag()->first, "rasshifrovka");
    s.vstavit(1, "раз два три");
    EXPECT_EQ(s.shag()->first, "rasshifrovka") << "the second still waits";
    s.vstavit(2, "четыре пять шесть семь");
    EXPECT_EQ(*s.shag(), Para("ok", tekst_vstavleno(7)));
    EXPECT_EQ(s.shag(0.5)->first, "ok");
    EXPECT_FALSE(s.shag(0.6)) << "the inserted frame is held for a second";
}

TEST_F(PopapTest, AnInsertionOfAnEarlierRunAddsNoWords) {
    Stsena s;
    s.v.nazhatie();
    s.vstavit(9, "текст из прошлого запуска");
    EXPECT_FALSE(s.shag());
    s.zapis(1, 0.4);
    s.vstavit(1, "два слова");
    EXPECT_EQ(*s.shag(), Para("ok", tekst_vstavleno(2)));
}

TEST_F(PopapTest, ALastingTroubleShowsOnceForSixSecondsAndAgainAfterTheNextPress) {
    Stsena s;
    s.zapis(1, 0.4);
    s.sost.beda("otpravka", "нет связи");
    EXPECT_EQ(*s.shag(), Para("oshibka", "нет связи"));
    EXPECT_EQ(s.shag(5.5)->first, "oshibka");
    EXPECT_FALSE(s.shag(0.6))
        << "after six seconds the trouble frame gives way; the same trouble stays quiet";
    EXPECT_FALSE(s.shag(10));
    s.v.nazhatie();
    EXPECT_EQ(*s.shag(), Para("oshibka", "нет связи")) << "a press lets it show again";
}

TEST_F(PopapTest, TheMicrophonesTroubleGoesBeforeTheSendingOne) {
    Stsena s;
    s.v.nazhatie();
    s.sost.beda("otpravka", "нет связи");
    s.sost.beda("mikrofon", "микрофон не открылся");
    s.sost.beda("klavisha", "клавиша занята");
    EXPECT_EQ(*s.shag(), Para("oshibka", "микрофон не открылся"));
}

TEST_F(PopapTest, ATroubleFromStartUpWaitsForThePressAndShowsOnceAfterTheRecording) {
    Stsena s;
    s.sost.beda("vstavka", "окно не принимает текст");
    EXPECT_FALSE(s.shag());
    EXPECT_FALSE(s.shag(5));
    s.zapis(1, 1.0);
    EXPECT_EQ(*s.shag(), Para("oshibka", "окно не принимает текст")) << "when the recording frame gives way";
    s.shag(6.1);
    s.sost.beda("vstavka", std::nullopt);
    EXPECT_EQ(s.shag()->first, "rasshifrovka");
}

TEST_F(PopapTest, APressWithoutLoginShowsTheSignInFrameForFiveSeconds) {
    Stsena s;
    s.v.bez_vhoda("Откройте окно Talvo и войдите");
    EXPECT_EQ(*s.popap.pokazano(), Para("oshibka", SNACHALA_VOYDITE.tekst()));
    EXPECT_EQ(s.shag(4.8)->first, "oshibka");
    EXPECT_FALSE(s.shag(0.3));
}

TEST_F(PopapTest, LayoutTable) {
    const Shirina shirina = [](const std::string& t, const std::string& shrift) {
        return static_cast<int>(t.size()) * (shrift == "t" ? 10 : 7);
    };
    const std::string sto(10, 'x');  // 100 px in the main font
    {
        const auto [el, w] = razmetka("ok", sto, {}, shirina, 1, false);
        EXPECT_EQ(w, 160);
        EXPECT_EQ(el[0], (Element{"galka", 16, 18, {}, {}}));
        EXPECT_EQ(el[1], (Element{"tekst", 44, 100, {}, sto}));
    }
    {
        const auto [el, w] = razmetka("ok", sto, {}, shirina, 1, true);
        EXPECT_EQ(w, 160);
        EXPECT_EQ(el[0].x, 126) << "the check mark on the right";
        EXPECT_EQ(el[1].x, 16);
    }
    {
        // Dot 10, two bars 3+2+3, text, separator, hint 5 × 7 = 35 px.
        const auto [el, w] = razmetka("zapis", sto, {std::vector<double>{0, 1}, "hhhhh"}, shirina, 1, false);
        ASSERT_EQ(el.size(), 5u);
        EXPECT_EQ(el[0], (Element{"tochka", 16, 10, {}, {}}));
        EXPECT_EQ(el[1], (Element{"polosy", 36, 8, {3, 18}, {}}));
        EXPECT_EQ(el[2].x, 54);
        EXPECT_EQ(el[3], (Element{"cherta", 164, 1, {}, {}}));
        EXPECT_EQ(el[4], (Element{"podskazka", 175, 35, {}, "hhhhh"}));
        EXPECT_EQ(w, 226);
        const auto [zerk, w2] =
            razmetka("zapis", sto, {std::vector<double>{0, 1}, "hhhhh"}, shirina, 1, true);
        EXPECT_EQ(zerk[4].x, 16) << "the hint on the left";
        EXPECT_EQ(zerk[0].x, 200) << "the dot on the right";
    }
    {
        // At 1.25: pad R(20) = 20, dot R(12.5) = 12 (half to even), gap R(12.5) = 12, separator R(1.25) = 1.
        const auto [el, w] = razmetka("oshibka", sto, {std::nullopt, "h"}, shirina, 1.25, false);
        EXPECT_EQ(el[0], (Element{"tochka", 20, 12, {}, {}}));
        EXPECT_EQ(el[1].x, 44);
        EXPECT_EQ(el[2].x, 44 + 100 + 12);
        EXPECT_EQ(w, 44 + 100 + 12 + 1 + 12 + 7 + 20);
    }
}

TEST_F(PopapTest, RoundingBarsAndPlace) {
    EXPECT_EQ(okrugl(12.5), 12);
    EXPECT_EQ(okrugl(13.5), 14);
    EXPECT_EQ(okrugl(-0.5), 0);
    EXPECT_EQ(okrugl(2.4999), 2);
    EXPECT_EQ(vysoty({-1, 0, 0.5, 1, 7}, 1), (std::vector<int>{3, 3, 10, 18, 18}));
    EXPECT_EQ(vysoty({1}, 2), (std::vector<int>{36}));
    EXPECT_EQ(vysota(1.5), 60);
    EXPECT_EQ(mesto({0, 0, 1920, 1040}, 300, 40, 1), std::make_pair(810, 952));
    EXPECT_EQ(mesto({1920, 0, 3840, 1080}, 301, 60, 1.5), std::make_pair(2729, 948));
    EXPECT_EQ(mesto({0, 0, 200, 100}, 301, 90, 1), std::make_pair(0, 0))
        << "never off the work area's corner";
}

TEST_F(PopapTest, WindowFrameAtEachScale) {
    // 120 dpi: 50 px high, 60 px above the work area's bottom; 144 dpi: 60 px high.
    EXPECT_EQ(ramka(300, {0, 0, 1920, 1040}, 1.25), (Geometriya{810, 930, 300, 50}));
    EXPECT_EQ(ramka(300, {0, 0, 1920, 1040}, 1.5).h, 60);
    EXPECT_EQ(ramka(5000, {100, 0, 1380, 1000}, 1), (Geometriya{116, 912, 1248, 40}))
        << "a text wider than the work area is cut at 32 pixels less than it";
    EXPECT_EQ(galka(10, 20, 18), (std::array<std::pair<int, int>, 3>{{{15, 29}, {18, 32}, {23, 26}}}));
}

TEST_F(PopapTest, ColoursByKindAndTheme) {
    EXPECT_EQ(TOCHKA.at("zapis"), (Cvet{217, 48, 37}));
    EXPECT_EQ(TOCHKA.at("oshibka"), (Cvet{240, 165, 0}));
    EXPECT_EQ(TEMA.at("temnaya").at("fon"), (Cvet{32, 33, 36}));
    EXPECT_EQ(TEMA.at("svetlaya").at("ok"), (Cvet{31, 157, 99}));
}

TEST_F(PopapTest, TheDriverThreadPollsAndStopsWithTheDriver) {
    Stsena s;
    s.v.zapustit(0.01);
    s.v.nazhatie();
    s.sost.beda("otpravka", "нет связи");
    bool pokazano = false;
    for (int i = 0; i < 500 && !pokazano; ++i) {
        pokazano = s.popap.pokazano().has_value();
        if (!pokazano) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(pokazano);
}

}  // namespace
}  // namespace talvo::popap
