#include "sloy/wayland/wayland.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sloy/sloy_vstavka.h"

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
    // Each run as "argv | standard input".
    std::vector<std::string> zapuski;
    int kod = 0;
    auto z = [&](const std::vector<std::string>& a, const std::string& vhod, double) {
        std::string s;
        for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
        zapuski.push_back(s + " | " + vhod);
        return ItogProgrammy{kod, "", false};
    };
    const std::string tip = "ydotool type --file - | ";
    const std::string enter = "ydotool key 42:1 28:1 28:0 42:0 | ";
    struct Sluchay {
        std::string tekst;
        std::vector<std::string> zhdem;
    };
    const std::vector<Sluchay> sluchai = {
        {"раз\r\n\nтри", {tip + "раз", enter, enter, tip + "три"}},
        {"раз\rдва", {tip + "раз", enter, tip + "два"}},
        {"a\r\rb", {tip + "a", enter, enter, tip + "b"}},
        {"a\n\rb", {tip + "a", enter, enter, tip + "b"}},
        {"\r", {enter}},
        {"x\r", {tip + "x", enter}},
        {"пароль --help -", {tip + "пароль --help -"}},
        {"", {}},
    };
    for (const auto& s : sluchai) {
        zapuski.clear();
        KlavishiYdotool k(z);
        k.napechatat(s.tekst);
        EXPECT_EQ(zapuski, s.zhdem) << s.tekst;
    }
    kod = 1;
    KlavishiYdotool k(z);
    try {
        k.ctrl_v();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "ydotool не нажал Ctrl+V (демон ydotoold запущен?)");
    }
    EXPECT_THROW(k.napechatat("x"), OshibkaOS);
}

}  // namespace
}  // namespace talvo
