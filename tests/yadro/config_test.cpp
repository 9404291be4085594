#include "yadro/config.h"

#include <gtest/gtest.h>

#include "fixtury.h"

namespace talvo {
namespace {

struct SluchayPapki {
    std::map<std::string, std::string> sreda;
    bool windows;
    std::string ozhidaetsya;
};

TEST(Config, PapkaKlientaPoPravilam) {
    const std::vector<SluchayPapki> sluchai = {
        {{{"TALVO_DESKTOP_HOME", "otnositelnaya/papka"}, {"HOME", "/home/a"}}, false, "otnositelnaya/papka"},
        {{{"TALVO_DESKTOP_HOME", ""}, {"HOME", "/home/a"}}, false, "/home/a/.local/share/talvo-desktop"},
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/a"}}, false, "/data/talvo-desktop"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/a"}}, false, "/home/a/.local/share/talvo-desktop"},
        {{{"LOCALAPPDATA", "/appdata"}, {"HOME", "/home/a"}}, true, "/appdata/Talvo"},
        {{{"LOCALAPPDATA", "/appdata"}, {"HOME", "/home/a"}}, false, "/home/a/.local/share/talvo-desktop"},
        {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}}, true, "/x/talvo-desktop"},
    };
    for (const auto& s : sluchai) {
        EXPECT_EQ(default_home(test::sreda_iz(s.sreda), s.windows).string(), s.ozhidaetsya);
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
    EXPECT_EQ(our_platform(), "linux");
    EXPECT_EQ(VERSION, "0.6.2");
    // Built-in origins are https/wss origins without a path.
    EXPECT_EQ(ACCOUNTS_URL.rfind("https://", 0), 0U);
    EXPECT_EQ(BATCH_URL.rfind("https://", 0), 0U);
    EXPECT_EQ(GATEWAY_URL.rfind("wss://", 0), 0U);
}

}  // namespace
}  // namespace talvo
