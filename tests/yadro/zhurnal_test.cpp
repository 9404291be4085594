// The journal file with its size limit, the hub copy, and the console's held-back lines.
#include "yadro/zhurnal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtury.h"
#include "yadro/utf8.h"
#include "zapusk/glavnyy.h"
#include "zapusk/sborka.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

TEST(Zhurnal, KlyuchUstroystva) {
    const std::vector<std::tuple<std::string, std::string, std::string>> sluchai = {
        {"talvo-desktop-3f2a9c1e-77b0-4d1a", "windows", "windows-3f2a9c1e"},
        {"ab-cd", "linux", "linux-abcd"},
        {"talvo-desktop-----", "linux", "linux-bez-id"},
        {"", "macos", "macos-bez-id"},
        {"ёжz9", "linux", "linux-z9"},
    };
    for (const auto& [id, pl, ozhid] : sluchai) EXPECT_EQ(klyuch(id, pl), ozhid) << id;
}

TEST(Zhurnal, StrokaIPovorot) {
    test::VremennayaPapka p;
    Nastroyki n;
    test::TestovyeChasy chasy;
    Zhurnal z(p.put(), n, "id", "", HUB_LOG_URL, post_json, "linux", chasy);
    EXPECT_FALSE(z.hub());
    z("первая\nс переносом");
    const std::string tekst = test::prochitat(p / "zhurnal.log");
    EXPECT_EQ(tekst, stroka_zhurnala(chasy.seychas(), "первая\\nс переносом") + "\n") << "one line per call";
    EXPECT_EQ(tekst.substr(10, 1), " ");
    EXPECT_EQ(tekst.substr(19, 1), ".");

    // Exactly the limit: appended to. One byte over: the next line starts a new file.
    test::zapisat(p / "zhurnal.log", std::string(PREDEL, 'a'));
    z("ещё");
    EXPECT_GT(fs::file_size(p / "zhurnal.log"), PREDEL);
    EXPECT_FALSE(fs::exists(p / "zhurnal.log.1"));
    test::zapisat(p / "zhurnal.log", std::string(PREDEL + 1, 'b'));
    test::zapisat(p / "zhurnal.log.1", "старое");
    z("новый файл");
    EXPECT_EQ(fs::file_size(p / "zhurnal.log.1"), PREDEL + 1);
    EXPECT_EQ(test::prochitat(p / "zhurnal.log"), stroka_zhurnala(chasy.seychas(), "новый файл") + "\n");
}

// A server's text quoted in a line can neither break the line, nor drive the terminal, nor grow a
// line without bound.
TEST(Zhurnal, UpravlyayushchieSimvolyIDlinaStroki) {
    const std::vector<std::pair<std::string, std::string>> sluchai = {
        {"обычная строка", "обычная строка"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[31mкрасный\x1b[0m", "\\x1b[31mкрасный\\x1b[0m"},
        {std::string("ноль") + '\0' + "и\x7f", "ноль\\x00и\\x7f"},
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\u009b2J"},
        {"не-C1 \xc2\xa0 и битый \xff", "не-C1 \xc2\xa0 и битый \xff"},
    };
    for (const auto& [vhod, vyhod] : sluchai) EXPECT_EQ(bezopasnaya_stroka(vhod), vyhod) << vyhod;
    const std::string dlinnaya = bezopasnaya_stroka(std::string(65595, 'x'));
    EXPECT_EQ(dlinnaya, std::string(PREDEL_STROKI, 'x') + "…");
    EXPECT_EQ(bezopasnaya_stroka(dlinnaya), dlinnaya) << "escaping twice changes nothing";
    EXPECT_EQ(utf8::simvolov(bezopasnaya_stroka(std::string(3000, '\n'))), PREDEL_STROKI + 1);

    test::VremennayaPapka p;
    Nastroyki n;
    test::TestovyeChasy chasy;
    Zhurnal z(p.put(), n, "id", "", HUB_LOG_URL, post_json, "linux", chasy);
    z("detail: \x1b]0;чужой\x07\nподделка");
    z(std::string(100000, 'y'));
    const std::string tekst = test::prochitat(p / "zhurnal.log");
    EXPECT_EQ(tekst, stroka_zhurnala(chasy.seychas(), "detail: \\x1b]0;чужой\\x07\\nподделка") + "\n" +
                         stroka_zhurnala(chasy.seychas(), std::string(PREDEL_STROKI, 'y') + "…") + "\n");
}

TEST(Zhurnal, NeZapisyvaemyyMolcha) {
    // A folder that is a regular file: no one can write there, not even root.
    test::VremennayaPapka p;
    test::zapisat(p / "fayl", "x");
    Nastroyki n;
    Zhurnal z(p / "fayl", n, "id");
    EXPECT_NO_THROW(z("строка пропадёт"));
}

TEST(Zhurnal, HubBezTokena) {
    test::VremennayaPapka p;
    Nastroyki n(Json{{"hub_log", true}, {"hub_token", ""}});
    Zhurnal z(p.put(), n, "id");
    EXPECT_FALSE(z.hub());
    EXPECT_NE(
        test::prochitat(p / "zhurnal.log")
            .find("хаб: hub_log включён, но токена нет (hub_token / TALVO_HUB_TOKEN) — только локально"),
        std::string::npos);
}

TEST(Zhurnal, HubZapisiIOshibki) {
    test::VremennayaPapka p;
    Nastroyki n(Json{{"hub_log", true}, {"hub_token", "sekret-haba"}});
    std::mutex m;
    std::vector<std::tuple<std::string, Json, Zagolovki>> poslano;
    int nomer = 0;
    PostJson zapros = [&](const std::string& adres, const Json& telo, double, const Zagolovki& z) -> Otvet {
        std::lock_guard<std::mutex> l(m);
        poslano.emplace_back(adres, telo, z);
        ++nomer;
        if (nomer == 2) return otvet_iz(500, std::string(200, 'x'));
        if (nomer == 3) throw SvyaziNet("http://hub: отказ");
        return otvet_iz(200, "{}");
    };
    test::TestovyeChasy chasy;
    Zhurnal z(p.put(), n, "talvo-desktop-12345678-9", "", "http://hub/api/log/", zapros, "linux", chasy);
    ASSERT_TRUE(z.hub());
    z("раз");
    z("два");
    z("три");
    ASSERT_TRUE(z.dozhdatsya(10));
    ASSERT_EQ(poslano.size(), 3u);
    const auto& [adres, telo, zag] = poslano[0];
    EXPECT_EQ(adres, "http://hub/api/log/linux-12345678");
    EXPECT_EQ(zag, (Zagolovki{{"X-Hub-Token", "sekret-haba"}}));
    EXPECT_EQ(telo["msg"], "раз");
    EXPECT_EQ(telo["metka"], "");
    EXPECT_EQ(telo["v"], versiya());
    EXPECT_DOUBLE_EQ(telo["t"].get<double>(), chasy.seychas());
    EXPECT_EQ(telo["line"], stroka_zhurnala(chasy.seychas(), "раз"));
    const std::string fayl = test::prochitat(p / "zhurnal.log");
    EXPECT_NE(fayl.find("хаб: HTTP 500 " + std::string(80, 'x') + "\n"), std::string::npos);
    EXPECT_NE(fayl.find("хаб: не ушло (SvyaziNet: http://hub: отказ)"), std::string::npos);
    EXPECT_EQ(fayl.find("sekret-haba"), std::string::npos);
}

TEST(Konsol, UderzhannyeStrokiPosleVoprosa) {
    test::VremennayaPapka p;
    Nastroyki n;
    auto z = vklyuchit_zhurnal(p.put(), n, "id", "http://k", "linux");
    testing::internal::CaptureStdout();
    {
        UderzhatKonsol derzhat;
        log("фон во время вопроса");
        EXPECT_NE(test::prochitat(p / "zhurnal.log").find("фон во время вопроса"), std::string::npos);
        std::fputs("Почта: ", stdout);
    }
    log("после");
    const std::string vyvod = testing::internal::GetCapturedStdout();
    const auto vopros = vyvod.find("Почта: ");
    const auto fon = vyvod.find("фон во время вопроса");
    ASSERT_NE(fon, std::string::npos);
    EXPECT_LT(vopros, fon);
    EXPECT_LT(fon, vyvod.find("после"));
    EXPECT_EQ(vyvod.substr(fon - 5, 5).front(), '.');  // "HH:MM:SS.mmm " before the text
}

}  // namespace
}  // namespace talvo
