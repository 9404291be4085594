// The window page as the server sends it: the strings table written as a script literal, the
// document's language and direction, and a document that loads nothing from elsewhere.
#include "okno/stranica.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fixtury.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using okno::_js;
using okno::sobrat;

TEST(StranicaJs, PishetTablicuKakLiteral) {
    struct Sluchay {
        const char* json;
        const char* zhdem;
    };
    // Keys that are valid identifiers lose their quotes; "1a", "a-b", the empty key and keys with
    // a space keep them. In keys and values alike "</" becomes "<\/", so no string can close the
    // script element, while an opening tag is left as it is. The expected texts also fix the order
    // of keys as given, without sorting.
    const std::vector<Sluchay> sluchai = {
        {R"({"voyti": "Log in", "_x1": "a", "B2": "b"})", R"({voyti:"Log in",_x1:"a",B2:"b"})"},
        {R"({"right alt": "Right Alt", "1a": "x", "a-b": "y", "": "z"})",
         R"({"right alt":"Right Alt","1a":"x","a-b":"y","":"z"})"},
        {R"({"slov": {"one": "слово", "few": "слова"}, "keys": {"f9": "F9"}})",
         R"({slov:{one:"слово",few:"слова"},keys:{f9:"F9"}})"},
        {R"({"ar": "مرحبا", "zh": "中文"})", R"({ar:"مرحبا",zh:"中文"})"},
        {R"({"x": "a\"b\\c\nd"})", R"({x:"a\"b\\c\nd"})"},
        {R"({"x": "</script><script>alert(1)</script>", "</": "<//"})",
         R"({x:"<\/script><script>alert(1)<\/script>","<\/":"<\//"})"},
        {R"({"n": 3, "b": true, "s": [1, "</b>"], "z": null})", R"({n:3,b:true,s:[1,"<\/b>"],z:null})"},
    };
    for (const auto& s : sluchai) EXPECT_EQ(_js(Json::parse(s.json)), s.zhdem) << s.json;
}

// Replaces the strings folder with four small files, so expected pages depend only on text written
// here. The folder and the current language live in yazyki, outside the fixture, and have to be
// put back after each test.
class StranicaSobrat : public ::testing::Test {
  protected:
    void SetUp() override {
        // Remembered before the switch; without it TearDown would have nothing to restore, and
        // later tests would go on with this fixture's folder.
        prezhnyaya_ = yazyki::papka();
        test::zapisat(papka_ / "ru.json",
                      R"J({"voyti": "Войти", "tolko_ru": "только", "keys": {"f9": "F9"}})J");
        // Carries a key that ru lacks and a value with a closing script tag, which the tests look
        // for in the finished page.
        test::zapisat(papka_ / "en.json",
                      R"J({"voyti": "Log in", "tolko_en": "only </script><script>x()</script>",
 "keys": {"f9": "F9", "right alt": "Right Alt"}})J");
        test::zapisat(papka_ / "kk.json", R"J({"voyti": "Кіру", "keys": {"f9": "F9 (kk)"}})J");
        test::zapisat(papka_ / "ar.json", R"J({"voyti": "تسجيل الدخول"})J");
        yazyki::zadat_papku(papka_.put());
        // Set after the folder is switched, so that the language is chosen with the new files in
        // place.
        yazyki::ustanovit("ru", test::sreda_iz({}), false);
    }
    void TearDown() override {
        yazyki::ustanovit("ru", test::sreda_iz({}), false);
        yazyki::zadat_papku(prezhnyaya_);
    }
    // The literal the page assigns to T.
    static std::string tablica(const std::string& stranica) {
        const std::string nachalo = "var T = ";
        const auto i = stranica.find(nachalo);
        // An empty string makes the comparison in the test fail with a readable message when the
        // page has no table.
        if (i == std::string::npos) return "";
        // The first ";\n" ends the literal. A line break inside a string is written as an escape,
        // so no value can end it early.
        const auto k = stranica.find(";\n", i);
        return stranica.substr(i + nachalo.size(), k - i - nachalo.size());
    }
    test::VremennayaPapka papka_;
    fs::path prezhnyaya_;
};

TEST_F(StranicaSobrat, YazykNapravlenieIStroki) {
    const std::string ru = _js(yazyki::stroki_yazyka("ru"));
    const std::string en = _js(yazyki::stroki_yazyka("en"));
    struct Sluchay {
        std::string kod;
        std::string html;
        std::string T;
    };
    // kk has only part of the keys: its table carries English (then Russian) behind them.
    const Json kk = yazyki::vse_stroki("kk");
    // Checks the fallback first, since this merged table is then used as the expected value: kk's
    // own word wins, and keys it lacks come from ru and en.
    ASSERT_EQ(kk.value("voyti", ""), "Кіру");
    ASSERT_EQ(kk.value("tolko_ru", ""), "только");
    ASSERT_EQ(kk.value("tolko_en", "").substr(0, 5), "only ");
    // Each page carries the ru and en tables; any other language adds its own merged table as a
    // third. Only ar is written from right to left.
    const std::vector<Sluchay> sluchai = {
        {"ru", R"(<html lang="ru" dir="ltr">)", "{ru:" + ru + ",en:" + en + "}"},
        {"en", R"(<html lang="en" dir="ltr">)", "{ru:" + ru + ",en:" + en + "}"},
        {"kk", R"(<html lang="kk" dir="ltr">)", "{ru:" + ru + ",en:" + en + ",kk:" + _js(kk) + "}"},
        {"ar", R"(<html lang="ar" dir="rtl">)",
         "{ru:" + ru + ",en:" + en + ",ar:" + _js(yazyki::vse_stroki("ar")) + "}"},
    };
    for (const auto& s : sluchai) {
        const std::string stranica = sobrat(s.kod);
        EXPECT_NE(stranica.find(s.html), std::string::npos) << s.kod;
        EXPECT_EQ(tablica(stranica), s.T) << s.kod;
        // The English text with "</script>" in it closes nothing: the one closing tag is the script's own.
        std::size_t zakryvayushchih = 0;
        for (auto i = stranica.find("</script>"); i != std::string::npos;
             i = stranica.find("</script>", i + 1))
            ++zakryvayushchih;
        EXPECT_EQ(zakryvayushchih, 1U) << s.kod;
        // A placeholder still in the page would mean that its value was never filled in.
        for (const char* metka : {"@LANG@", "@DIR@", "@STROKI@"})
            EXPECT_EQ(stranica.find(metka), std::string::npos) << metka << " stayed in " << s.kod;
    }
    // The Russian page holds the English table too, so the dangerous text is there, with both
    // closing tags escaped.
    EXPECT_NE(tablica(sobrat("ru")).find(R"(tolko_en:"only <\/script><script>x()<\/script>")"),
              std::string::npos);
}

TEST_F(StranicaSobrat, TekushchiyYazykPoUmolchaniyu) {
    // Two languages in turn show that the call without an argument follows the current language
    // and does not keep the first page it built.
    yazyki::ustanovit("ar", test::sreda_iz({}), false);
    EXPECT_EQ(sobrat(), sobrat("ar"));
    yazyki::ustanovit("en", test::sreda_iz({}), false);
    EXPECT_EQ(sobrat(), sobrat("en"));
    EXPECT_NE(sobrat(), sobrat("ar"));
}

TEST_F(StranicaSobrat, NichegoNeGruzitSoStorony) {
    const std::string stranica = sobrat("kk");
    // Searching backwards from position 0 can match only there, so this means "starts with".
    EXPECT_EQ(stranica.rfind("<!doctype html>", 0), 0U);
    EXPECT_NE(stranica.find("<title>Talvo</title>"), std::string::npos);
    EXPECT_EQ(stranica.find("http://"), std::string::npos);
    EXPECT_EQ(stranica.find("https://"), std::string::npos);
    EXPECT_EQ(stranica.find("@import"), std::string::npos);
    // Every src, href, url() or action names a fragment or an inline image, never another place.
    const std::regex ssylka(
        R"~((?:\b(?:src|href|action|srcset|poster|data)\s*=\s*["']?|url\(\s*["']?)([^"'\s)>]*))~",
        std::regex::icase);
    std::size_t ssylok = 0;
    for (auto it = std::sregex_iterator(stranica.begin(), stranica.end(), ssylka);
         it != std::sregex_iterator(); ++it) {
        const std::string kuda = (*it)[1].str();
        ++ssylok;
        // An empty target fails as well, because it starts with neither prefix.
        EXPECT_TRUE(kuda.rfind("#", 0) == 0 || kuda.rfind("data:image/", 0) == 0) << kuda;
    }
    // Without this, a pattern that matched nothing would let the loop pass unnoticed.
    EXPECT_GT(ssylok, 0U);
    EXPECT_EQ(stranica.find("<script src"), std::string::npos);
    EXPECT_EQ(stranica.find("<iframe"), std::string::npos);
}

}  // namespace
}  // namespace talvo
