#include "yadro/json_formy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo {
namespace {

TEST(JsonFormy, TriFormyFaylov) {
    const Json j = Json::parse(
        R"({"yazyk": "de", "tekst": "Привет \"мир\"", "spisok": [1, 2.5, true, null], "pusto": {}})");
    EXPECT_EQ(
        json_s_otstupom(j),
        "{\n \"yazyk\": \"de\",\n \"tekst\": \"Привет \\\"мир\\\"\",\n \"spisok\": [\n  1,\n  2.5,\n  true,\n"
        "  null\n ],\n \"pusto\": {}\n}");
    EXPECT_EQ(json_stroka(j),
              R"({"yazyk": "de", "tekst": "Привет \"мир\"", "spisok": [1, 2.5, true, null], "pusto": {}})");
    EXPECT_EQ(json_szhato(Json{{"k", "Ёж"}, {"n", 1}}), R"({"k":"\u0401\u0436","n":1})");
    EXPECT_EQ(json_szhato(Json("😀")), R"("\ud83d\ude00")");
}

TEST(JsonFormy, PoryadokKlyuchey) {
    Json j = Json::object();
    j["device_id"] = "x";
    j["platform"] = "linux";
    j["tier"] = nullptr;
    EXPECT_EQ(json_stroka(j), R"({"device_id": "x", "platform": "linux", "tier": null})");
}

TEST(JsonFormy, LiteralDlyaZhurnala) {
    EXPECT_EQ(json_literal(Json("no")), "'no'");
    EXPECT_EQ(json_literal(Json(0)), "0");
    EXPECT_EQ(json_literal(Json(false)), "False");
    EXPECT_EQ(json_literal(Json(nullptr)), "None");
    EXPECT_EQ(json_literal(Json::array({"a", 1})), "['a', 1]");
    EXPECT_EQ(json_literal(Json("it's")), "'it\\'s'");
}

TEST(JsonFormy, PlohoyTekstDaetPonyatnuyuOshibku) {
    for (const char* plohoy : {"", "{", "{\"a\": }", "[1,]", "\xff\xfe"}) {
        try {
            json_razobrat(plohoy);
            ADD_FAILURE() << "razobran: " << plohoy;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
        }
    }
    // Invalid UTF-8 inside a value is written replaced, never thrown at the writer.
    EXPECT_NO_THROW(json_stroka(Json(std::string("a\xff"))));
}

std::string vlozhennost(size_t n, const std::string& otkryt, const std::string& zakryt,
                        const std::string& vnutri) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += otkryt;
    s += vnutri;
    for (size_t i = 0; i < n; ++i) s += zakryt;
    return s;
}

// A hostile answer or a damaged file nested thousands deep is refused by the parser: every written
// form walks by recursion and would run out of stack.
TEST(JsonFormy, GlubokayaVlozhennostOtvergaetsya) {
    struct Sluchay {
        std::string tekst;
        bool razobran;
    };
    const std::vector<Sluchay> sluchai = {
        {vlozhennost(GLUBINA_JSON, "[", "]", "1"), true},
        {vlozhennost(GLUBINA_JSON + 1, "[", "]", "1"), false},
        {vlozhennost(GLUBINA_JSON + 1, "{\"a\":", "}", "1"), false},
        {"{\"error\": " + vlozhennost(20000, "[", "]", "") + "}", false},
        {"{\"detail\": " + vlozhennost(30000, "[", "]", "") + "}", false},  // 60 KB, under the 64 KB cap
        {vlozhennost(100000, "[", "", ""), false},                          // never closed
        // Brackets inside strings are text, escaped quotes included.
        {"{\"a\": \"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}", true},
        {"[\"]\", " + vlozhennost(GLUBINA_JSON - 1, "[", "]", "") + "]", true},
    };
    for (const auto& s : sluchai) {
        const std::string nachalo = s.tekst.substr(0, 40);
        if (s.razobran) {
            Json j;
            ASSERT_NO_THROW(j = json_razobrat(s.tekst)) << nachalo;
            EXPECT_FALSE(json_literal(j).empty());
            EXPECT_EQ(json_razobrat(json_szhato(j)), j) << nachalo;
            continue;
        }
        try {
            json_razobrat(s.tekst);
            ADD_FAILURE() << "razobran: " << nachalo;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("вложенность"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace talvo
