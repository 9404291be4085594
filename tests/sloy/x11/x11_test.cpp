#include "sloy/x11/x11.h"

#include <gtest/gtest.h>

#include <cstring>

#include "propusk.h"

namespace talvo::x11 {
namespace {

TEST(X11, Povtor) {
    const SobytieKlavishi otpusk{3, 75, 1000};
    EXPECT_TRUE(eto_povtor(otpusk, SobytieKlavishi{2, 75, 1000}));
    EXPECT_FALSE(eto_povtor(otpusk, SobytieKlavishi{2, 75, 1001}));  // a new press later
    EXPECT_FALSE(eto_povtor(otpusk, SobytieKlavishi{2, 76, 1000}));
    EXPECT_FALSE(eto_povtor(otpusk, SobytieKlavishi{3, 75, 1000}));
    EXPECT_FALSE(eto_povtor(otpusk, std::nullopt));
}

TEST(X11, KeysymSimvola) {
    EXPECT_EQ(keysym_simvola(U'a'), 0x61u);
    EXPECT_EQ(keysym_simvola(U'\u00E9'), 0xE9u);
    EXPECT_EQ(keysym_simvola(U'\u0436'), 0x01000436u);
    EXPECT_EQ(keysym_simvola(U'\t'), 0xFF09u);
    EXPECT_EQ(keysym_simvola(U'\n'), 0xFF0Du);
    EXPECT_EQ(keysym_simvola(U'\u0080'), 0x01000080u);
    EXPECT_EQ(keysym_simvola(U'\U0001F600'), 0x0101F600u);
}

TEST(X11, Kuski) {
    EXPECT_EQ(kuski(U"abcabc", 2), (std::vector<std::u32string>{U"ab", U"ca", U"bc"}));
    EXPECT_EQ(kuski(U"abcabc", 10), (std::vector<std::u32string>{U"abcabc"}));
    EXPECT_TRUE(kuski(U"", 3).empty());
    EXPECT_EQ(kuski(U"a\na\nb", 2), (std::vector<std::u32string>{U"a\na\n", U"b"}));  // a line feed counts
    EXPECT_EQ(kuski(U"xyz", 1), (std::vector<std::u32string>{U"x", U"y", U"z"}));
}

TEST(X11, TekstovyeCeli) {
    for (const char* t : {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain",
                          "text/plain;charset=utf-8", "TEXT/PLAIN;charset=UTF-8"}) {
        EXPECT_TRUE(BuferX::tekstovaya_cel(t)) << t;
    }
    for (const char* t :
         {"image/png", "text/html", "text/uri-list", "text/plainx", "x-special/gnome-copied-files"}) {
        EXPECT_FALSE(BuferX::tekstovaya_cel(t)) << t;
    }
}

TEST(X11, AtomyOtveta) {
    BuferX::Otvet o;
    o.vid = BuferX::Otvet::Est;
    o.tip = 4;
    o.format = 32;
    o.chislo = 2;
    const long a[] = {300, 301};
    o.bayty.assign(reinterpret_cast<const char*>(a), sizeof a);
    EXPECT_EQ(BuferX::atomy_otveta(o), (std::vector<unsigned long>{300, 301}));
    o.format = 8;
    EXPECT_FALSE(BuferX::atomy_otveta(o));
    o.format = 32;
    o.vid = BuferX::Otvet::Tishina;
    EXPECT_FALSE(BuferX::atomy_otveta(o));
}

TEST(X11, KeysymKlavishi) {
    if (!est_biblioteka()) TALVO_PROPUSK("нет libX11");
    EXPECT_EQ(keysym_klavishi("f9"), 0xFFC6u);
    EXPECT_EQ(keysym_klavishi("F9"), 0xFFC6u);
    EXPECT_EQ(keysym_klavishi("pause"), 0xFF13u);
    try {
        keysym_klavishi("нетакой");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "клавиши «нетакой» X не знает");
    }
}

}  // namespace
}  // namespace talvo::x11
