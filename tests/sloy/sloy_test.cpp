#include "sloy/sloy.h"

#include <gtest/gtest.h>

namespace talvo {
namespace {

// A layer that inserts into a given window and says nothing else about itself.
struct Probnyy : Sloy {
    std::string gde;
    void klavisha(std::function<void()>, std::function<void()>) override {}
    void zapis_start() override {}
    std::string zapis_stop() override { return ""; }
    void vstavit(const std::string& t) override { gde = "front:" + t; }
    bool mozhno_vstavit_v() const override { return true; }
    void vstavit_v(const std::string& t, Okno o) override { gde = std::to_string(o) + ":" + t; }
};

// A layer with only the four operations every layer has.
struct Prostoy : Sloy {
    void klavisha(std::function<void()>, std::function<void()>) override {}
    void zapis_start() override {}
    std::string zapis_stop() override { return ""; }
    void vstavit(const std::string&) override {}
};

TEST(SloyUmeniya, AbilitiesAreFoundByAskingTheObject) {
    Probnyy p;
    Sloy& s = p;
    ASSERT_TRUE(s.mozhno_vstavit_v());
    s.vstavit_v("a", 42);
    EXPECT_EQ(p.gde, "42:a");
    EXPECT_EQ(s.vstavlyat_nekuda(), std::nullopt);

    // What a layer does not offer answers "no" or "nothing", and refuses when done anyway.
    Prostoy bez;
    Sloy& b = bez;
    EXPECT_FALSE(b.mozhno_vstavit_v());
    EXPECT_THROW(b.vstavit_v("a", 42), NeRealizovano);
    EXPECT_FALSE(b.mozhno_avtozapusk());
    EXPECT_THROW(b.avtozapusk(true), NeRealizovano);
    EXPECT_EQ(b.hotkey(), std::nullopt);
    EXPECT_EQ(b.rezhim(), std::nullopt);
    EXPECT_EQ(b.podskazka(), std::nullopt);
    EXPECT_EQ(b.logika(), nullptr);
    EXPECT_EQ(b.bufer_pri_vyhode(), std::nullopt);
    EXPECT_EQ(b.vzyat_posledniy_obryv(), std::nullopt);
    EXPECT_FALSE(b.uvedomit());
}

}  // namespace
}  // namespace talvo
