#include "sloy/x11/x11.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "propusk.h"
#include "sloy/sloy_klavishi.h"
#include "sloy/x11/x11_vnutri.h"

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

TEST(X11, Terminal) {
    // (instance name, class name) of WM_CLASS -> a terminal
    const std::vector<std::tuple<std::string, std::string, bool>> sluchai = {
        {"xterm", "XTerm", true},
        {"gnome-terminal-server", "Gnome-terminal", true},
        {"konsole", "konsole", true},
        {"Alacritty", "Alacritty", true},
        {"kitty", "kitty", true},
        {"", "UXTerm", true},
        {"wish", "Wish", false},
        {"firefox", "Firefox", false},
        {"xterminal", "Xterms", false},  // a whole name, never a part of one
        {"", "", false},
    };
    for (const auto& [imya, klass, terminal] : sluchai)
        EXPECT_EQ(eto_terminal(imya, klass), terminal) << klass;
}

TEST(X11, BuferDlyaDerzhatelya) {
    const std::string tekst = BuferX::v_bayty(Soderzhimoe::iz_teksta("привет"));
    EXPECT_EQ(BuferX::iz_baytov(tekst)->tekst, "привет");
    auto sn = std::make_shared<Snimok>();
    sn->celi.push_back({501, Snimok::Cel{502, 8, 3, "png"}});
    sn->celi.push_back({503, Snimok::Cel{4, 32, 2, std::string(2 * sizeof(long), '\x07')}});
    const std::string bayty = BuferX::v_bayty(Soderzhimoe{"", sn});
    const auto nazad = BuferX::iz_baytov(bayty);
    ASSERT_TRUE(nazad && nazad->snimok);
    const auto vernulsya = std::dynamic_pointer_cast<const Snimok>(nazad->snimok);
    ASSERT_NE(vernulsya, nullptr);
    const std::vector<std::pair<unsigned long, Snimok::Cel>> celi = vernulsya->celi;
    ASSERT_EQ(celi.size(), 2u);
    EXPECT_EQ(celi[0].first, 501u);
    EXPECT_EQ(celi[0].second.bayty, "png");
    EXPECT_EQ(celi[1].second.format, 32);
    EXPECT_EQ(celi[1].second.chislo, 2u);
    // Cut short, a byte count that does not match the items, an unknown kind, nothing: refused.
    for (const std::string& plohie : {bayty.substr(0, bayty.size() - 1), bayty.substr(0, 20),
                                      std::string("S"), std::string("X"), std::string()}) {
        EXPECT_FALSE(BuferX::iz_baytov(plohie)) << plohie.size();
    }
    std::string ne_sovpadaet = BuferX::v_bayty(Soderzhimoe{"", sn});
    ne_sovpadaet[1 + 24] = 9;  // the first target claims 9 items of its 3 bytes
    EXPECT_FALSE(BuferX::iz_baytov(ne_sovpadaet));
}

TEST(X11, OdinKlient) {
    const unsigned long maska = 0x001FFFFF;  // an Xorg server's: the rest names the client
    EXPECT_TRUE(odin_klient(0x00600001, 0x0060A3F2, maska));
    EXPECT_FALSE(odin_klient(0x00600001, 0x00800001, maska));  // a clipboard manager's window
    EXPECT_FALSE(odin_klient(0, 0, maska));                    // nobody
    EXPECT_FALSE(odin_klient(0x00600001, 0, maska));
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
    // Characters typed by keys of their own do not count: (text, n, those characters) -> runs.
    const std::vector<std::tuple<std::u32string, size_t, std::set<char32_t>, std::vector<std::u32string>>>
        sluchai = {
            {U"a b a c", 2, {U' '}, {U"a b a ", U"c"}},
            {U"жaжbжc", 1, {U'a', U'b', U'c'}, {U"жaжbжc"}},
            {U"ab\nab", 1, {U'\n'}, {U"a", U"b\n", U"a", U"b"}},
            {U"abc", 1, {U'a', U'b', U'c'}, {U"abc"}},
        };
    for (const auto& [tekst, n, svoi, ozhidaem] : sluchai) EXPECT_EQ(kuski(tekst, n, svoi), ozhidaem);
}

TEST(X11, SvoiKlavishi) {
    // Keycodes 10..14, unshifted and shifted keysyms: 'a'/'A', '1'/'!', space on one level, '!' again
    // unshifted on 13, nothing on 14.
    const std::vector<unsigned long> urovni = {0x61, 0x41, 0x31, 0x21, 0x20, 0x20, 0x21, 0x3F, 0, 0};
    const std::map<unsigned long, SvoyaKlavisha> svoi = svoi_klavishi(urovni, 10);
    const std::vector<std::pair<unsigned long, std::optional<SvoyaKlavisha>>> sluchai = {
        {0x61, SvoyaKlavisha{10, false}},
        {0x41, SvoyaKlavisha{10, true}},
        {0x31, SvoyaKlavisha{11, false}},
        {0x21, SvoyaKlavisha{13, false}},  // unshifted on a later key beats shifted on an earlier one
        {0x20, SvoyaKlavisha{12, false}},  // the lowest level of a key that gives it on both
        {0x3F, SvoyaKlavisha{13, true}},
        {0x01000436, std::nullopt},  // not in the layout: a spare key types it
        {0, std::nullopt},           // a key that gives nothing types nothing
    };
    for (const auto& [keysym, klavisha] : sluchai) {
        const auto it = svoi.find(keysym);
        EXPECT_EQ(it == svoi.end() ? std::nullopt : std::optional<SvoyaKlavisha>(it->second), klavisha)
            << keysym;
    }
    EXPECT_TRUE(svoi_klavishi({}, 8).empty());
}

TEST(X11, KeycodyKeysyma) {
    // Keycodes 8..11, two keysyms each: the third-level shift on 9 and 11, Alt_R shifted on 10.
    const std::vector<unsigned long> karta = {0xFFE3, 0, 0xFE03, 0, 0xFFE9, 0xFFEA, 0xFE03, 0xFE03};
    EXPECT_EQ(keycody_keysyma(karta, 8, 2, 0xFE03), (std::vector<unsigned>{9, 11}));
    EXPECT_EQ(keycody_keysyma(karta, 8, 2, 0xFFE3), (std::vector<unsigned>{8}));
    EXPECT_TRUE(keycody_keysyma(karta, 8, 2, 0xFFEA).empty());  // only shifted
    EXPECT_TRUE(keycody_keysyma(karta, 8, 0, 0xFFE3).empty());
    EXPECT_TRUE(keycody_keysyma({}, 8, 2, 0xFFE3).empty());
}

TEST(X11, RazdatKlavishi) {
    using Smena = std::vector<std::pair<size_t, char32_t>>;
    std::vector<char32_t> na(3, 0);
    // New characters take free keys in the order of the text; a line feed takes none.
    EXPECT_EQ(razdat_klavishi(U"ab\na", na), (Smena{{0, U'a'}, {1, U'b'}}));
    EXPECT_EQ(na, (std::vector<char32_t>{U'a', U'b', 0}));
    // A character already on a key keeps it; nothing is remapped.
    EXPECT_EQ(razdat_klavishi(U"baab", na), Smena{});
    // The free key goes first, then a key whose character the run does not need; never one it needs.
    EXPECT_EQ(razdat_klavishi(U"bcd", na), (Smena{{2, U'c'}, {0, U'd'}}));
    EXPECT_EQ(na, (std::vector<char32_t>{U'd', U'b', U'c'}));
    EXPECT_EQ(razdat_klavishi(U"\u0436\u0436", na), (Smena{{0, U'\u0436'}}));
    EXPECT_THROW(razdat_klavishi(U"wxyz", na), std::logic_error);
    // Characters typed by keys of their own take no place, however many there are.
    std::vector<char32_t> dva(2, 0);
    EXPECT_EQ(razdat_klavishi(U"abc\u0436def\u0451", dva, {U'a', U'b', U'c', U'd', U'e', U'f'}),
              (Smena{{0, U'\u0436'}, {1, U'\u0451'}}));
    EXPECT_EQ(dva, (std::vector<char32_t>{U'\u0436', U'\u0451'}));
    // Every run of a text cut for n keys fits, and each of its characters ends up on a key.
    const std::u32string tekst = U"Съешь же ещё этих мягких французских булок\nlazy dog 0123456789";
    std::vector<char32_t> pyat(5, 0);
    for (const std::u32string& kusok : kuski(tekst, pyat.size())) {
        razdat_klavishi(kusok, pyat);
        for (char32_t c : kusok) {
            if (c != U'\n') {
                EXPECT_NE(std::find(pyat.begin(), pyat.end(), c), pyat.end());
            }
        }
    }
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

TEST(X11, KeysymyTablicy) {
    for (const auto& k : KLAVISHI) EXPECT_FALSE(keysymy_tablicy(k.first).empty()) << k.first;
    // Any spelling of the table; the first keysym by its X name.
    const std::vector<std::pair<const char*, const char*>> sluchai = {
        {"right ctrl", "Control_R"},
        {"RCtrl", "Control_R"},
        {"right alt", "Alt_R"},
        {"Alt Gr", "Alt_R"},
        {"right-shift", "Shift_R"},
        {"caps lock", "Caps_Lock"},
        {"CapsLock", "Caps_Lock"},
        {"scroll lock", "Scroll_Lock"},
        {"print screen", "Print"},
        {"prtsc", "Print"},
        {"pause", "Pause"},
        {"insert", "Insert"},
        {"menu", "Menu"},
        {"apps", "Menu"},
        {"f1", "F1"},
        {"F12", "F12"},
        {"f13", "F13"},
        {"F24", "F24"},
    };
    const bool est_x = est_biblioteka();
    for (const auto& [imya, x_imya] : sluchai) {
        const std::vector<unsigned long> k = keysymy_tablicy(imya);
        ASSERT_FALSE(k.empty()) << imya;
        if (est_x) {
            EXPECT_EQ(k.front(), keysym_klavishi(x_imya)) << imya;
        }
    }
    // Where the layout makes right Alt the third-level shift, that keysym is looked for next.
    EXPECT_EQ(keysymy_tablicy("right alt").at(1), 0xFE03u);
    for (const char* vne : {"KP_Enter", "esc", "a", ""}) EXPECT_TRUE(keysymy_tablicy(vne).empty()) << vne;
}

}  // namespace
}  // namespace talvo::x11
