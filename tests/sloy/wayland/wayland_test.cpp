#include "sloy/wayland/wayland.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace talvo {
namespace {

TEST(LinuxWayland, BuferWl) {
    std::map<std::string, ItogProgrammy> otvety;
    std::vector<std::string> zapuski;
    std::string vhod_copy;
    auto z = [&](const std::vector<std::string>& a, const std::string& vhod, double) {
        std::string s;
        for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
        zapuski.push_back(s);
        if (a[0] == "wl-copy") vhod_copy = vhod;
        return otvety[s];
    };
    BuferWl b(z);
    otvety["wl-paste --list-types"] = {1, "", false};
    EXPECT_EQ(b.get()->tekst, "");
    otvety["wl-paste --list-types"] = {0, "text/uri-list\ntext/plain\n", false};
    EXPECT_FALSE(b.get());
    otvety["wl-paste --list-types"] = {0, "image/png\n", false};
    EXPECT_FALSE(b.get());
    otvety["wl-paste --list-types"] = {0, "text/html\n", false};
    EXPECT_FALSE(b.get());
    otvety["wl-paste --list-types"] = {0, "text/html\ntext/plain;charset=utf-8\n", false};
    otvety["wl-paste --no-newline --type text/plain;charset=utf-8"] = {0, "абв", false};
    EXPECT_EQ(b.get()->tekst, "абв");
    otvety["wl-paste --no-newline --type text/plain;charset=utf-8"] = {0, "\xff", false};
    EXPECT_FALSE(b.get());
    otvety["wl-paste --list-types"] = {-1, "", true};
    EXPECT_FALSE(b.get());
    otvety["wl-copy --type text/plain;charset=utf-8"] = {0, "", false};
    EXPECT_TRUE(b.set(Soderzhimoe::iz_teksta("ж")));
    EXPECT_EQ(vhod_copy, "ж");
    otvety["wl-copy --clear"] = {1, "", false};
    EXPECT_FALSE(b.clear());
}

TEST(LinuxWayland, Ydotool) {
    std::vector<std::string> zapuski;
    int kod = 0;
    auto z = [&](const std::vector<std::string>& a, const std::string&, double) {
        std::string s;
        for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
        zapuski.push_back(s);
        return ItogProgrammy{kod, "", false};
    };
    KlavishiYdotool k(z);
    k.napechatat("раз\r\n\nтри");
    EXPECT_EQ(zapuski, (std::vector<std::string>{"ydotool type -- раз", "ydotool key 42:1 28:1 28:0 42:0",
                                                 "ydotool key 42:1 28:1 28:0 42:0", "ydotool type -- три"}));
    kod = 1;
    try {
        k.ctrl_v();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "ydotool не нажал Ctrl+V (демон ydotoold запущен?)");
    }
}

}  // namespace
}  // namespace talvo
