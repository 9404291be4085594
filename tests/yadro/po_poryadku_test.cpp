#include "yadro/po_poryadku.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "fixtury.h"
#include "os/imya_potoka.h"

namespace talvo {
namespace {

TEST(SloyPorYadku, RunsInOrderOnItsThreadAndSurvivesAFailure) {
    test::ZapisannyyLog oshibki;
    std::vector<std::string> sdelano;
    std::promise<void> gotovo;
    {
        Postavit postavit = potok_po_poryadku("klavisha", oshibki.funkciya());
        for (int i = 0; i < 50; ++i) postavit([&, i] { sdelano.push_back(std::to_string(i)); });
        postavit([] { throw std::runtime_error("ключ сломался"); });
        postavit([&] { sdelano.push_back(imya_potoka()); });
        postavit([&] { gotovo.set_value(); });
    }
    ASSERT_EQ(gotovo.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(sdelano.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sdelano[static_cast<size_t>(i)], std::to_string(i));
    EXPECT_EQ(sdelano.back(), "klavisha");
    EXPECT_EQ(oshibki.stroki(), (std::vector<std::string>{"klavisha: RuntimeError: ключ сломался"}));
}

}  // namespace
}  // namespace talvo
