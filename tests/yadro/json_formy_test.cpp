#include "yadro/json_formy.h"

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(JsonFormy, TriFormyFaylov) {
    const Json j = Json::parse(R"({"yazyk": "de", "tekst": "Привет \"мир\"", "spisok": [1, 2.5, true, null], "pusto": {}})");
    EXPECT_EQ(json_s_otstupom(j),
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

}  // namespace
}  // namespace talvo
