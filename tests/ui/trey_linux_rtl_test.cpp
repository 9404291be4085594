// Right-to-left labels for Tk: the joining of Arabic letters and the visual order of a right-to-left
// line, by cases and against ICU's full bidirectional algorithm over every Arabic interface text.
#include <gtest/gtest.h>
#include <unicode/ubidi.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ui/trey_linux.h"
#include "yadro/utf8.h"

namespace talvo {
namespace {

struct Sluchay {
    const char* chto;
    std::string vhod;
    std::string ozhidaetsya;
};

// The string literals below are UTF-8; the expectations spell out each presentation form.
TEST(Svyazat, BukvyPoluchayutSvoiFormy) {
    const std::vector<Sluchay> sluchai = {
        {"initial, medial, final", "\u0643\u062A\u0628", "\uFEDB\uFE98\uFE90"},
        {"lam-alef after a dual-joining letter, then a letter that cannot join it",
         "\u0633\u0644\u0627\u0645", "\uFEB3\uFEFC\uFEE1"},
        {"lam with each alef", "\u0644\u0622 \u0644\u0623 \u0628\u0644\u0625", "\uFEF5 \uFEF7 \uFE91\uFEFA"},
        {"a vowel sign between lam and alef is dropped first", "\u0644\u064E\u0627", "\uFEFB"},
        {"tatweel joins on both sides and stays itself", "\u0640\u0628\u0640", "\u0640\uFE92\u0640"},
        {"a right-joining letter does not join the next", "\u062F\u0628", "\uFEA9\uFE8F"},
        {"a letter without forms breaks joining", "\u0628\u063B\u0628", "\uFE8F\u063B\uFE8F"},
        {"hamza breaks joining on both sides", "\u0628\u0621\u062A", "\uFE8F\uFE80\uFE95"},
        {"text without Arabic letters", "Talvo 0.6.3", "Talvo 0.6.3"},
    };
    for (const auto& s : sluchai) EXPECT_EQ(_svyazat(s.vhod), s.ozhidaetsya) << s.chto;
}

TEST(DlyaTk, StrokaVVidimomPoryadke) {
    const std::vector<Sluchay> sluchai = {
        {"empty", "", ""},
        {"Arabic word, space, Latin name", "\u0643\u062A\u0628 Talvo", "Talvo \uFE90\uFE98\uFEDB"},
        {"lam-alef alone", "\u0644\u0627", "\uFEFB"},
        {"lam-alef after a dual-joining letter", "\u0628\u0644\u0627", "\uFEFC\uFE91"},
        {"a number keeps its reading order", "\u0631\u0642\u0645 12 \u0646\u0635",
         "\uFEBA\uFEE7 12 \uFEE2\uFED7\uFEAD"},
        {"a version keeps its separators", "\u0646\u0635 0.6.3", "0.6.3 \uFEBA\uFEE7"},
        {"a count in brackets after Arabic text", "\u0646\u0635 (3)", "(3) \uFEBA\uFEE7"},
        {"Latin in brackets after Arabic text", "\u0646\u0635 (Alt)", "(Alt) \uFEBA\uFEE7"},
        {"brackets inside Latin text stay with it", "Talvo (Alt) \u0646\u0635", "\uFEBA\uFEE7 Talvo (Alt)"},
        {"quotes are mirrored", "\u0646\u0635 \u00ABAlt\u00BB", "\u00ABAlt\u00BB \uFEBA\uFEE7"},
        {"trailing spaces end at the left", "\u0646\u0635 Talvo  ", "  Talvo \uFEBA\uFEE7"},
        {"harakat disappear", "\u0643\u064E\u062A\u064E\u0628\u064E", "\uFE90\uFE98\uFEDB"},
        {"a mark outside the Arabic block follows its base", "\u0646\u0635 Cafe\u0301",
         "Cafe\u0301 \uFEBA\uFEE7"},
        {"hamza between two letters", "\u0628\u0621\u062A", "\uFE95\uFE80\uFE8F"},
        {"the embedding for the Windows menu is dropped", "\u202B\u0646\u0635 Talvo\u202C",
         "Talvo \uFEBA\uFEE7"},
        {"a character not yet assigned counts as left to right", "\u0646\u0635 \u05FF Talvo",
         "\u05FF Talvo \uFEBA\uFEE7"},
        {"Latin only", "Talvo 0.6.3", "Talvo 0.6.3"},
    };
    for (const auto& s : sluchai) EXPECT_EQ(dlya_tk(s.vhod, true), s.ozhidaetsya) << s.chto;
}

TEST(DlyaTk, SlevaNapravoBezIzmeneniy) {
    for (const std::string s : {"", "\u0643\u062A\u0628 Talvo", "\u0646\u0635 (3)  "})
        EXPECT_EQ(dlya_tk(s, false), s);
}

// The visual order by ICU's full bidirectional algorithm for a right-to-left paragraph, with mirroring.
// ICU does not join letters, so it is given the joined text in logical order (what `_svyazat` makes):
// the presentation forms are Arabic letters to the bidirectional rules just like the letters they
// stand for, and joining never moves a character, so what is compared is the order alone. The
// embedding a label may carry for the Windows menu is dropped first, as `dlya_tk` drops it.
std::string po_icu(const std::string& s) {
    std::vector<char32_t> kody = utf8::razobrat(s);
    std::erase_if(kody, [](char32_t c) { return c == 0x202B || c == 0x202C; });
    const std::u16string vhod = utf8::v_utf16(_svyazat(utf8::sobrat(kody)));
    UErrorCode oshibka = U_ZERO_ERROR;
    const std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), ubidi_close);
    ubidi_setPara(bidi.get(), vhod.data(), static_cast<int32_t>(vhod.size()), UBIDI_RTL, nullptr, &oshibka);
    std::u16string vyhod(vhod.size(), u'\0');
    const int32_t dlina = ubidi_writeReordered(bidi.get(), vyhod.data(), static_cast<int32_t>(vyhod.size()),
                                               UBIDI_DO_MIRRORING, &oshibka);
    EXPECT_TRUE(U_SUCCESS(oshibka)) << u_errorName(oshibka);
    vyhod.resize(static_cast<size_t>(std::max(dlina, 0)));
    return utf8::iz_utf16(vyhod);
}

TEST(DlyaTk, KakIcuDlyaSmeshannyhStrok) {
    // Numbers with separators and terminators, Arabic digits, brackets nested, crossed and unclosed,
    // a mark at the start: each in Arabic and in Latin surroundings.
    const std::vector<std::string> stroki = {
        "\u0646\u0635 5%",
        "Talvo 5% \u0646\u0635",
        "\u0646\u0635 $5 Talvo",
        "\u0646\u0635 1,2",
        "Talvo 1.5 \u0646\u0635",
        "1.5 \u0646\u0635",
        "\u0646\u0635 1+2",
        "Talvo 1+2 \u0646\u0635",
        "1+2 \u0646\u0635",
        "\u0646\u0635 \u0661,\u0662 \u0661.\u0662",
        "\u0646\u0635 (a [b) c] \u0646\u0635",
        "\u0646\u0635 (Alt [x] y) \u0646\u0635",
        "\u0646\u0635 [Alt (3)] Talvo",
        "Talvo (\u0646\u0635) Alt",
        "\u0646\u0635 (Alt \u0646\u0635",
        "\u0301\u0646\u0635 Talvo",
        "\u0301Talvo \u0646\u0635",
        "Talvo, Alt: \u0646\u0635 - 3 / 4",
    };
    for (const auto& s : stroki) EXPECT_EQ(dlya_tk(s, true), po_icu(s)) << s;
}

// Realistic values for the placeholders of the interface texts.
std::string s_podstanovkami(std::string s, const std::map<std::string, std::string>& znacheniya) {
    for (const auto& [imya, znachenie] : znacheniya) {
        const std::string metka = "{" + imya + "}";
        for (size_t i = s.find(metka); i != std::string::npos; i = s.find(metka, i + znachenie.size()))
            s.replace(i, metka.size(), znachenie);
    }
    return s;
}

TEST(DlyaTk, KakIcuDlyaVsehArabskihTekstov) {
    std::ifstream f(TALVO_ISHODNIK "/src/yazyki/ar.json", std::ios::binary);
    ASSERT_TRUE(f) << "ar.json";
    std::stringstream ss;
    ss << f.rdbuf();
    const nlohmann::json ar = nlohmann::json::parse(ss.str());

    std::map<std::string, std::string> znacheniya = {
        {"klavisha", "Alt"},
        {"imya", "Alt"},
        {"n", "3"},
        {"limit", "3"},
        {"min", "15"},
        {"sek", "42"},
        {"pid", "4242"},
        {"url", "https://example.com/a"},
        {"v", "0.6.3"},
        {"t", "0.6.2"},
        {"z", "00:30"},
        {"vremya", "0:42"},
        {"papka", "/home/user/.config/Talvo"},
        {"tehnika", "PulseAudio"},
    };
    // A hint and a word count are themselves Arabic texts of the file.
    znacheniya["podskazka"] = s_podstanovkami(ar.at("podskazka_derzhite").get<std::string>(), znacheniya);
    znacheniya["slova"] = s_podstanovkami(ar.at("pp_slov").at("few").get<std::string>(), znacheniya);

    // Every text of the file, nested ones (plural forms, key names) named by their path.
    std::vector<std::pair<std::string, const nlohmann::json*>> ochered = {{"", &ar}};
    size_t provereno = 0;
    while (!ochered.empty()) {
        const auto [put, j] = ochered.back();
        ochered.pop_back();
        if (j->is_object()) {
            for (auto it = j->begin(); it != j->end(); ++it)
                ochered.emplace_back(put.empty() ? it.key() : put + "." + it.key(), &*it);
            continue;
        }
        if (!j->is_string()) continue;
        const std::string tekst = s_podstanovkami(j->get<std::string>(), znacheniya);
        EXPECT_EQ(tekst.find('{'), std::string::npos) << put << ": a placeholder without a value";
        EXPECT_EQ(dlya_tk(tekst, true), po_icu(tekst)) << put << ": " << tekst;
        ++provereno;
    }
    EXPECT_GT(provereno, 300u);
}

}  // namespace
}  // namespace talvo
