#include "sloy/vybor.h"

#include <gtest/gtest.h>

#include "sloy/zaglushka.h"
#include "yadro/nastroyki.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A layer of its own kind, told apart from the stub.
struct Probnyy : Zaglushka {};

TEST(SloyVybor, LayerChoiceByPlatformCommandAndSettings) {
    Nastroyki pusto;
    const fs::path home = "/tmp/h";
    auto v = vybrat_sloy(pusto, "linux", fs::path("out.jsonl"), true, home);
    EXPECT_EQ(v.vid, VyborSloya::Vid::Zaglushka) << "a Linux app with --fail gets the stub";
    EXPECT_EQ(vybrat_sloy(pusto, "linux", std::nullopt, false, home).vid, VyborSloya::Vid::Zaglushka);
    EXPECT_EQ(vybrat_sloy(pusto, "macos", std::nullopt, true, home).vid, VyborSloya::Vid::Zaglushka);
    v = vybrat_sloy(pusto, "linux", std::nullopt, true, home);
    EXPECT_EQ(v.vid, VyborSloya::Vid::Linux);
    EXPECT_EQ(v.hotkey, "f9");
    EXPECT_EQ(v.vstavka, "bufer");
    v = vybrat_sloy(pusto, "windows", fs::path("out.jsonl"), false, home);
    EXPECT_EQ(v.vid, VyborSloya::Vid::Windows) << "a Windows run still builds the Windows layer";
    EXPECT_EQ(v.hotkey, "right alt");
    EXPECT_FALSE(v.rezhim);
    EXPECT_FALSE(v.mikrofon);
    EXPECT_TRUE(v.zvuki);
    Nastroyki n(Json{{"hotkey", ""},
                     {"vstavka", "posimvolno"},
                     {"rezhim_klavishi", "derzhat"},
                     {"mikrofon", "USB"},
                     {"zvuki", false}});
    v = vybrat_sloy(n, "windows", std::nullopt, true, home);
    EXPECT_EQ(v.hotkey, "right alt");
    EXPECT_EQ(v.vstavka, "posimvolno");
    EXPECT_EQ(v.rezhim, "derzhat");
    EXPECT_EQ(v.mikrofon, "USB");
    EXPECT_FALSE(v.zvuki);
    EXPECT_TRUE(vybrat_sloy(Nastroyki(Json{{"zvuki", "false"}}), "windows", std::nullopt, true, home).zvuki)
        << "only a literal false switches the clicks off";
}

TEST(SloyVybor, BuildsThroughTheGivenConstructorsOrTheStub) {
    Nastroyki pusto;
    auto s = sloy_iz_nastroek(pusto, "linux", std::nullopt, false, "/tmp");
    EXPECT_NE(dynamic_cast<Zaglushka*>(s.get()), nullptr);
    EXPECT_THROW(sloy_iz_nastroek(pusto, "linux", std::nullopt, true, "/tmp"), NeRealizovano);
    StroiteliSloya st;
    std::string kluch;
    st.dlya_linux = [&](const VyborSloya& v) -> std::unique_ptr<Sloy> {
        kluch = v.hotkey;
        return std::make_unique<Probnyy>();
    };
    auto l = sloy_iz_nastroek(pusto, "linux", std::nullopt, true, "/tmp", st);
    EXPECT_NE(dynamic_cast<Probnyy*>(l.get()), nullptr);
    EXPECT_EQ(kluch, "f9");
#if defined(_WIN32)
    // The Windows layer serves every command, so the running system's layer is never the stub there.
    EXPECT_THROW(sloy_dlya_os(std::nullopt), NeRealizovano);
    bool windows = false;
    st.dlya_windows = [&](const VyborSloya& v) -> std::unique_ptr<Sloy> {
        windows = v.hotkey == "right alt";
        return std::make_unique<Probnyy>();
    };
    EXPECT_NE(dynamic_cast<Probnyy*>(sloy_dlya_os(std::nullopt, st).get()), nullptr);
    EXPECT_TRUE(windows);
#else
    EXPECT_NE(dynamic_cast<Zaglushka*>(sloy_dlya_os(std::nullopt).get()), nullptr);
#endif
}

}  // namespace
}  // namespace talvo
