// The command line record.
#include "zapusk/glavnyy.h"

#include <gtest/gtest.h>

#include "yadro/utf8.h"

#include "fixtury.h"
#include "yadro/config.h"
#include "yadro/nastroyki.h"

namespace talvo {
namespace {

TEST(Toggle, NaWindowsNazyvaetKlavishuIRezhim) {
    struct Sluchay {
        Json nastroyki;
        std::string stroka;
    } sluchai[] = {
        {{{"hotkey", "right alt"}, {"rezhim_klavishi", "pereklyuchatel"}},
         "на Windows нажмите Правый Alt; toggle — для Linux/Wayland"},
        {{{"hotkey", "f9"}, {"rezhim_klavishi", "derzhat"}},
         "на Windows держите F9; toggle — для Linux/Wayland"},
        {{{"hotkey", "nebyvalaya"}}, "на Windows нажмите NEBYVALAYA; toggle — для Linux/Wayland"},
    };
    for (const auto& s : sluchai) EXPECT_EQ(toggle_na_windows(Nastroyki(s.nastroyki)), s.stroka);
}

// Without a command the client runs its desktop mode where there is a desktop: always on Windows, on Linux
// when a display is named.
#if defined(_WIN32)
const std::string BEZ_STOLA = "app";
const std::string PLATFORMA = "windows";
#else
const std::string BEZ_STOLA = "run";
const std::string PLATFORMA = "linux";
#endif

TEST(Argumenty, UmolchaniyaIzSredy) {
    auto a =
        argumenty({}, test::sreda_iz({{"HOME", "/h"}, {"TALVO_BATCH_URL", ""}, {"TALVO_GATEWAY_URL", ""}}));
    EXPECT_EQ(a.cmd, BEZ_STOLA);
    EXPECT_EQ(a.home.generic_string(), "/h/.local/share/talvo-desktop");
    EXPECT_EQ(a.batch_url, std::nullopt);     // empty counts as absent
    EXPECT_EQ(a.gateway_url, std::string());  // set but empty: batch only
    EXPECT_EQ(a.servery_url, std::nullopt);
    EXPECT_EQ(a.accounts_url, ACCOUNTS_URL);
    EXPECT_EQ(a.adres_serverov(), ACCOUNTS_URL + "/api/servery");
    EXPECT_EQ(a.parallel, 3);
    EXPECT_EQ(a.servery_s, 300);
    EXPECT_EQ(a.platform, PLATFORMA);

    auto b = argumenty({}, test::sreda_iz({{"TALVO_BATCH_URL", "http://b"},
                                           {"TALVO_ACCOUNTS_URL", "http://k/"},
                                           {"TALVO_DESKTOP_HOME", "rel"},
                                           {"DISPLAY", ":1"}}));
    EXPECT_EQ(b.cmd, "app");
    EXPECT_EQ(b.home, "rel");
    EXPECT_EQ(b.batch_url, "http://b");
    EXPECT_EQ(b.gateway_url, std::nullopt);
    EXPECT_EQ(b.adres_serverov(), "http://k/api/servery");
    EXPECT_EQ(argumenty({}, test::sreda_iz({{"WAYLAND_DISPLAY", "wayland-0"}})).cmd, "app");
    EXPECT_EQ(argumenty({}, test::sreda_iz({{"DISPLAY", ""}})).cmd, BEZ_STOLA);
}

TEST(Argumenty, FlagiIKomanda) {
    auto a = argumenty({"--wav", "a.wav", "run", "--parallel=5", "--wav", "b.wav", "--until-empty", "0.5",
                        "--fail", "out.jsonl", "--home", "/x", "--gateway-url", "", "--servery-url",
                        "http://s", "--platform", "windows", "--self-test"},
                       test::sreda_iz({{"TALVO_GATEWAY_URL", "wss://g"}}));
    EXPECT_EQ(a.cmd, "run");
    EXPECT_EQ(a.wav, (std::vector<std::filesystem::path>{"a.wav", "b.wav"}));
    EXPECT_EQ(a.parallel, 5);
    EXPECT_EQ(a.until_empty, 0.5);
    EXPECT_EQ(a.fail, std::filesystem::path("out.jsonl"));
    EXPECT_EQ(a.home, "/x");
    EXPECT_EQ(argumenty({"--home", "/x/Иван"}, test::sreda_iz({})).home, utf8::v_put("/x/Иван"))
        << "a folder name beyond the ANSI code page stays whole";
    EXPECT_EQ(a.gateway_url, std::string());
    EXPECT_EQ(a.adres_serverov(), "http://s");
    EXPECT_EQ(a.platform, "windows");
    EXPECT_TRUE(a.self_test);
}

TEST(Argumenty, PlohaStroka) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> sluchai = {
        {{"nonsense"}, "неизвестная команда: 'nonsense'"},
        {{"--parallel", "x"}, "аргумент --parallel: не целое число: 'x'"},
        {{"--parallel", "0"}, "--parallel"},
        {{"--until-empty", "soon"}, "аргумент --until-empty: не число: 'soon'"},
        {{"run", "app"}, "лишний аргумент: 'app'"},
        {{"--wav"}, "аргумент --wav: нужно значение"},
        {{"--bogus"}, "неизвестный параметр: --bogus"},
    };
    for (const auto& [args, zhaloba] : sluchai) {
        try {
            argumenty(args, test::sreda_iz({}));
            ADD_FAILURE() << "принято: " << args[0];
        } catch (const PlohieArgumenty& e) {
            EXPECT_NE(std::string(e.what()).find(zhaloba), std::string::npos) << e.what();
        }
    }
}

TEST(Argumenty, PeriodServerov) {
    EXPECT_EQ(period_serverov(std::nullopt), 300);
    EXPECT_EQ(period_serverov(""), 300);
    EXPECT_EQ(period_serverov("abc"), 300);
    EXPECT_EQ(period_serverov("0.2"), 1.0);
    EXPECT_EQ(period_serverov("-5"), 1.0);
    EXPECT_EQ(period_serverov("42.5"), 42.5);
    EXPECT_EQ(period_serverov("12x"), 300);
}

TEST(Ispolzovanie, SpravochnyeTeksty) {
    const std::string u = ispolzovanie();
    for (const char* t : {"talvo-desktop", "ручка адресов; умолчание — {кабинет}/api/servery",
                          "заглушка: куда писать вставки (JSON-строки)",
                          "вход с диска, один --wav → текст в stdout", "пустое значение — только батч"}) {
        EXPECT_NE(u.find(t), std::string::npos) << t;
    }
}

TEST(Konsol, Shtamp) {
    // 2023-11-14 22:13:20.042 UTC; the zone is the machine's, so check only the shape.
    const std::string s = shtamp_konsoli(1700000000.0425);
    ASSERT_EQ(s.size(), 12U) << s;
    EXPECT_EQ(s.substr(8), ".042");
    EXPECT_EQ(s[2], ':');
}

// The window process takes exactly a loopback address; anything else is refused before the command line
// is read (so `--version` after it is no option), with the one line on standard error and code 2.
TEST(KomandaOkno, ProverkaArgumentov) {
    const std::string nuzhen = "okno: нужен адрес окна http://127.0.0.1:<порт>/<секрет>/\n";
    const std::vector<std::vector<std::string>> plohie = {
        {"okno"},
        {"okno", "http://localhost:4100/s/"},
        {"okno", "https://127.0.0.1:4100/s/"},
        {"okno", "http://127.0.0.1:4100/s/", "--version"},
        {"okno", "--version"},
    };
    for (const auto& args : plohie) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int kod = glavnyy(args, [](const std::string&) { return std::optional<std::string>(); });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << args.back();
        EXPECT_EQ(kod, 2) << args.back();
        EXPECT_EQ(err, nuzhen) << args.back();
    }
#if !defined(_WIN32)
    // Off Windows the address passes and the process says that it has no window to host.
    ::testing::internal::CaptureStderr();
    const int kod = glavnyy({"okno", "http://127.0.0.1:4100/s/"},
                            [](const std::string&) { return std::optional<std::string>(); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "okno: в этой сборке ещё не работает\n");
    EXPECT_EQ(kod, 1);
#endif
}

}  // namespace
}  // namespace talvo
