#include "sloy/pulse/pulse.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "yazyki/yazyki.h"

namespace talvo {
namespace {

TEST(Pulse, SlovaKodov) {
    yazyki::PoRusski ru;
    std::set<std::string> raznye;
    for (int k : {1, 5, 6, 8, 26}) raznye.insert(slova_pulse(k, "x"));
    EXPECT_EQ(raznye.size(), 5u);
    EXPECT_EQ(slova_pulse(13, "x"), slova_pulse(6, "x"));
    EXPECT_EQ(slova_pulse(3, "Invalid argument"),
              yazyki::t("pulse_ne_otkrylsya", {{"tehnika", "Invalid argument"}}));
}

}  // namespace
}  // namespace talvo
