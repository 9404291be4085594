#include "yadro/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/registr.h"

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

TEST(Utf8, ChisloSlovCountsUnspacedScriptsByWordBoundaries) {
    // Text with spaces between words keeps one word per run, punctuation included; a run in Chinese,
    // Japanese or Thai counts the words the platform's boundaries find there, or one word per Han or
    // kana character where the platform has none.
    struct Tekst {
        const char* chto;
        std::string tekst;
        size_t po_granitsam;
        size_t bez_granits;
    };
    const std::vector<Tekst> sluchai = {
        {"English", "Talvo inserted the text, quickly.", 5, 5},
        {"punctuation between spaces", "Привет , мир !", 4, 4},
        {"Chinese", "我们明天去北京。", 4, 7},
        {"Japanese", "今日は天気がいいです。", 6, 10},
        {"Thai", "สวัสดีครับ", 2, 1},
        {"mixed", "Talvo 已经插入了文字", 5, 8},
        {"mixed in one run", "Talvo已经插入了文字", 5, 8},
        {"empty", "", 0, 0},
        {"spaces only", " \t\n\u3000 ", 0, 0},
    };
    const bool granitsy = os::granitsy_slov_umeet();
    for (const auto& s : sluchai) {
        EXPECT_EQ(utf8::chislo_slov(s.tekst), granitsy ? s.po_granitsam : s.bez_granits) << s.chto;
    }
}

TEST(Utf8, SlovPoZnakamOneWordPerIdeographOrKana) {
    struct Kusok {
        std::u32string kusok;
        size_t slov;
    };
    const std::vector<Kusok> sluchai = {
        {U"我们", 2},       {U"ภาษาไทย", 1},  {U"Talvo已经", 3}, {U"文字。", 2},   {U"「東京」", 2},
        {U"東京2024年", 4}, {U"abc。def", 1}, {U"、。", 0},      {U"テキスト", 4}, {U"", 0},
    };
    for (const auto& s : sluchai) {
        const std::vector<char32_t> kusok(s.kusok.begin(), s.kusok.end());
        EXPECT_EQ(utf8::slov_po_znakam(kusok), s.slov) << utf8::sobrat(kusok);
    }
}

TEST(Utf8, BezProbelovKnowsScriptsWrittenWithoutSpaces) {
    for (char32_t c : {U'中', U'の', U'カ', U'ก', U'ລ', U'ក', U'က', U'ㄅ'})
        EXPECT_TRUE(utf8::bez_probelov(c)) << static_cast<uint32_t>(c);
    for (char32_t c : {U'a', U'я', U'ع', U'क', U'한', U'。', U' '})
        EXPECT_FALSE(utf8::bez_probelov(c)) << static_cast<uint32_t>(c);
}

// ASCII and basic Cyrillic fold by their simple rules, without the platform's tables, and exactly as
// those tables fold them; any other text goes to the platform.
TEST(Utf8, BezRegistraProstoKakPlatforma) {
    std::vector<char32_t> kody;
    for (char32_t k = 0x20; k < 0x7F; ++k) kody.push_back(k);
    for (char32_t k = 0x400; k <= 0x45F; ++k) kody.push_back(k);
    for (char32_t k : kody) {
        const std::string s = utf8::sobrat({k});
        const std::optional<std::string> prosto = utf8::bez_registra_prosto(s);
        ASSERT_TRUE(prosto) << std::hex << static_cast<uint32_t>(k);
        EXPECT_EQ(*prosto, os::slozhit_registr(s)) << std::hex << static_cast<uint32_t>(k);
    }
    const struct {
        std::string tekst;
        std::optional<std::string> prosto;
    } sluchai[] = {
        {"Держите F9 и ГОВОРИТЕ", "держите f9 и говорите"},
        {"ЁЛКА Ѐ Џ ѐ", "ёлка ѐ џ ѐ"},
        {"", ""},
        {"Ѡ", std::nullopt},     // past basic Cyrillic
        {"Café", std::nullopt},  // Latin beyond ASCII
        {"a\xff"
         "b",
         std::nullopt},  // not UTF-8
    };
    for (const auto& sl : sluchai) {
        EXPECT_EQ(utf8::bez_registra_prosto(sl.tekst), sl.prosto) << sl.tekst;
        EXPECT_EQ(utf8::bez_registra(sl.tekst), sl.prosto.value_or(os::slozhit_registr(sl.tekst)))
            << sl.tekst;
    }
}

}  // namespace
}  // namespace talvo
