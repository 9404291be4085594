#include "ui/trey_linux.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "yadro/config.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

struct TreyLinuxTest : ::testing::Test {
    void SetUp() override { yazyki::ustanovit(Json("en")); }
    void TearDown() override { yazyki::ustanovit(Json("ru")); }
};

TEST(TreyLinuxMesta, IconSizeFollowsTheScreensDensity) {
    const std::vector<std::pair<std::optional<double>, int>> sluchai = {
        {96.0, 20}, {192.0, 40}, {72.0, 20}, {120.0, 25}, {std::nullopt, 20}, {0.0, 20}, {-5.0, 20}};
    for (const auto& [dpi, r] : sluchai) EXPECT_EQ(razmer_ugla(dpi), r) << dpi.value_or(-1);
}

TEST(TreyLinuxMesta, TheFloatingCornerIsThePrimaryMonitors) {
    const std::vector<Pryamougolnik> dva = {{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    EXPECT_EQ(ugol(dva, 20, 3840, 1080), std::make_pair(3808, 1048));
    EXPECT_EQ(ugol({}, 20, 800, 600), std::make_pair(768, 568)) << "no monitors: the whole screen";
    EXPECT_EQ(ugol({{0, 0, 1280, 1024}, {1280, 0, 1920, 1200}}, 40, 3200, 1200), std::make_pair(1228, 972))
        << "the primary corner, never the dead zone below the shorter monitor";
}

TEST(TreyLinuxMesta, TheMonitorUnderThePointer) {
    const std::vector<Pryamougolnik> dva = {{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    EXPECT_EQ(monitor_pod(100, 100, dva, 3840, 1080), dva[1]);
    EXPECT_EQ(monitor_pod(1920, 0, dva, 3840, 1080), dva[0]) << "the left edge belongs to the monitor";
    EXPECT_EQ(monitor_pod(1919, 1079, dva, 3840, 1080), dva[1]);
    EXPECT_EQ(monitor_pod(5000, 5000, dva, 3840, 1080), dva[0]) << "outside every monitor: the primary";
    EXPECT_EQ(monitor_pod(10, 10, {}, 800, 600), (Pryamougolnik{0, 0, 800, 600}));
}

TEST(TreyLinuxMesta, TheTooltipStaysWhollyOnItsMonitor) {
    const Pryamougolnik m{0, 0, 1920, 1080};
    EXPECT_EQ(mesto_podpisi(10, 10, 300, 30, m), std::make_pair(0, 0));
    EXPECT_EQ(mesto_podpisi(1915, 1070, 300, 30, m), std::make_pair(1620, 1032));
    EXPECT_EQ(mesto_podpisi(500, 500, 300, 30, m), std::make_pair(380, 462));
    // On the right monitor of two it never crosses onto the left one.
    EXPECT_EQ(mesto_podpisi(1925, 5, 300, 30, {1920, 0, 1920, 1080}), std::make_pair(1920, 0));
    // Wider than the monitor: its left edge at the monitor's.
    EXPECT_EQ(mesto_podpisi(1000, 500, 3000, 30, m), std::make_pair(0, 462));
}

TEST(TreyLinuxMesta, TheTrayCell) {
    EXPECT_EQ(razmer_yacheyki(7, 40, 20), std::nullopt) << "too small a cell is ignored";
    EXPECT_EQ(razmer_yacheyki(32, 32, 20), 32);
    EXPECT_EQ(razmer_yacheyki(48, 36, 20), 36);
    EXPECT_EQ(razmer_yacheyki(32, 40, 32), std::nullopt) << "the same size: nothing to redraw";
}

TEST(TreyLinuxMesta, WhatTheIconDraws) {
    const std::vector<Figura> gotov = figury("gotov", 20);
    ASSERT_EQ(gotov.size(), 3u);
    EXPECT_EQ(gotov[0], (Figura{true, {0, 0, 20, 20}, "#202020"}));
    EXPECT_EQ(gotov[1], (Figura{true, {1, 1, 19, 19}, "#ffffff"}));
    EXPECT_EQ(gotov[2], (Figura{true, {2, 2, 18, 18}, "#4a6fa5"}));
    const std::vector<Figura> beda = figury("oshibka", 64);
    ASSERT_EQ(beda.size(), 5u);
    EXPECT_EQ(beda[1].ramka, (std::array<int, 4>{3, 3, 61, 61}));
    EXPECT_EQ(beda[2].cvet, "#5f6368");
    EXPECT_EQ(beda[3], (Figura{false, {29, 14, 35, 40}, "#ffffff"}));
    EXPECT_EQ(beda[4], (Figura{false, {29, 46, 35, 52}, "#ffffff"}));
    EXPECT_EQ(figury("zapis", 40)[2].cvet, "#d93025");
    EXPECT_EQ(figury("otpravka", 40)[2].cvet, "#f0a500");
}

std::vector<std::string> deystviya(const std::vector<PunktMenyu>& p) {
    std::vector<std::string> d;
    for (const PunktMenyu& x : p) d.push_back(x.deystvie.value_or("·") + (x.vkl ? "" : "/off"));
    return d;
}

TEST_F(TreyLinuxTest, TheMenuFollowsTheStateAndWhatExists) {
    Sostoyanie s;
    const Podskazka hint = std::string("Hold F9 and speak");
    EXPECT_EQ(
        deystviya(punkty_menyu(s, hint, false, false)),
        (std::vector<std::string>{"·/off", "-/off", "posledniya/off", "istoriya", "-/off", "·/off", "vyhod"}))
        << "no window: no open and settings items; an empty history: insert-last disabled";
    s.novaya(Json{{"version", "0.7.0"}, {"download_url", "https://example.com/t.deb"}});
    const std::vector<PunktMenyu> p = punkty_menyu(s, hint, true, true);
    EXPECT_EQ(deystviya(p), (std::vector<std::string>{"okno", "·/off", "-/off", "posledniya", "istoriya",
                                                      "nastroyki", "-/off", "skachat", "·/off", "vyhod"}));
    EXPECT_EQ(p[0].metka, "Open Talvo");
    EXPECT_EQ(p[1].metka, "Ready — hotkey F9");
    EXPECT_EQ(p[7].metka, "Download version 0.7.0") << "the download sits above the version line";
    EXPECT_EQ(p[8].metka, "Talvo " + VERSION);
    EXPECT_EQ(p[9].metka, "Quit");
    s.zapis(true);
    EXPECT_EQ(punkty_menyu(s, hint, false, true)[0].metka, "Recording") << "the state line follows the state";
}

TEST_F(TreyLinuxTest, InsertingAgainAndItsFailure) {
    Sostoyanie s;
    std::vector<std::string> vstavleno;
    vstavit_snova([&](const std::string& t) { vstavleno.push_back(t); }, s, "текст");
    EXPECT_EQ(vstavleno, std::vector<std::string>{"текст"});
    EXPECT_FALSE(s.oshibka());
    vstavit_snova([](const std::string&) -> void { throw NeSeychas("нет окна в фокусе"); }, s, "текст");
    EXPECT_EQ(s.oshibka(), "History: NeSeychas: нет окна в фокусе");
}

TEST_F(TreyLinuxTest, DownloadingTheNewerVersion) {
    struct Sluchay {
        Json novaya;
        std::optional<bool> otkryl;  // none: the opener fails
        std::optional<std::string> oshibka;
        std::optional<std::string> otdano;
    };
    const std::vector<Sluchay> sluchai = {
        {{{"version", "1"}, {"download_url", "https://e.com/a"}}, true, std::nullopt, "https://e.com/a"},
        {{{"version", "1"}, {"download_url", "https://e.com/a"}},
         false,
         "The browser didn't open https://e.com/a",
         "https://e.com/a"},
        {{{"version", "1"}}, true, "The browser didn't open the link", std::nullopt},
        {{{"version", "1"}, {"download_url", "file:///bin/sh"}},
         true,
         "The browser didn't open the link",
         std::nullopt},
        {{{"version", "1"}, {"download_url", "https://e.com/a b"}},
         true,
         "The browser didn't open the link",
         std::nullopt},
        {{{"version", "1"}, {"download_url", "http://e.com/a"}},
         std::nullopt,
         "Browser: RuntimeError: no xdg-open",
         "http://e.com/a"},
    };
    for (const Sluchay& c : sluchai) {
        Sostoyanie s;
        s.novaya(c.novaya);
        std::optional<std::string> otdano;
        skachat_novuyu(s, [&](const std::string& url) {
            otdano = url;
            if (!c.otkryl) throw std::runtime_error("no xdg-open");
            return *c.otkryl;
        });
        EXPECT_EQ(otdano, c.otdano) << c.novaya.dump();
        EXPECT_EQ(s.oshibka(), c.oshibka) << c.novaya.dump();
    }
}

}  // namespace
}  // namespace talvo
