#include "sloy/sloy.h"

#include <gtest/gtest.h>

namespace talvo {
namespace {

struct Probnyy : Sloy, VstavitV, PriKuske {
    std::string gde;
    void klavisha(std::function<void()>, std::function<void()>) override {}
    void zapis_start() override {}
    std::string zapis_stop() override { return ""; }
    void vstavit(const std::string& t) override { gde = "front:" + t; }
    void vstavit_v(const std::string& t, Okno o) override { gde = std::to_string(o) + ":" + t; }
    void zadat_pri_kuske(ObratnyyBayty) override {}
};

TEST(SloyUmeniya, AbilitiesAreFoundByAskingTheObject) {
    Probnyy p;
    Sloy& s = p;
    ASSERT_NE(umeet<VstavitV>(s), nullptr);
    umeet<VstavitV>(s)->vstavit_v("a", 42);
    EXPECT_EQ(p.gde, "42:a");
    EXPECT_EQ(umeet<VstavlyatNekuda>(s), nullptr);
}

}  // namespace
}  // namespace talvo
