// The update feed: version order, one check, its journal line and link, the watcher's ages in
// obnovlenie.json, and the self-update's steps with an injected download, starter and clock.
#include "obnovlenie/obnovlenie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtury.h"
#include "ui/trey.h"
#include "ui/trey_menyu.h"
#include "vhod/vhod_konsol.h"
#include "yadro/kripto.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"
#include "zapusk/glavnyy.h"
#include "zapusk/prilozhenie.h"
#include "zapusk/run.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using obnovlenie::Chisla;

// This address is sent to the check and also stands inside expected journal lines and stored
// records, so the texts built from it follow when it changes.
constexpr const char* LENTA_URL = "https://kabinet.example/download/version-windows.json";
// The same moment is written out as 1767002400 in the stored records further down. Moving this
// start means moving those texts too, or the ages they stand for no longer hold.
constexpr double DESYAT_CHASOV = 1'767'002'400.0;  // 2025-12-29 10:00 UTC

// ---------------------------------------------------------------- versions

TEST(Chisla, RazborVersiy) {
    // Trailing zero parts are dropped, so "1.2.0" and "1.2" give equal vectors, but one number
    // stays: "0.0" is {0}. White space is cut at the ends and refused inside, and just a
    // lower-case "v" may lead. A part must fit 64 unsigned bits: 18446744073709551615 is the
    // largest, and one more gives nullopt instead of wrapping round.
    const std::vector<std::pair<std::string, std::optional<Chisla>>> sluchai = {
        {"v1.2.10", Chisla{1, 2, 10}},
        {"1.2.0", Chisla{1, 2}},
        {"1.2", Chisla{1, 2}},
        {" 0.10.0\n", Chisla{0, 10}},
        {"0.0", Chisla{0}},
        {"v2", Chisla{2}},
        {"18446744073709551615", Chisla{18446744073709551615ull}},
        {"1.2-beta", std::nullopt},
        {"", std::nullopt},
        {"1..2", std::nullopt},
        {"x1", std::nullopt},
        {"V1", std::nullopt},
        {"v", std::nullopt},
        {"1.", std::nullopt},
        {".1", std::nullopt},
        {"1 .2", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [tekst, ozhidanie] : sluchai) EXPECT_EQ(obnovlenie::chisla(tekst), ozhidanie) << tekst;
}

TEST(Chisla, PoryadokVersiy) {
    // Parts are compared as numbers from the left: in "0.10.0" against "0.9.0" the second part
    // decides, 10 over 9, where a comparison of text would put "0.9.0" first. The result is
    // exactly 1, 0 or -1, not just some value of that sign.
    const std::vector<std::tuple<std::string, std::string, int>> sluchai = {
        {"0.10.0", "0.9.0", 1}, {"0.9.0", "0.10.0", -1}, {"1.2", "1.2.0", 0}, {"1.2.1", "1.2", 1},
        {"v2", "2.0.0", 0},     {"1.2", "1.10", -1},     {"2", "1.99.99", 1},
    };
    // The optionals are opened unchecked, so a row added here must hold two versions that chisla
    // can read.
    for (const auto& [a, b, znak] : sluchai)
        EXPECT_EQ(obnovlenie::sravnit(*obnovlenie::chisla(a), *obnovlenie::chisla(b)), znak)
            << a << " ? " << b;
}

// ---------------------------------------------------------------- one check

struct SluchayLenty {
    std::string imya;
    // A function and not a ready answer, so that a case can throw SvyaziNet in place of answering.
    std::function<Otvet()> otvet;
    std::string nasha;
    std::string itog;
    std::string stroka;  // the journal line, "" for none
};

TEST(Proverit, ItogiIStrokiZhurnala) {
    // The inner lambda copies status and telo, because it is called long after this call and its
    // reference to the text have ended.
    const auto json = [](long status, const std::string& telo) {
        return [=] { return otvet_iz(status, telo); };
    };
    // The check itself writes to the journal just when it got no usable data; a newer, older or
    // equal version leaves no line. In the version lines a text stands in quotes and a missing
    // value is a bare None, which tells an absent key from a strange version.
    const std::vector<SluchayLenty> sluchai = {
        {"newer", json(200, R"({"version": "0.10.0"})"), "0.9.0", obnovlenie::NOVAYA, ""},
        {"older", json(200, R"({"version": "0.9.0"})"), "0.10.0", obnovlenie::NET, ""},
        {"equal", json(200, R"({"version": "v1.2"})"), "1.2.0", obnovlenie::NET, ""},
        {"404", json(404, R"({"error": "not_found"})"), "0.9.0", obnovlenie::NET_DANNYH,
         std::string("обновление: лента ") + LENTA_URL + " — HTTP 404, нет файла"},
        {"list", json(200, "[1, 2]"), "0.9.0", obnovlenie::NET_DANNYH,
         std::string("обновление: лента ") + LENTA_URL + " — HTTP 200, не JSON-объект"},
        {"html", json(200, "<html>"), "0.9.0", obnovlenie::NET_DANNYH,
         std::string("обновление: лента ") + LENTA_URL + " — HTTP 200, не JSON-объект"},
        {"no connection", []() -> Otvet { throw SvyaziNet("нет маршрута"); }, "0.9.0", obnovlenie::NET_DANNYH,
         "обновление: связи нет (нет маршрута)"},
        {"feed version bad", json(200, R"({"version": "1.2-beta"})"), "0.9.0", obnovlenie::NET_DANNYH,
         "обновление: версия не разобрана (лента '1.2-beta', наша '0.9.0')"},
        {"feed version missing", json(200, R"({"size": 1})"), "0.9.0", obnovlenie::NET_DANNYH,
         "обновление: версия не разобрана (лента None, наша '0.9.0')"},
        {"our version bad", json(200, R"({"version": "1.0"})"), "dev", obnovlenie::NET_DANNYH,
         "обновление: версия не разобрана (лента '1.0', наша 'dev')"},
    };
    for (const SluchayLenty& s : sluchai) {
        test::ZapisannyyLog zhurnal;
        std::vector<std::pair<std::string, double>> zaprosy;
        // The request is injected and noted before the case answers, so a case that throws still
        // shows the address and timeout it was asked with.
        const obnovlenie::Proverka p = obnovlenie::proverit(
            LENTA_URL, s.nasha,
            [&](const std::string& url, double taymaut) {
                zaprosy.emplace_back(url, taymaut);
                return s.otvet();
            },
            zhurnal.funkciya());
        EXPECT_EQ(p.itog, s.itog) << s.imya;
        // One entry per case also means that no failure is tried again within the same check; when
        // to ask next is left to the watcher.
        EXPECT_EQ(zaprosy, (std::vector<std::pair<std::string, double>>{{LENTA_URL, 15.0}})) << s.imya;
        EXPECT_EQ(zhurnal.stroki(),
                  s.stroka.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.stroka})
            << s.imya;
        // Without data the feed comes back as an empty object, neither null nor the body that was
        // refused, so a caller can look up keys in it. Otherwise it is the whole body. Calling
        // s.otvet() here builds that body again and adds no request, as the noting is done in the
        // wrapper above.
        if (p.itog == obnovlenie::NET_DANNYH)
            EXPECT_EQ(p.lenta, Json::object()) << s.imya;
        else
            EXPECT_EQ(p.lenta, s.otvet().telo) << s.imya;
    }
}

TEST(Soobshchenie, StrokaONovoy) {
    // Only a newer version yields words. The bracket appears as soon as the feed has a hash or a
    // size, and the missing one gets a placeholder: size 5 alone gives "(sha256 —, 5 Б)", hash
    // "cd" alone gives "(sha256 cd, ? Б)". With neither, the bracket is left out.
    const std::vector<std::tuple<std::string, Json, std::optional<std::string>>> sluchai = {
        {obnovlenie::NET, {{"version", "2.0"}}, std::nullopt},
        {obnovlenie::NET_DANNYH, Json::object(), std::nullopt},
        {obnovlenie::NOVAYA, {{"version", "2.0"}}, "есть новая 2.0"},
        {obnovlenie::NOVAYA,
         {{"version", "2.0"}, {"download_url", "https://x/s.exe"}},
         "есть новая 2.0 — https://x/s.exe"},
        {obnovlenie::NOVAYA,
         {{"version", "2.0"}, {"download_url", "https://x/s.exe"}, {"sha256", "ab"}, {"size", 123}},
         "есть новая 2.0 — https://x/s.exe (sha256 ab, 123 Б)"},
        {obnovlenie::NOVAYA, {{"version", "2.0"}, {"size", 5}}, "есть новая 2.0 (sha256 —, 5 Б)"},
        {obnovlenie::NOVAYA, {{"version", "2.0"}, {"sha256", "cd"}}, "есть новая 2.0 (sha256 cd, ? Б)"},
    };
    for (const auto& [itog, lenta, ozhidanie] : sluchai)
        EXPECT_EQ(obnovlenie::soobshchenie(itog, lenta), ozhidanie) << lenta.dump();
}

TEST(Ssylka, TolkoHttpBezProbelov) {
    // The scheme must be lower-case http or https with something after it, and the text is taken
    // as it stands: a leading space is refused, not trimmed. White space counts beyond ASCII too,
    // as the bytes c2 a0 are a no-break space in UTF-8. A number or null gives nullopt and does
    // not throw.
    const std::vector<std::pair<Json, std::optional<std::string>>> sluchai = {
        {"https://talvo.example/Setup.exe", "https://talvo.example/Setup.exe"},
        {"http://h/x?a=1#b", "http://h/x?a=1#b"},
        {"https://", std::nullopt},
        {"http://", std::nullopt},
        {"file:///C:/Windows/system32/calc.exe", std::nullopt},
        {"C:\\Windows\\system32\\calc.exe", std::nullopt},
        {"/usr/bin/xterm", std::nullopt},
        {"HTTPS://h/x", std::nullopt},
        {" https://h/x", std::nullopt},
        {"https://h/x y", std::nullopt},
        {"https://h/x\ty", std::nullopt},
        {"https://h/x\n", std::nullopt},
        {"https://h/x\xc2\xa0y", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {42, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [url, ozhidanie] : sluchai)
        EXPECT_EQ(obnovlenie::ssylka({{"version", "9"}, {"download_url", url}}), ozhidanie) << url.dump();
    // A feed without the key, or one that is not an object at all, is answered in the same way as
    // a bad link.
    EXPECT_EQ(obnovlenie::ssylka({{"version", "9"}}), std::nullopt);
    EXPECT_EQ(obnovlenie::ssylka(Json::array()), std::nullopt);
}

TEST(Otkryt, NeOtkryvaetChuzhogo) {
    std::vector<std::string> otkryto;
    // Builds an opener that records what it is given and reports the chosen outcome. udacha is
    // copied because it is a parameter that ends with this call; otkryto is shared by reference so
    // that all openers fill one list.
    const auto brauzer = [&](bool udacha) {
        return [&otkryto, udacha](const std::string& url) {
            otkryto.push_back(url);
            return udacha;
        };
    };
    // The opener would report success here, so the false result and the empty list together show
    // that the address is refused before the browser is reached.
    EXPECT_FALSE(obnovlenie::otkryt("file:///etc/passwd", brauzer(true)));
    EXPECT_FALSE(obnovlenie::otkryt("https://a b", brauzer(true)));
    EXPECT_TRUE(otkryto.empty());
    EXPECT_TRUE(obnovlenie::otkryt("https://talvo.example/d", brauzer(true)));
    EXPECT_FALSE(obnovlenie::otkryt("https://talvo.example/e", brauzer(false)));
    // An empty opener counts as a failure to open; calling an empty std::function would throw
    // instead.
    EXPECT_FALSE(obnovlenie::otkryt("https://talvo.example/f", nullptr));
    // The address ending in "e" is listed although it failed: it was handed over, and the opener
    // said no. The one ending in "f" had no opener to reach.
    EXPECT_EQ(otkryto, (std::vector<std::string>{"https://talvo.example/d", "https://talvo.example/e"}));
}

TEST(ShaLenty, TolkoShestdesyatChetyreCifry) {
    const std::string sha(64, 'a');
    // The hash is trimmed at its ends and turned to lower case, so it can be compared directly
    // with a computed one. White space inside is not removed: 32 digits, a space and 32 digits are
    // refused although 64 digits are there. The JSON number 64 is refused for its type.
    const std::vector<std::pair<Json, std::optional<std::string>>> sluchai = {
        {sha, sha},
        {"  " + std::string(64, 'F') + "\n", std::string(64, 'f')},
        {std::string(63, 'a'), std::nullopt},
        {std::string(65, 'a'), std::nullopt},
        {std::string(63, 'a') + "g", std::nullopt},
        {std::string(32, 'a') + " " + std::string(32, 'a'), std::nullopt},
        {64, std::nullopt},
    };
    for (const auto& [znachenie, ozhidanie] : sluchai)
        EXPECT_EQ(obnovlenie::sha_lenty({{"sha256", znachenie}}), ozhidanie) << znachenie.dump();
    EXPECT_EQ(obnovlenie::sha_lenty({{"version", "1"}}), std::nullopt);
}

TEST(Ustanovlen, UstanovshikOstavlyaetUninstaller) {
    test::VremennayaPapka p;
    const fs::path exe = p / "talvo-desktop.exe";
    // Three things must hold together: unins000.exe beside the program, a true second argument and
    // the platform "windows". The refusals in this test each take away one of them and leave the
    // other two.
    EXPECT_FALSE(obnovlenie::ustanovlen(exe, true, "windows"));
    test::zapisat(p / "unins000.exe", "MZ");
    EXPECT_TRUE(obnovlenie::ustanovlen(exe, true, "windows"));
    EXPECT_FALSE(obnovlenie::ustanovlen(exe, false, "windows"));
    EXPECT_FALSE(obnovlenie::ustanovlen(exe, true, "linux"));
}

TEST(KomandaObnovlenie, KodVyhodaIStroka) {
    // The exit code is 0 just when there is a newer version; "nothing newer" and "could not find
    // out" both give 1, and the journal line tells them apart. The command takes no version of its
    // own, so the rows use 99.0 and 0.0.1, far out on either side.
    const std::vector<std::tuple<std::string, long, int, std::vector<std::string>>> sluchai = {
        {R"({"version": "99.0", "download_url": "https://x/s"})", 200, 0, {"есть новая 99.0 — https://x/s"}},
        {R"({"version": "0.0.1"})", 200, 1, {}},
        {"not json", 200, 1, {"обновление: лента u — HTTP 200, не JSON-объект"}},
        {"{}", 500, 1, {"обновление: лента u — HTTP 500, нет файла"}},
    };
    for (const auto& [telo, status, kod, stroki] : sluchai) {
        test::ZapisannyyLog zhurnal;
        // status and telo come from a structured binding, which C++17 does not let a lambda
        // capture directly; naming them anew in the capture list makes ordinary copies.
        const auto get = [&, status = status, telo = telo](const std::string&, double) {
            return otvet_iz(status, telo);
        };
        EXPECT_EQ(komanda_obnovlenie("u", get, zhurnal.funkciya()), kod) << telo;
        EXPECT_EQ(zhurnal.stroki(), stroki) << telo;
    }
    // A failure of another kind than no connection is a console line too, never a crash.
    test::ZapisannyyLog zhurnal;
    const auto slomannyy = [](const std::string&, double) -> Otvet { throw std::runtime_error("сломалось"); };
    EXPECT_EQ(komanda_obnovlenie("u", slomannyy, zhurnal.funkciya()), 1);
    ASSERT_EQ(zhurnal.stroki().size(), 1u);
    // rfind with position 0 tests the start of the line only, so the prefix has to come first and
    // not merely occur somewhere.
    EXPECT_EQ(zhurnal.stroki()[0].rfind("обновление: ", 0), 0u);
    EXPECT_NE(zhurnal.stroki()[0].find("сломалось"), std::string::npos);
}

// ---------------------------------------------------------------- the watcher's ages

// A feed that counts its requests and answers what the test puts in.
struct Lenta {
    int zaprosov = 0;
    // The default version is lower than the 1.0.0 that the watcher fixture passes as its own, so
    // an untouched feed offers nothing.
    std::function<Otvet()> otvet = [] { return otvet_iz(200, R"({"version": "0.0.1"})"); };
    // The returned function holds a pointer to this object, so the object must outlive it and stay
    // in place. otvet is looked up at the time of the request, which lets a test change the answer
    // between steps.
    obnovlenie::Get get() {
        return [this](const std::string&, double) {
            ++zaprosov;
            return otvet();
        };
    }
    void novaya(const std::string& v, const std::string& url = "https://x/Setup.exe") {
        // Both texts are copied into the lambda, since the references would be dead by the time a
        // step asks.
        otvet = [=] { return otvet_iz(200, Json{{"version", v}, {"download_url", url}}.dump()); };
    }
};

// Steps share just this folder, clock, feed and journal. What the watcher knows from one step to
// the next must therefore have gone through obnovlenie.json in the folder.
struct SledimFixture : ::testing::Test {
    test::VremennayaPapka papka;
    test::TestovyeChasy chasy{DESYAT_CHASOV};
    Lenta lenta;
    test::ZapisannyyLog zhurnal;
    // A fresh watcher for every step, as after a restart: it keeps nothing in memory.
    std::optional<Json> shag(const std::string& url = LENTA_URL) {
        // The third argument is our own version: 2.0 is newer than it, while 1.0 and 0.0.1 are
        // not.
        return Sledit(papka.put(), url, "1.0.0", lenta.get(), zhurnal.funkciya(), chasy).shag();
    }
};

TEST_F(SledimFixture, NeudachaNeSprashivaetsyaShestChasov) {
    lenta.otvet = []() -> Otvet { throw SvyaziNet("нет сети"); };
    EXPECT_EQ(shag(), std::nullopt);
    EXPECT_EQ(lenta.zaprosov, 1);
    // A failed attempt is stored as well, with an empty feed, and that is what holds back the next
    // request. The text is compared exactly, down to the key order, the spaces and the ".0" of the
    // time.
    EXPECT_EQ(test::prochitat(papka / "obnovlenie.json"),
              R"({"t": 1767002400.0, "feed_url": ")" + std::string(LENTA_URL) + R"(", "lenta": {}})");
    lenta.novaya("2.0");
    chasy.sdvinut(3600);  // 11:00, after a restart
    EXPECT_EQ(shag(), std::nullopt);
    EXPECT_EQ(lenta.zaprosov, 1);
    // 3600 and 17999 make 21599 seconds, one short of six hours. The next second makes 21600, and
    // the attempt is then old enough: the limit itself already asks.
    chasy.sdvinut(5 * 3600 - 1);  // 15:59:59
    EXPECT_EQ(shag(), std::nullopt);
    EXPECT_EQ(lenta.zaprosov, 1);
    chasy.sdvinut(1);  // 16:00: six hours
    EXPECT_EQ(shag(), (Json{{"version", "2.0"}, {"download_url", "https://x/Setup.exe"}}));
    EXPECT_EQ(lenta.zaprosov, 2);
}

// How long an attempt counts depends on what it found: 900 seconds if it was a newer version, six
// hours otherwise. At 899 seconds the stored offer is repeated without a request, and at 900 the
// feed is asked again. The short age lets a withdrawn version leave the menu soon.
TEST_F(SledimFixture, NovayaSprashivaetsyaKazhdyePyatnadcatMinut) {
    lenta.novaya("2.0");
    const Json ozhidanie{{"version", "2.0"}, {"download_url", "https://x/Setup.exe"}};
    EXPECT_EQ(shag(), ozhidanie);
    EXPECT_TRUE(zhurnal.est("есть новая 2.0 — https://x/Setup.exe"));
    chasy.sdvinut(899);
    EXPECT_EQ(shag(), ozhidanie);  // from the stored attempt
    EXPECT_EQ(lenta.zaprosov, 1);
    // The version is withdrawn: the step at 10:15 asks and the offer leaves.
    lenta.otvet = [] { return otvet_iz(200, R"({"version": "1.0"})"); };
    chasy.sdvinut(1);
    EXPECT_EQ(shag(), std::nullopt);
    EXPECT_EQ(lenta.zaprosov, 2);
    chasy.sdvinut(900);
    EXPECT_EQ(shag(), std::nullopt);  // not newer: six hours now
    EXPECT_EQ(lenta.zaprosov, 2);
}

TEST_F(SledimFixture, ZapisNeSchitaetsya) {
    const std::string url(LENTA_URL);
    // Apart from its one defect, each record would be fresh enough to hold back a request, so a
    // request shows that the defect was noticed. The record from the future is a single second
    // ahead of the clock; believing such times would put off the next check until the clock caught
    // up.
    const std::vector<std::pair<std::string, std::string>> sluchai = {
        {"another feed", R"({"t": 1767002400, "feed_url": "https://drugaya/f.json", "lenta": {}})"},
        {"from the future", R"({"t": 1767002401, "feed_url": ")" + url + R"(", "lenta": {}})"},
        {"t not a number", R"({"t": "1767002400", "feed_url": ")" + url + R"(", "lenta": {}})"},
        {"lenta not an object", R"({"t": 1767002400, "feed_url": ")" + url + R"(", "lenta": []})"},
        {"no t", R"({"feed_url": ")" + url + R"(", "lenta": {}})"},
        {"not an object", R"([1767002400])"},
        {"broken", R"({"t": 1767002400, "feed_url": ")" + url + R"(", "lenta": {)"},
    };
    for (const auto& [imya, tekst] : sluchai) {
        // Written anew for each case, because a step stores its own attempt and would otherwise
        // leave a good record for the next case.
        test::zapisat(papka / "obnovlenie.json", tekst);
        const int bylo = lenta.zaprosov;
        shag();
        EXPECT_EQ(lenta.zaprosov, bylo + 1) << imya;
    }
    // The same attempt, whole and fitting, counts.
    test::zapisat(papka / "obnovlenie.json",
                  R"({"t": 1767002400, "feed_url": ")" + url + R"(", "lenta": {}})");
    // The control for the table above: an age of zero is accepted, and so is a time written as a
    // whole number, although the watcher itself writes it with a fraction.
    const int bylo = lenta.zaprosov;
    shag();
    EXPECT_EQ(lenta.zaprosov, bylo);
}

TEST_F(SledimFixture, NovayaBezSsylkiNePredlagaetsya) {
    const std::string stroka = "обновление: у новой 2.0 нет ссылки http(s) — пункта в трее не будет";
    lenta.novaya("2.0", "file:///tmp/Setup.exe");
    EXPECT_EQ(shag(), std::nullopt);
    chasy.sdvinut(60);
    EXPECT_EQ(shag(), std::nullopt);  // from the stored attempt: no second line
    // 960 seconds have now passed since the first check. A newer version without a usable link
    // keeps the 900-second age of other newer versions, so this step asks again; under the
    // six-hour age there would be one request and one line.
    chasy.sdvinut(900);
    EXPECT_EQ(shag(), std::nullopt);  // a fresh check: its line again
    EXPECT_EQ(lenta.zaprosov, 2);
    const auto stroki = zhurnal.stroki();
    EXPECT_EQ(std::count(stroki.begin(), stroki.end(), stroka), 2);
}

TEST_F(SledimFixture, NezapisannayaPopytkaVZhurnale) {
    // A folder of that name makes the write fail. The offer is still returned, and the failure
    // costs just a journal line.
    fs::create_directory(papka / "obnovlenie.json");  // a folder where the file should be
    lenta.novaya("2.0");
    EXPECT_TRUE(shag().has_value());
    // The reason in the brackets comes from the system and differs between platforms, so the match
    // stops at the opening bracket.
    EXPECT_TRUE(zhurnal.est("обновление: obnovlenie.json не записан ("));
}

TEST(SleditZaObnovleniyami, NovayaVSostoyanieIOstanovka) {
    auto sost = std::make_shared<Sostoyanie>();
    Stop stop;
    test::ZapisannyyLog zhurnal;
    int shagov = 0;
    // The step serves as the script of the test. What one call returns is stored only after it has
    // returned, so its effect on the state is checked from inside the next call.
    const ShagObnovleniya shag = [&]() -> std::optional<Json> {
        ++shagov;
        if (shagov == 1) return Json{{"version", "2.0"}};
        if (shagov == 2) {
            EXPECT_EQ(sost->novaya(), (Json{{"version", "2.0"}}));
            throw std::runtime_error("сломалось");
        }
        EXPECT_EQ(sost->novaya(), (Json{{"version", "2.0"}}));  // a failed step changes nothing
        // Stopping is asked for before the step returns, yet its result still counts: the offer is
        // gone from the state afterwards. The loop therefore stores the answer before it obeys the
        // stop.
        stop.postavit();
        return std::nullopt;  // withdrawn
    };
    // Returns only once stop has been set, so a script that never set it would hang the test here.
    sledit_za_obnovleniyami(shag, sost, stop, zhurnal.funkciya(), 0);
    EXPECT_EQ(shagov, 3);
    EXPECT_EQ(sost->novaya(), std::nullopt);
    EXPECT_TRUE(zhurnal.est("обновление: "));
    EXPECT_TRUE(zhurnal.est("сломалось"));
}

// ---------------------------------------------------------------- the self-update

const std::string USTANOVSHIK = "MZ installer bytes";

// The journal of an installation that waited for a recording and a queue of two: the waiting words
// once per change, in Russian, then the start.
const std::vector<std::string> ZAPIS_I_OCHERED = {
    "Версия 2.0 скачана — установлю, когда Talvo освободится (идёт запись)",
    "Версия 2.0 скачана — установлю, когда Talvo освободится (записей в очереди: 2)",
    "Версия 2.0 скачана — установлю, когда Talvo освободится (записей в очереди: 1)",
    "Устанавливаю версию 2.0…",
};

// Holds just what an installation needs: version, link and hash. The file name in the link has the
// same form as the one fayl() expects on disk.
Json lenta_dlya(const std::string& v, const std::string& sha) {
    return {
        {"version", v}, {"download_url", "https://talvo.example/Talvo-Setup-" + v + ".exe"}, {"sha256", sha}};
}

// The self-update with everything outside in the test's hand: the download writes USTANOVSHIK, the
// starter records, the clock moves only by the sleeps.
struct ObnovlenieFixture : ::testing::Test {
    test::VremennayaPapka papka;
    test::TestovyeChasy chasy;
    test::ZapisannyyLog zhurnal;
    std::vector<std::string> skachano;
    std::vector<fs::path> zapushcheno;
    int spal = 0;
    bool vyshel = false;
    // An empty answer means the client is free, and a text is the reason it is busy. sdelat()
    // passes a lambda that reads this member on every question, so a test may replace it before or
    // after building the object.
    std::function<std::optional<std::string>()> zanyat = [] { return std::nullopt; };
    std::function<void(const fs::path&)> zapustit = [this](const fs::path& p) { zapushcheno.push_back(p); };
    // The true hash of what the fake download writes, so the feed and the file agree unless a test
    // breaks one of them.
    std::string sha = shestnadcaterichno(sha256(USTANOVSHIK));

    // Returns the outside parts by value, so a test can replace single ones before building the
    // object. The lambdas point into this fixture, and the object built from them must be gone
    // before the fixture is.
    ChastiObnovleniya chasti(bool ustanovlen = true) {
        ChastiObnovleniya c;
        // Keeps the contract of a download: write the file at the path given and return the hash
        // of the bytes as hex. The third argument is not used here.
        c.skachat = [this](const std::string& url, const fs::path& kuda, const std::function<bool()>&) {
            skachano.push_back(url);
            test::zapisat(kuda, USTANOVSHIK);
            return shestnadcaterichno(sha256(USTANOVSHIK));
        };
        c.zapustit = [this](const fs::path& p) { zapustit(p); };
        c.monotonno = [this] { return chasy.monotonno(); };
        // The pause moves the very clock that monotonno reads, so long waits pass at once and the
        // time limit is still reached. spal counts the pauses.
        c.spat = [this](double s) {
            ++spal;
            chasy.spat(s);
        };
        c.ustanovlen = ustanovlen;
        return c;
    }
    std::unique_ptr<Obnovlenie> sdelat(bool ustanovlen = true) {
        return std::make_unique<Obnovlenie>(
            papka.put(), [this] { return zanyat(); }, zhurnal.funkciya(), chasti(ustanovlen));
    }
    fs::path fayl(const std::string& v) const { return papka / "obnovlenie" / ("Talvo-Setup-" + v + ".exe"); }
};

TEST_F(ObnovlenieFixture, MozhnoTolkoUstanovlennomuSoSsylkoyISha) {
    auto o = sdelat();
    auto chuzhoy = sdelat(false);
    const Json horoshaya = lenta_dlya("2.0", sha);
    EXPECT_TRUE(o->mozhno(horoshaya));
    EXPECT_FALSE(chuzhoy->mozhno(horoshaya));
    Json bez_ssylki = horoshaya;
    bez_ssylki["download_url"] = "file:///C:/x.exe";
    EXPECT_FALSE(o->mozhno(bez_ssylki));
    // One digit cut off leaves 63; the next line brings the length back to 64 with a "g", so
    // length and alphabet are refused separately.
    EXPECT_FALSE(o->mozhno(lenta_dlya("2.0", sha.substr(1))));
    EXPECT_FALSE(o->mozhno(lenta_dlya("2.0", sha.substr(1) + "g")));
    // nachat makes the same check by itself and does not rely on the caller having asked mozhno. A
    // refusal starts no work, so idet stays false and nothing is downloaded.
    EXPECT_FALSE(o->nachat(bez_ssylki, [] {}));
    EXPECT_FALSE(chuzhoy->nachat(horoshaya, [] {}));
    EXPECT_FALSE(o->idet());
    EXPECT_TRUE(skachano.empty());
}

TEST_F(ObnovlenieFixture, ZhdetTishinyIZapuskaet) {
    // A recording runs, then two wait in the queue, then one, then quiet.
    const std::vector<std::optional<std::string>> zanyatost = {
        "идёт запись", "идёт запись", "записей в очереди: 2", "записей в очереди: 1", std::nullopt};
    // Driven by the pauses, not by the calls: a new reason is asked again in Russian for the journal.
    zanyat = [&] { return zanyatost[std::min(static_cast<size_t>(spal), zanyatost.size() - 1)]; };
    std::vector<SnimokObnovleniya> snimki;
    zapustit = [&](const fs::path& p) {
        zapushcheno.push_back(p);
        EXPECT_TRUE(fs::exists(p));  // checked and in place when it starts
    };
    auto o = sdelat();
    // The hash has leading spaces and upper-case letters, so the installation goes through only if
    // it is normalised before it is compared with the computed one.
    const Json lenta = lenta_dlya("2.0", "  " + zaglavnymi_ascii(sha));
    // hod runs all steps on the calling thread, so the results can be checked right after it.
    // nachat does the same work in the background.
    o->hod(lenta, [&] { vyshel = true; });
    EXPECT_EQ(skachano, std::vector<std::string>{"https://talvo.example/Talvo-Setup-2.0.exe"});
    EXPECT_EQ(zapushcheno, std::vector<fs::path>{fayl("2.0")});
    EXPECT_TRUE(vyshel);
    EXPECT_EQ(spal, 4);
    EXPECT_EQ(zhurnal.stroki(), ZAPIS_I_OCHERED);
    // After a successful start the stage stays at "obn_stavlyu", since the client is expected to
    // quit next.
    EXPECT_EQ(o->snimok().hod, (HodObnovleniya{"2.0", "obn_stavlyu", {}}));
    EXPECT_EQ(o->slova(lenta), yazyki::t("obn_stavlyu", {{"v", "2.0"}}));
    // The words belong to the version being installed; a feed that names another version gets
    // none.
    EXPECT_EQ(o->slova(lenta_dlya("2.1", sha)), std::nullopt);
}

TEST_F(ObnovlenieFixture, ZanyatSlishkomDolgo) {
    zanyat = [] { return std::optional<std::string>("идёт запись"); };
    auto o = sdelat();
    o->hod(lenta_dlya("2.0", sha), [&] { vyshel = true; });
    EXPECT_TRUE(zapushcheno.empty());
    EXPECT_FALSE(vyshel);
    // After 300 pauses exactly 600 seconds have passed, which is not yet more than 600; pause 301
    // makes 602 and ends the wait.
    EXPECT_EQ(spal, 301);  // 2-second pauses until more than 600 seconds have passed
    EXPECT_EQ(o->snimok().hod, (HodObnovleniya{"2.0", "obn_ne_dozhdalsya", {{"z", "идёт запись"}}}));
    EXPECT_EQ(zhurnal.stroki().back(), "Версия 2.0 не установлена: Talvo слишком долго занят (идёт запись)");
    // The reason did not change in all that time, so the journal has the waiting line once and
    // then the line of giving up.
    EXPECT_EQ(zhurnal.stroki().size(), 2u);
}

TEST_F(ObnovlenieFixture, NeudachiKazhdogoShaga) {
    struct Sluchay {
        std::string imya;
        std::function<void(ChastiObnovleniya&)> slomat;
        std::string klyuch;
        std::string stroka;  // a fragment of the last journal line
        bool ostalsya_fayl;
    };
    const std::vector<Sluchay> sluchai = {
        {"download fails",
         [](ChastiObnovleniya& c) {
             c.skachat = [](const std::string&, const fs::path&,
                            const std::function<bool()>&) -> std::string { throw SvyaziNet("обрыв"); };
         },
         "obn_ne_skachalos", "обновление: https://talvo.example/Talvo-Setup-2.0.exe — SvyaziNet: обрыв",
         false},
        {"hash differs",
         [](ChastiObnovleniya& c) {
             // The working download is copied and still called, so a real file lies on disk when
             // the wrong hash is returned. Without it the missing file at the end would prove
             // nothing about removal.
             auto s = c.skachat;
             c.skachat = [s](const std::string& u, const fs::path& k, const std::function<bool()>& p) {
                 s(u, k, p);
                 return std::string(64, '0');
             };
         },
         "obn_sha", "обновление: sha256 скачанного " + std::string(64, '0') + ", в ленте " + sha, false},
        {"installer does not start",
         [](ChastiObnovleniya& c) {
             // The file has passed its hash check by now, so it is kept when just the start fails,
             // unlike the file whose hash differs.
             c.zapustit = [](const fs::path&) {
                 throw std::system_error(std::make_error_code(std::errc::permission_denied), "нельзя");
             };
         },
         "obn_ne_zapustilsya", "Talvo-Setup-2.0.exe — ", true},
    };
    for (const Sluchay& s : sluchai) {
        // A folder and journal for each case, so that a file left by one cannot be taken for the
        // result of another.
        test::VremennayaPapka svoya;
        test::ZapisannyyLog svoy_zhurnal;
        ChastiObnovleniya c = chasti();
        s.slomat(c);
        // The busy function is left empty here. The last case still gets as far as the start, so
        // an empty one counts as "never busy".
        Obnovlenie o(svoya.put(), {}, svoy_zhurnal.funkciya(), c);
        bool vyshli = false;
        o.hod(lenta_dlya("2.0", sha), [&] { vyshli = true; });
        EXPECT_FALSE(vyshli) << s.imya;
        EXPECT_EQ(o.snimok().hod->klyuch, s.klyuch) << s.imya;
        EXPECT_NE(svoy_zhurnal.stroki().back().find(s.stroka), std::string::npos)
            << svoy_zhurnal.stroki().back();
        EXPECT_EQ(fs::exists(svoya / "obnovlenie" / "Talvo-Setup-2.0.exe"), s.ostalsya_fayl) << s.imya;
    }
    EXPECT_TRUE(zapushcheno.empty());
}

TEST_F(ObnovlenieFixture, VtoroyNachatPokaIdetOtkazan) {
    std::mutex m;
    std::condition_variable cv;
    bool vnutri = false, pustit = false;
    // The busy question doubles as a gate: the worker reports that it is inside and then sleeps
    // until pustit is set. That holds the installation in the middle for as long as the checks
    // need. pustit stays true afterwards, so the second installation passes without stopping.
    zanyat = [&]() -> std::optional<std::string> {
        std::unique_lock<std::mutex> z(m);
        vnutri = true;
        cv.notify_all();
        cv.wait(z, [&] { return pustit; });
        return std::nullopt;
    };
    auto o = sdelat();
    const Json lenta = lenta_dlya("2.0", sha);
    ASSERT_TRUE(o->nachat(lenta, [&] { vyshel = true; }));
    {
        std::unique_lock<std::mutex> z(m);
        // Waiting on the flag and not on the bare signal matters, because the worker may have
        // signalled before this thread began to wait.
        cv.wait(z, [&] { return vnutri; });
    }
    EXPECT_TRUE(o->idet());
    EXPECT_TRUE(o->snimok().idet);
    EXPECT_FALSE(o->nachat(lenta, [] {}));
    {
        std::lock_guard<std::mutex> z(m);
        pustit = true;
    }
    cv.notify_all();
    // Waits for the worker to end; only then can the fields it wrote be read here without a lock.
    o->dozhdatsya();
    EXPECT_FALSE(o->idet());
    EXPECT_TRUE(vyshel);
    // One download although nachat was called twice: the refused call neither started work nor
    // queued any for later.
    EXPECT_EQ(skachano.size(), 1u);
    EXPECT_EQ(zapushcheno.size(), 1u);
    // Once it has ended, the same version may be tried again.
    EXPECT_TRUE(o->nachat(lenta, [] {}));
    // The second run still uses the mutex and condition variable of this test, so it has to end
    // before they go out of scope.
    o->dozhdatsya();
    EXPECT_EQ(zapushcheno.size(), 2u);
}

TEST_F(ObnovlenieFixture, NeozhidannayaOshibkaVPotoke) {
    // Thrown inside the worker, where an exception leaving the thread function would end the whole
    // process. It has to become a stage, "obn_ne_vyshlo", with the text going to the journal.
    zanyat = []() -> std::optional<std::string> { throw std::runtime_error("очередь недоступна"); };
    auto o = sdelat();
    ASSERT_TRUE(o->nachat(lenta_dlya("2.0", sha), [] {}));
    o->dozhdatsya();
    EXPECT_FALSE(o->idet());
    EXPECT_EQ(o->snimok().hod, (HodObnovleniya{"2.0", "obn_ne_vyshlo", {}}));
    EXPECT_TRUE(zhurnal.est("обновление: "));
    EXPECT_TRUE(zhurnal.est("очередь недоступна"));
    EXPECT_TRUE(zapushcheno.empty());
}

TEST_F(ObnovlenieFixture, RazrushenieOstanavlivaetOzhidanie) {
    // The real wait between looks: the destructor cuts it short and joins the thread.
    ChastiObnovleniya c = chasti();
    // An empty pause function selects the real wait, which can be interrupted. With a pause of
    // 3600 seconds the test would sit for an hour if the destructor did not wake it. The fixture's
    // clock stands still meanwhile, so the limit for being busy cannot end the wait either.
    c.spat = nullptr;
    c.pauza = 3600;
    std::atomic<int> voprosov{0};
    auto o = std::make_unique<Obnovlenie>(
        papka.put(),
        [&] {
            ++voprosov;
            return std::optional<std::string>("идёт запись");
        },
        zhurnal.funkciya(), c);
    ASSERT_TRUE(o->nachat(lenta_dlya("2.0", sha), [&] { vyshel = true; }));
    // Waits until the worker has asked at least once, so that the object is not destroyed before
    // the waiting stage. The loop is bounded at 10000 short sleeps, about ten seconds, so a worker
    // that never gets there fails the test and does not hang it.
    for (int i = 0; i < 10000 && voprosov.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(voprosov.load(), 0);
    // Has to come before the checks below: they read what the worker might have written, and the
    // join makes that final.
    o.reset();
    EXPECT_FALSE(vyshel);
    EXPECT_TRUE(zapushcheno.empty());
}

TEST_F(ObnovlenieFixture, UbratUdalyaetSkachannoe) {
    auto o = sdelat();
    o->ubrat();  // no folder: nothing to do
    fs::create_directory(papka / "obnovlenie");
    test::zapisat(fayl("1.9"), "old");
    test::zapisat(papka / "obnovlenie" / "Talvo-Setup-2.0.exe.chast", "part");
    o->ubrat();
    // Finished installers and partial ".chast" files go, whatever their version, while the folder
    // stays: is_empty would throw if it were gone.
    EXPECT_TRUE(fs::is_empty(papka / "obnovlenie"));
}

// The person reads why the installer waits in their language; the journal reads it in Russian.
TEST_F(ObnovlenieFixture, PrilozhenieZhdetZapisIOchered) {
    // The language is a setting of the whole process, so the test puts Russian back at its end for
    // the tests that run after it.
    yazyki::ustanovit(Json("en"));
    long long v_ocheredi = 2;
    auto sost = std::make_shared<Sostoyanie>([&] { return v_ocheredi; });
    sost->zapis(true);
    test::zapisat(fayl("1.9"), "an earlier installer");
    const Json lenta = lenta_dlya("2.0", sha);
    std::shared_ptr<Obnovlenie> o;
    std::vector<std::string> slova;
    ChastiObnovleniya c = chasti();
    // Stands in for the life of the client. The first pause ends the recording, the next two bring
    // the queue from 2 to 1 and to 0, so the fourth look finds it free. The words are taken inside
    // the pause, so hod must not hold anything there that slova waits for.
    c.spat = [&](double s) {
        ++spal;
        chasy.spat(s);
        if (o) slova.push_back(o->slova(lenta).value_or(""));
        // The recording ends, then the queue empties one by one.
        if (sost->zapis())
            sost->zapis(false);
        else
            --v_ocheredi;
    };
    // Here the client's own code builds the busy reason from the state. The queue already holds
    // two while the recording runs, and the journal names the recording first, so a recording goes
    // before the queue.
    o = obnovlenie_prilozheniya(papka.put(), sost, zhurnal.funkciya(), c);
    EXPECT_FALSE(fs::exists(fayl("1.9")));  // made with the old downloads removed
    o->hod(lenta, [&] { vyshel = true; });
    EXPECT_TRUE(vyshel);
    EXPECT_EQ(zapushcheno.size(), 1u);
    EXPECT_EQ(v_ocheredi, 0);
    EXPECT_EQ(zhurnal.stroki(), ZAPIS_I_OCHERED);
    ASSERT_FALSE(slova.empty());
    EXPECT_EQ(slova.front(),
              yazyki::t("obn_postavlyu", {{"v", "2.0"}, {"z", yazyki::t("obn_zanyat_zapis")}}));
    // The reason set into the sentence must be translated as well, not just the sentence around
    // it.
    EXPECT_EQ(slova.front().find("идёт"), std::string::npos);
    yazyki::ustanovit(Json("ru"));
}

// The window's update button: nothing without a newer version; the page of one this client cannot
// install itself (a failure to open it in the plain error field); the installation of one it can, which
// ends by asking the client to quit.
TEST_F(ObnovlenieFixture, KnopkaOknaObnovitSeychas) {
    yazyki::ustanovit(Json("ru"));
    Sostoyanie s;
    std::vector<std::string> otkryto;
    bool otkryvaetsya = true;
    const auto otkryt = [&](const std::string& url) {
        otkryto.push_back(url);
        return otkryvaetsya;
    };
    const auto vyyti = [this] { vyshel = true; };
    // The state has no newer version yet, and false says that there was nothing to do.
    EXPECT_FALSE(obnovit_seychas(s, vyyti, otkryt));
    EXPECT_TRUE(otkryto.empty());

    std::shared_ptr<Obnovlenie> o = sdelat();
    s.obnovlenie(o);
    Json bez_sha = lenta_dlya("2.0", sha);
    // Without the hash mozhno refuses this feed although its link is good, so the button falls
    // back to opening the link.
    bez_sha.erase("sha256");
    const std::string ssylka = bez_sha["download_url"];
    s.novaya(bez_sha);
    EXPECT_TRUE(obnovit_seychas(s, vyyti, otkryt));
    EXPECT_EQ(otkryto, std::vector<std::string>{ssylka});
    EXPECT_EQ(s.oshibka(), std::nullopt);
    otkryvaetsya = false;
    // Still true: the result says that there was a newer version to act on, not that the page
    // opened. The failure is reported through the state's error field.
    EXPECT_TRUE(obnovit_seychas(s, vyyti, otkryt));
    EXPECT_EQ(s.oshibka(), "Браузер не открыл " + ssylka);
    EXPECT_TRUE(skachano.empty());

    // Clears the earlier failure, so that an empty field at the end shows that the installation
    // reported no error of its own.
    s.oshibka(std::nullopt);
    s.novaya(lenta_dlya("2.0", sha));
    EXPECT_TRUE(obnovit_seychas(s, vyyti, otkryt));
    // The button starts the installation in the background and returns, so the worker has to end
    // before its results are read.
    o->dozhdatsya();
    EXPECT_EQ(skachano, std::vector<std::string>{ssylka});
    EXPECT_EQ(zapushcheno, std::vector<fs::path>{fayl("2.0")});
    EXPECT_TRUE(vyshel);
    // Still the two openings from before: a version that the client installs itself opens no page.
    EXPECT_EQ(otkryto.size(), 2u);
    EXPECT_EQ(s.oshibka(), std::nullopt);
}

TEST(Ustanovshik, KlyuchiPoPoryadku) {
    // The path comes first, as the program to run, and the keys follow. The whole list is
    // compared, so a new, missing or moved key shows up here.
    EXPECT_EQ(obnovlenie::komanda_ustanovshika("/tmp/Talvo-Setup-2.0.exe"),
              (std::vector<std::string>{"/tmp/Talvo-Setup-2.0.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES",
                                        "/NORESTART", "/ZHDAT=1"}));
}

}  // namespace
}  // namespace talvo
