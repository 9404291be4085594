#include "ui/trey_menyu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sloy/sloy_vstavka.h"
#include "ui/znachok.h"
#include "yadro/config.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

struct TreyMenyu : ::testing::Test {
    void SetUp() override { yazyki::ustanovit(Json("en")); }
    void TearDown() override { yazyki::ustanovit(Json("ru")); }
};

std::array<int, 4> pikseli(const std::vector<std::uint8_t>& px, int r, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(r) + static_cast<size_t>(x)) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

TEST(Risunok, TheLayoutScaledWithHalvesToEven) {
    struct Sluchay {
        const char* kod;
        int razmer;
        std::vector<Figura> figury;
    };
    // Boxes as drawn: the far corner pixel is covered, so its edge is one further.
    const std::vector<Sluchay> sluchai = {
        {"zapis",
         64,
         {{true, {0, 0, 64, 64}, "#202124"},
          {true, {4, 4, 60, 60}, "#ffffff"},
          {true, {8, 8, 56, 56}, "#d93025"}}},
        {"gotov",
         32,
         {{true, {0, 0, 33, 33}, "#202124"},
          {true, {2, 2, 31, 31}, "#ffffff"},
          {true, {4, 4, 29, 29}, "#4a6fa5"}}},
        {"oshibka",
         64,
         {{true, {0, 0, 64, 64}, "#202124"},
          {true, {4, 4, 60, 60}, "#ffffff"},
          {true, {8, 8, 56, 56}, "#5f6368"},
          {false, {29, 14, 36, 41}, "#ffffff"},
          {false, {29, 46, 36, 53}, "#ffffff"}}},
        // 29 × 0.5 = 14.5 goes to 14, 35 × 0.5 = 17.5 to 18, 52 × 0.5 = 26.
        {"oshibka",
         32,
         {{true, {0, 0, 33, 33}, "#202124"},
          {true, {2, 2, 31, 31}, "#ffffff"},
          {true, {4, 4, 29, 29}, "#5f6368"},
          {false, {14, 7, 19, 21}, "#ffffff"},
          {false, {14, 23, 19, 27}, "#ffffff"}}},
        {"otpravka",
         16,
         {{true, {0, 0, 17, 17}, "#202124"},
          {true, {1, 1, 16, 16}, "#ffffff"},
          {true, {2, 2, 15, 15}, "#f0a500"}}},
    };
    for (const Sluchay& s : sluchai)
        EXPECT_EQ(figury_risunka(s.kod, s.razmer), s.figury) << s.kod << " " << s.razmer;
}

TEST(Risunok, ThePixels) {
    const std::vector<std::uint8_t> zapis = risunok("zapis");
    ASSERT_EQ(zapis.size(), 64u * 64u * 4u);
    EXPECT_EQ(pikseli(zapis, 64, 0, 0)[3], 0) << "the corner outside the circle is transparent";
    EXPECT_EQ(pikseli(zapis, 64, 32, 32), (std::array<int, 4>{0xd9, 0x30, 0x25, 255}));
    EXPECT_EQ(pikseli(zapis, 64, 32, 1), (std::array<int, 4>{0x20, 0x21, 0x24, 255})) << "the dark ring";
    EXPECT_EQ(pikseli(zapis, 64, 32, 5), (std::array<int, 4>{255, 255, 255, 255})) << "the white ring";
    EXPECT_EQ(pikseli(zapis, 64, 32, 63)[3], 255) << "the far corner row is drawn";
    // The exclamation mark only for trouble.
    const std::vector<std::uint8_t> oshibka = risunok("oshibka");
    EXPECT_EQ(pikseli(oshibka, 64, 32, 20), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pikseli(oshibka, 64, 32, 50), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pikseli(oshibka, 64, 32, 43), (std::array<int, 4>{0x5f, 0x63, 0x68, 255}))
        << "between stroke and dot";
    EXPECT_EQ(pikseli(risunok("gotov"), 64, 32, 20), (std::array<int, 4>{0x4a, 0x6f, 0xa5, 255}));
    EXPECT_EQ(risunok("gotov", 32).size(), 32u * 32u * 4u);
}

const PunktTreya* nayti(const std::vector<PunktTreya>& m, const std::string& deystvie) {
    for (const PunktTreya& p : m)
        if (p.deystvie == deystvie) return &p;
    return nullptr;
}

std::vector<std::string> deystviya(const std::vector<PunktTreya>& m) {
    std::vector<std::string> v;
    for (const PunktTreya& p : m) v.push_back(p.deystvie);
    return v;
}

TEST_F(TreyMenyu, RowsWithAndWithoutTheWindow) {
    Sostoyanie sost;
    const Podskazka podskazka = std::string("Hold F9 and speak");
    const auto s_oknom = menyu_treya(sost, podskazka, true, {"один", "два"}, {});
    EXPECT_EQ(deystviya(s_oknom), (std::vector<std::string>{"okno", "", "-", "posledniya", "istoriya",
                                                            "nastroyki", "-", "", "vyhod"}));
    EXPECT_TRUE(s_oknom[0].glavnyy) << "a click on the icon opens the window";
    EXPECT_FALSE(s_oknom[1].vkl) << "the state line is text";
    EXPECT_EQ(s_oknom[7].metka, "Talvo " + VERSION);
    const PunktTreya* istoriya = nayti(s_oknom, "istoriya");
    ASSERT_NE(istoriya, nullptr);
    EXPECT_EQ(deystviya(istoriya->pod), (std::vector<std::string>{"povtor", "povtor", "-", "vsya_istoriya"}));
    EXPECT_EQ(istoriya->pod[1].nomer, 1u);
    EXPECT_EQ(istoriya->pod[0].metka, "один");

    // No window server: no open, no settings, no whole history; an empty history.
    const auto bez_okna = menyu_treya(sost, podskazka, false, {}, {});
    EXPECT_EQ(deystviya(bez_okna),
              (std::vector<std::string>{"", "-", "posledniya", "istoriya", "-", "", "vyhod"}));
    EXPECT_FALSE(nayti(bez_okna, "posledniya")->vkl);
    const auto& pusto = nayti(bez_okna, "istoriya")->pod;
    ASSERT_EQ(pusto.size(), 1u);
    EXPECT_EQ(pusto[0].metka, yazyki::t("tr_pusto"));
    EXPECT_FALSE(pusto[0].vkl);
}

TEST_F(TreyMenyu, TheHistorySubmenuHoldsTenShortened) {
    Sostoyanie sost;
    std::vector<std::string> teksty;
    for (int i = 0; i < 12; ++i) teksty.push_back(std::string(50, static_cast<char>('a' + i)));
    const auto m = menyu_treya(sost, std::string(), false, teksty, {});
    const auto& pod = nayti(m, "istoriya")->pod;
    ASSERT_EQ(pod.size(), 10u);
    EXPECT_EQ(pod[0].metka, korotko(teksty[0]));
    EXPECT_EQ(pod[9].nomer, 9u);
}

TEST_F(TreyMenyu, UpdateItems) {
    struct Sluchay {
        const char* chto;
        bool novaya;
        bool obnovlyatel;
        bool mozhno;
        std::optional<std::string> slova;
        bool idet;
        std::string deystvie;  // "" no update item
        std::string metka;
        bool vkl;
    };
    const std::vector<Sluchay> sluchai = {
        {"no newer version", false, true, true, std::nullopt, false, "", "", true},
        {"no updater", true, false, false, std::nullopt, false, "skachat",
         yazyki::t("tr_skachat_novuyu", {{"v", "9.1"}}), true},
        {"cannot install it", true, true, false, std::nullopt, false, "skachat",
         yazyki::t("tr_skachat_novuyu", {{"v", "9.1"}}), true},
        {"can install it", true, true, true, std::nullopt, false, "obnovit",
         yazyki::t("tr_obnovit_do", {{"v", "9.1"}}), true},
        {"installing", true, true, true, std::string("Downloading 9.1: 40%"), true, "obnovit",
         "Downloading 9.1: 40%", false},
        {"stopped with words", true, true, true, std::string("Waiting: a recording runs"), false, "obnovit",
         "Waiting: a recording runs", true},
    };
    for (const Sluchay& s : sluchai) {
        Sostoyanie sost;
        if (s.novaya) sost.novaya(Json{{"version", "9.1"}, {"url", "https://example.com/t.exe"}});
        ObnovlenieDlyaMenyu obn;
        if (s.obnovlyatel)
            obn = {[&s](const Json& n) { return s.mozhno && n["version"] == "9.1"; },
                   [&s](const Json&) { return s.slova; }, [&s] { return s.idet; }};
        const auto m = menyu_treya(sost, std::string(), true, {}, obn);
        const PunktTreya* obnovit = nayti(m, "obnovit");
        const PunktTreya* skachat = nayti(m, "skachat");
        EXPECT_FALSE(obnovit && skachat) << s.chto;
        const PunktTreya* p = obnovit ? obnovit : skachat;
        if (s.deystvie.empty()) {
            EXPECT_EQ(p, nullptr) << s.chto;
            continue;
        }
        ASSERT_NE(p, nullptr) << s.chto;
        EXPECT_EQ(p->deystvie, s.deystvie) << s.chto;
        EXPECT_EQ(p->metka, s.metka) << s.chto;
        EXPECT_EQ(p->vkl, s.vkl) << s.chto;
        EXPECT_EQ(m[m.size() - 2].metka, "Talvo " + VERSION) << "the update item sits above the version";
    }
}

TEST_F(TreyMenyu, RightToLeftLabelsAreOneEmbedding) {
    EXPECT_EQ(po_napravleniyu("abc", false), "abc");
    EXPECT_EQ(po_napravleniyu("abc", true),
              "\u202B"
              "abc"
              "\u202C");
    yazyki::ustanovit(Json("ar"));
    ASSERT_TRUE(yazyki::rtl());
    Sostoyanie sost;
    sost.novaya(Json{{"version", "9.1"}});
    const auto m = menyu_treya(sost, std::string("F9"), true, {"Talvo نص"}, {});
    auto obernuto = [](const std::string& s) {
        return s.rfind("\u202B", 0) == 0 && s.size() >= 3 && s.compare(s.size() - 3, 3, "\u202C") == 0;
    };
    std::vector<const PunktTreya*> vse;
    for (const PunktTreya& p : m) {
        vse.push_back(&p);
        for (const PunktTreya& q : p.pod) vse.push_back(&q);
    }
    for (const PunktTreya* p : vse) {
        if (p->deystvie == "-") continue;
        if (p->metka == "Talvo " + VERSION)
            EXPECT_FALSE(obernuto(p->metka)) << "the version line stays as it is";
        else
            EXPECT_TRUE(obernuto(p->metka)) << p->deystvie << ": " << p->metka;
    }
}

TEST(NablyudenieTreya, WhatARoundRedoes) {
    NablyudenieTreya n;
    VzglyadTreya v{"gotov", "Talvo: ready", std::nullopt, "Hold F9", "en", 100, SnimokObnovleniya{}};
    struct Shag {
        const char* chto;
        std::function<void(VzglyadTreya&)> izmenit;
        bool risunok;
        bool menyu;
    };
    const std::vector<Shag> shagi = {
        {"the first round", [](VzglyadTreya&) {}, true, true},
        {"nothing changed", [](VzglyadTreya&) {}, false, false},
        {"only the tooltip", [](VzglyadTreya& x) { x.podpis = "other"; }, false, false},
        {"the kind", [](VzglyadTreya& x) { x.kod = "zapis"; }, true, true},
        {"the language", [](VzglyadTreya& x) { x.yazyk = "ar"; }, true, true},
        {"the hint", [](VzglyadTreya& x) { x.podskazka = "Press F8"; }, true, true},
        {"a newer version",
         [](VzglyadTreya& x) {
             x.novaya = Json{{"version", "9.1"}};
         },
         true, true},
        {"the history file", [](VzglyadTreya& x) { x.vremya_istorii = 200; }, true, true},
        {"the history file unreadable", [](VzglyadTreya& x) { x.vremya_istorii.reset(); }, true, true},
        {"the update's progress",
         [](VzglyadTreya& x) {
             x.snimok = SnimokObnovleniya{true, std::nullopt};
         },
         false, true},
        {"the same again", [](VzglyadTreya&) {}, false, false},
    };
    for (const Shag& s : shagi) {
        s.izmenit(v);
        const auto itog = n.shag(v);
        EXPECT_EQ(itog.risunok, s.risunok) << s.chto;
        EXPECT_EQ(itog.menyu, s.menyu) << s.chto;
    }
}

TEST_F(TreyMenyu, InsertAgainBringsThePersonsWindowBackUnderTheInsertionLock) {
    for (const bool vernulos : {true, false}) {
        Sostoyanie sost;
        std::vector<double> pauzy;
        std::vector<std::string> vstavleno;
        bool zamok_zanyat = false;
        PovtorVstavki povtor(
            [&](const std::string& t) {
                // Another thread cannot take the insertion lock while the text goes in.
                std::thread([&] {
                    zamok_zanyat = !ZAMOK_VSTAVKI.try_lock();
                    if (!zamok_zanyat) ZAMOK_VSTAVKI.unlock();
                }).join();
                vstavleno.push_back(t);
            },
            sost, [&] { return vernulos; }, [&](double s) { pauzy.push_back(s); });
        povtor.vypolnit("снова");
        EXPECT_EQ(vstavleno, std::vector<std::string>{"снова"});
        EXPECT_TRUE(zamok_zanyat);
        EXPECT_EQ(pauzy, vernulos ? (std::vector<double>{0.4, 0.15}) : (std::vector<double>{0.4}));
        EXPECT_EQ(sost.oshibka(), std::nullopt);
    }
}

TEST_F(TreyMenyu, AFailedInsertAgainBecomesThePlainError) {
    Sostoyanie sost;
    PovtorVstavki povtor([](const std::string&) { throw SvyaziNet("окно закрыто"); }, sost,
                         [] { return false; }, [](double) {});
    povtor.vypolnit("текст");
    EXPECT_EQ(sost.oshibka(), yazyki::t("tr_istoriya") + ": SvyaziNet: окно закрыто");
    EXPECT_EQ(sost.seychas().first, "oshibka");
}

}  // namespace
}  // namespace talvo
