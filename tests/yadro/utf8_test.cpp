#include "yadro/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

// Bytes from outside (a clipboard, a program's output, a socket) as the client meets them.
struct Sluchay {
    const char* chto;
    std::string bayty;
    bool veren;
};

TEST(Utf8, VerenOnlyForTextAsItStands) {
    const Sluchay sluchai[] = {
        {"empty", "", true},
        {"ASCII and Cyrillic", "Hello привет", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"a replacement character itself", "\xEF\xBF\xBD", true},
        {"stray continuation", "a\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut at the end", "ж\xD0", false},
        {"0xFF", "\xFF", false},
    };
    for (const auto& s : sluchai) {
        EXPECT_EQ(utf8::veren(s.bayty), s.veren) << s.chto;
        // Valid text is exactly what the repair keeps as it is.
        EXPECT_EQ(utf8::ispravit(s.bayty) == s.bayty, s.veren) << s.chto;
    }
}

TEST(Utf8, Utf16PairsAndReplacements) {
    EXPECT_EQ(utf8::v_utf16("aж€"), std::u16string(u"aж€"));
    EXPECT_EQ(utf8::v_utf16("😀"), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(utf8::v_utf16("a\xFF"
                            "b"),
              (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(utf8::v_utf16("\xE2\x82"), (std::u16string{0xFFFD}));
    // Back from UTF-16: pairs join, a lone half of a pair is replaced, the rest round-trips.
    EXPECT_EQ(utf8::iz_utf16(u"aж€😀"), "aж€😀");
    EXPECT_EQ(utf8::iz_utf16(std::u16string{u'a', 0xD83D, u'b', 0xDE00}), "a\uFFFDb\uFFFD");
    EXPECT_EQ(utf8::iz_utf16(std::u16string{0xD83D}), "\uFFFD");
    EXPECT_EQ(utf8::iz_utf16(std::u16string_view(u"x\0y", 3)), std::string("x\0y", 3));
}

// Paths carry the person's folder names whatever the system's code page is.
TEST(Utf8, PathsRoundTripUtf8) {
    const std::string imya = "Иван 😀/очередь";
    EXPECT_EQ(utf8::iz_puti(utf8::v_put(imya)), imya);
    EXPECT_EQ(utf8::iz_puti(utf8::v_put(imya).filename()), "очередь");
    EXPECT_TRUE(utf8::v_put(imya).parent_path().filename().u8string() == u8"Иван 😀");
}

TEST(Utf8, ObrezatTakesUnicodeSpaceFromBothEndsOnly) {
    EXPECT_EQ(utf8::obrezat(" \t\u00A0слово  слово\u3000\n"), "слово  слово");
    EXPECT_EQ(utf8::obrezat("\u2003"), "");
    EXPECT_EQ(utf8::obrezat("é"), "é");
    std::string s;
    utf8::dobavit(s, U'я');
    utf8::dobavit(s, U'😀');
    EXPECT_EQ(s, "я😀");
}

}  // namespace
}  // namespace talvo
