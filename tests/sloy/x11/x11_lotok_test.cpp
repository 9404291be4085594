#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sloy/x11/x11.h"
#include "sloy/x11/x11_vnutri.h"

namespace talvo::x11 {
namespace {

using Polosy = std::vector<std::array<int, 4>>;

TEST(X11Lotok, KrugPolosy) {
    // diameter -> rows (x, y, w, h)
    const std::vector<std::pair<int, Polosy>> sluchai = {
        {-3, {}},
        {0, {}},
        {1, {{0, 0, 1, 1}}},
        {2, {{0, 0, 2, 1}, {0, 1, 2, 1}}},
        {3, {{0, 0, 3, 1}, {0, 1, 3, 1}, {0, 2, 3, 1}}},
        {4, {{1, 0, 2, 1}, {0, 1, 4, 1}, {0, 2, 4, 1}, {1, 3, 2, 1}}},
        {5, {{1, 0, 3, 1}, {0, 1, 5, 1}, {0, 2, 5, 1}, {0, 3, 5, 1}, {1, 4, 3, 1}}},
        {7,
         {{2, 0, 3, 1}, {1, 1, 5, 1}, {0, 2, 7, 1}, {0, 3, 7, 1}, {0, 4, 7, 1}, {1, 5, 5, 1}, {2, 6, 3, 1}}},
    };
    for (const auto& [r, polosy] : sluchai) EXPECT_EQ(krug_polosy(r), polosy) << r;
}

TEST(X11Lotok, KrugIkonki) {
    const Polosy p = krug_polosy(20);
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p.front(), (std::array<int, 4>{7, 0, 6, 1}));
    EXPECT_EQ(p.back(), (std::array<int, 4>{7, 19, 6, 1}));
    EXPECT_EQ(p[6], (std::array<int, 4>{1, 6, 18, 1}));
    for (int y = 7; y <= 12; ++y) EXPECT_EQ(p[static_cast<size_t>(y)], (std::array<int, 4>{0, y, 20, 1}));
    // The circle is the same seen from above and below, and every row is centred.
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i][1], static_cast<int>(i));
        EXPECT_EQ(p[i][0], p[p.size() - 1 - i][0]);
        EXPECT_EQ(p[i][0] * 2 + p[i][2], 20) << i;
    }
}

XRRMonitorInfo monitor(int x, int y, int w, int h, bool glavnyy = false) {
    XRRMonitorInfo m{};
    m.primary = glavnyy ? 1 : 0;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    return m;
}

TEST(X11Lotok, MonitoryRandr) {
    const Pryamougolnik levyy{0, 0, 1920, 1080}, sredniy{1920, 0, 1280, 1024}, pravyy{3200, 0, 1280, 1024};
    // the server's list -> the tray's list
    const std::vector<std::pair<std::vector<XRRMonitorInfo>, std::vector<Pryamougolnik>>> sluchai = {
        {{}, {}},
        {{monitor(0, 0, 1920, 1080)}, {levyy}},
        // The primary one comes first and the others keep their order.
        {{monitor(0, 0, 1920, 1080), monitor(1920, 0, 1280, 1024), monitor(3200, 0, 1280, 1024, true)},
         {pravyy, levyy, sredniy}},
        {{monitor(0, 0, 1920, 1080), monitor(1920, 0, 1280, 1024, true), monitor(3200, 0, 1280, 1024)},
         {sredniy, levyy, pravyy}},
        {{monitor(0, 0, 1920, 1080, true), monitor(1920, 0, 1280, 1024)}, {levyy, sredniy}},
        // Monitors without an area are left out, even a primary one.
        {{monitor(0, 0, 0, 1080, true), monitor(1920, 0, 1280, 1024), monitor(5, 5, 100, -1)}, {sredniy}},
        {{monitor(0, 0, 1920, 0), monitor(1920, 0, 1280, 1024), monitor(3200, 0, 1280, 1024, true)},
         {pravyy, sredniy}},
    };
    for (const auto& [server, ozhidaem] : sluchai)
        EXPECT_EQ(monitory_randr(server.data(), static_cast<int>(server.size())), ozhidaem) << server.size();
}

}  // namespace
}  // namespace talvo::x11
