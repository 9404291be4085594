#include "yadro/config.h"
#include "yadro/utf8.h"

#include <gtest/gtest.h>

#include "fixtury.h"

namespace talvo {
namespace {

struct SluchayPapki {
    std::map<std::string, std::string> sreda;
    bool windows;
    std::string ozhidaetsya;
};

// An absolute path on the system that runs the test: Windows wants a drive.
#if defined(_WIN32)
const std::string KOREN = "C:";
#else
const std::string KOREN;
#endif

TEST(Config, PapkaKlientaPoPravilam) {
    const std::string dom = KOREN + "/home/a";
    const std::vector<SluchayPapki> sluchai = {
        {{{"TALVO_DESKTOP_HOME", "otnositelnaya/papka"}, {"HOME", dom}}, false, "otnositelnaya/papka"},
        {{{"TALVO_DESKTOP_HOME", ""}, {"HOME", dom}}, false, dom + "/.local/share/talvo-desktop"},
        {{{"XDG_DATA_HOME", KOREN + "/data"}, {"HOME", dom}}, false, KOREN + "/data/talvo-desktop"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", dom}}, false, dom + "/.local/share/talvo-desktop"},
        {{{"LOCALAPPDATA", KOREN + "/appdata"}, {"HOME", dom}}, true, KOREN + "/appdata/Talvo"},
        {{{"LOCALAPPDATA", KOREN + "/appdata"}, {"HOME", dom}}, false, dom + "/.local/share/talvo-desktop"},
        {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", KOREN + "/x"}}, true, KOREN + "/x/talvo-desktop"},
        // Names beyond the ANSI code page stay whole on Windows.
        {{{"HOME", KOREN + "/home/Иван"}}, false, KOREN + "/home/Иван/.local/share/talvo-desktop"},
        {{{"LOCALAPPDATA", KOREN + "/Пользователи/Иван"}}, true, KOREN + "/Пользователи/Иван/Talvo"},
    };
    for (const auto& s : sluchai) {
        const auto papka = default_home(test::sreda_iz(s.sreda), s.windows);
        EXPECT_EQ(papka, utf8::v_put(s.ozhidaetsya)) << utf8::iz_puti(papka);
    }
}

TEST(Config, AdresaOtKabineta) {
    auto a = ot_kabineta("https://kabinet.test//", "linux");
    EXPECT_EQ(a.feed_url, "https://kabinet.test/download/version-linux.json");
    EXPECT_EQ(a.hub_log_url, "https://kabinet.test/api/log");
    EXPECT_EQ(a.ustroystva, "https://kabinet.test/cabinet/devices");
    EXPECT_EQ(a.servery, "https://kabinet.test/api/servery");
    EXPECT_EQ(FEED_URL, ACCOUNTS_URL + "/download/version-windows.json");
}

TEST(Config, VersiyaIPlatforma) {
    EXPECT_EQ(versiya("windows"), "0.6.2");
    EXPECT_EQ(versiya("linux"), "0.6.2");
    EXPECT_EQ(versiya("other"), VERSIYA_LINUX);
#if defined(_WIN32)
    EXPECT_EQ(our_platform(), "windows");
#else
    EXPECT_EQ(our_platform(), "linux");
#endif
    EXPECT_EQ(VERSION, "0.6.2");
    // Built-in origins are https/wss origins without a path.
    EXPECT_EQ(ACCOUNTS_URL.rfind("https://", 0), 0U);
    EXPECT_EQ(BATCH_URL.rfind("https://", 0), 0U);
    EXPECT_EQ(GATEWAY_URL.rfind("wss://", 0), 0U);
}

}  // namespace
}  // namespace talvo
