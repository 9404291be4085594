#include "sloy/zaglushka.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtury.h"
#include "yadro/json_formy.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

TEST(SloyZaglushka, FailFileGetsOneJsonLinePerInsertion) {
    test::VremennayaPapka papka;
    test::TestovyeChasy chasy(1700000000.5);
    Zaglushka z(papka / "out.jsonl", chasy);
    Sloy& s = z;
    s.vstavit("привет, мир");
    chasy.sdvinut(1);
    s.vstavit("две\nстроки \"в\" одной");
    EXPECT_EQ(test::prochitat(papka / "out.jsonl"),
              "{\"t\": 1700000000.5, \"text\": \"привет, мир\"}\n"
              "{\"t\": 1700000001.5, \"text\": \"две\\nстроки \\\"в\\\" одной\"}\n");
    EXPECT_EQ(z.vstavki(), (std::vector<std::string>{"привет, мир", "две\nстроки \"в\" одной"}));
    try {
        s.zapis_start();
        ADD_FAILURE();
    } catch (const NeRealizovano& e) {
        EXPECT_STREQ(e.what(), "заглушка: микрофона нет, запись — файлом (--wav)");
    }
    EXPECT_THROW(s.zapis_stop(), NeRealizovano);
    EXPECT_FALSE(s.mozhno_vstavit_v()) << "the stub offers no optional ability";
    EXPECT_FALSE(s.mozhno_avtozapusk());
    EXPECT_EQ(s.logika(), nullptr);
}

TEST(SloyZaglushka, WithoutAPathOnlyTheListAndAnUnwritableFileFails) {
    Zaglushka bez;
    bez.vstavit("a");
    EXPECT_EQ(bez.vstavki(), std::vector<std::string>{"a"});
    test::VremennayaPapka papka;
    Zaglushka plohaya(papka / "net" / "out.jsonl");
    EXPECT_THROW(plohaya.vstavit("b"), fs::filesystem_error);
    EXPECT_TRUE(plohaya.vstavki().empty()) << "what was not delivered is not listed";
}

TEST(SloyZaglushka, ParallelInsertionsNeverInterleave) {
    test::VremennayaPapka papka;
    Zaglushka z(papka / "out.jsonl");
    std::vector<std::thread> t;
    for (int k = 0; k < 4; ++k)
        t.emplace_back([&] {
            for (int i = 0; i < 50; ++i) z.vstavit(std::string(100, 'x'));
        });
    for (auto& x : t) x.join();
    const std::string vse = test::prochitat(papka / "out.jsonl");
    size_t strok = 0;
    for (size_t p = 0; (p = vse.find('\n', p)) != std::string::npos; ++p) ++strok;
    EXPECT_EQ(strok, 200u);
    for (size_t p = 0, q; (q = vse.find('\n', p)) != std::string::npos; p = q + 1)
        EXPECT_NO_THROW(json_razobrat(vse.substr(p, q - p)));
}

}  // namespace
}  // namespace talvo
