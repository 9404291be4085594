#include "ui/trey.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include <unistd.h>
#include "fixtury.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

struct TreyTest : ::testing::Test {
    void SetUp() override { yazyki::ustanovit(Json("ru")); }
};

TEST_F(TreyTest, IconPriority) {
    EXPECT_EQ(pokazat(true, 5, "микрофон сломан").first, "zapis");
    EXPECT_EQ(pokazat(false, 5, "нет связи"),
              std::make_pair(std::string("oshibka"), yazyki::t("tr_oshibka") + ": нет связи"));
    EXPECT_EQ(pokazat(false, 5, std::nullopt),
              std::make_pair(std::string("otpravka"), yazyki::t("tr_otpravka") + " (5)"));
    EXPECT_EQ(pokazat(false, 0, std::string()), std::make_pair(std::string("gotov"), yazyki::t("tr_gotov")));
    std::string dlinnaya;
    for (int i = 0; i < 200; ++i) dlinnaya += "ы";
    const auto p = pokazat(false, 0, dlinnaya).second;
    EXPECT_EQ(utf8::simvolov(p), 120u);
}

TEST_F(TreyTest, TroublesBySourceAndTheWrappedSender) {
    long long zhdut = 5;
    Sostoyanie s([&] { return zhdut; });
    EXPECT_EQ(s.seychas().first, "otpravka");
    s.beda("otpravka", "сервер молчит");
    s.beda("klavisha", "клавиша занята");
    s.beda("chuzhoy", "не из списка");
    EXPECT_EQ(s.oshibka(), "клавиша занята");
    int raz = 0;
    Otpravit obernutaya = s.obernut([&](Nomer, const std::string&) -> std::string {
        if (raz++ == 0) throw Vremennaya("HTTP 503", std::nullopt, std::string("Сервис недоступен"));
        return "текст";
    });
    EXPECT_THROW(obernutaya(1, "wav"), Vremennaya);
    EXPECT_EQ(s.bedy().at("otpravka"), "Сервис недоступен");
    EXPECT_EQ(obernutaya(1, "wav"), "текст");
    EXPECT_EQ(s.bedy().count("otpravka"), 0u);
    EXPECT_EQ(s.seychas(),
              std::make_pair(std::string("oshibka"), yazyki::t("tr_oshibka") + ": клавиша занята"))
        << "a good sending clears only its own trouble";
    s.beda("klavisha", "");
    s.oshibka(std::string("уведомление"));
    EXPECT_EQ(s.oshibka(), "уведомление");
    obernutaya(2, "wav");
    EXPECT_FALSE(s.oshibka()) << "the plain error field is the sending trouble";
    EXPECT_EQ(s.bedy().count("chuzhoy"), 1u);
    zhdut = 0;
    s.zapis(true);
    EXPECT_EQ(s.seychas().first, "zapis");
}

TEST_F(TreyTest, EveryChangeIsAnnouncedOnceAndARepeatIsNot) {
    Sostoyanie s;
    int skazano = 0;
    s.slushat([&] { ++skazano; });
    struct Sluchay {
        const char* chto;
        std::function<void()> sdelat;
        int izmeneniy;
    };
    const std::vector<Sluchay> sluchai = {
        {"recording starts", [&] { s.zapis(true); }, 1},
        {"recording again", [&] { s.zapis(true); }, 0},
        {"recording ends", [&] { s.zapis(false); }, 1},
        {"a trouble", [&] { s.beda("mikrofon", "нет микрофона"); }, 1},
        {"the same trouble", [&] { s.beda("mikrofon", "нет микрофона"); }, 0},
        {"other words", [&] { s.beda("mikrofon", "микрофон занят"); }, 1},
        {"cleared", [&] { s.beda("mikrofon", std::nullopt); }, 1},
        {"cleared again", [&] { s.beda("mikrofon", ""); }, 0},
        {"an insertion", [&] { s.vstavleno("два слова"); }, 1},
        {"a new version",
         [&] {
             s.novaya(Json{{"version", "9"}});
         },
         1},
        {"told from outside", [&] { s.izmeneno(); }, 1},
    };
    for (const Sluchay& c : sluchai) {
        const unsigned long long do_ = s.izmeneniy();
        const int skazano_do = skazano;
        c.sdelat();
        EXPECT_EQ(s.izmeneniy() - do_, static_cast<unsigned long long>(c.izmeneniy)) << c.chto;
        EXPECT_EQ(skazano - skazano_do, c.izmeneniy) << c.chto;
    }
    s.slushat({});
    s.zapis(true);
    EXPECT_EQ(skazano, 8) << "a removed listener hears nothing";
}

TEST_F(TreyTest, WrappedSenderGivesAnyFailureWords) {
    Sostoyanie s;
    Otpravit o = s.obernut([](Nomer, const std::string&) -> std::string { throw std::runtime_error("x"); });
    EXPECT_THROW(o(1, ""), std::runtime_error);
    EXPECT_EQ(s.oshibka(), yazyki::t("net_nepredvidennaya"));
}

TEST_F(TreyTest, CountsAreReadAsOnePair) {
    Sostoyanie s;
    std::vector<std::thread> t;
    for (int k = 0; k < 4; ++k)
        t.emplace_back([&] {
            for (int i = 0; i < 500; ++i) s.vstavleno("два слова");
        });
    bool vsegda_parno = true;
    for (int i = 0; i < 2000; ++i) {
        const auto [n, slova] = s.vstavki();
        vsegda_parno = vsegda_parno && slova == 2 * n;
    }
    for (auto& x : t) x.join();
    EXPECT_TRUE(vsegda_parno);
    EXPECT_EQ(s.vstavki(), std::make_pair(2000LL, 4000LL));
}

TEST_F(TreyTest, ShortTextsAndWords) {
    EXPECT_EQ(slov("  один\tдва\nтри\u00a0четыре  "), 4u);
    EXPECT_EQ(slov(""), 0u);
    EXPECT_EQ(korotko("a\n\n  b   c "), "a b c");
    const std::string s41 = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя12345678";
    ASSERT_EQ(utf8::simvolov(s41), 41u);
    const std::string k = korotko(s41);
    EXPECT_EQ(utf8::simvolov(k), 40u);
    EXPECT_EQ(k, utf8::pervye(s41, 39) + "…");
    EXPECT_EQ(korotko(utf8::pervye(s41, 40)), utf8::pervye(s41, 40));
}

TEST_F(TreyTest, StateLineOfTheMenu) {
    const std::string nazhmite = yazyki::t("podskazka_nazhmite", {{"klavisha", "F9"}});
    const std::string derzhite = yazyki::t("podskazka_derzhite", {{"klavisha", "Правый Alt"}});
    EXPECT_EQ(stroka_sostoyaniya("gotov", "", nazhmite),
              yazyki::t("tr_gotov_klavisha", {{"klavisha", "F9"}}));
    int sprosili = 0;
    EXPECT_EQ(stroka_sostoyaniya("gotov", "", std::function<std::string()>([&] {
                                     ++sprosili;
                                     return derzhite;
                                 })),
              yazyki::t("tr_gotov_klavisha", {{"klavisha", "Правый Alt"}}));
    EXPECT_EQ(sprosili, 1);
    EXPECT_EQ(stroka_sostoyaniya("gotov", "", "Скажите что-нибудь"),
              yazyki::t("tr_gotov_s", {{"podskazka", "Скажите что-нибудь"}}));
    EXPECT_EQ(stroka_sostoyaniya("oshibka", "Talvo: ошибка: нет связи", ""), "Ошибка: нет связи");
    // French puts a no-break space before its colon, Chinese and Japanese write a full-width one.
    EXPECT_EQ(stroka_sostoyaniya("otpravka", "Talvo\u00a0: envoi", ""), "Envoi");
    EXPECT_EQ(stroka_sostoyaniya("otpravka", "Talvo：正在发送", ""), "正在发送");
    EXPECT_EQ(stroka_sostoyaniya("otpravka", "Talvoa: b", ""), "Talvoa: b") << "only the name itself goes";
    EXPECT_EQ(stroka_sostoyaniya("zapis", "запись", ""), "Запись");
}

struct IstoriyaTest : TreyTest {
    test::VremennayaPapka papka;
    test::TestovyeChasy chasy{1700000000.5};
    test::ZapisannyyLog log;
    fs::path put() { return papka / "istoriya.jsonl"; }
};

TEST_F(IstoriyaTest, RecordsAreOneLineEachInTheirKeyOrder) {
    Istoriya h(papka.put(), 10, log.funkciya(), PREDEL_ISTORII, chasy);
    EXPECT_TRUE(h.posledniye().empty());
    h.zadat_dlitelnost([](const std::string& t) -> std::optional<double> {
        if (t == "ноль") return 0.0;
        if (t == "пи") return 3.14159;
        return std::nullopt;
    });
    h.dobavit("пи");
    h.dobavit("ноль");
    h.dobavit("");
    h.dobavit("строка\nс \"кавычками\"");
    EXPECT_EQ(
        test::prochitat(put()),
        "{\"t\": 1700000000.5, \"text\": \"пи\", \"dlit_s\": 3.1, \"slov\": 1}\n"
        "{\"t\": 1700000000.5, \"text\": \"ноль\", \"dlit_s\": null, \"slov\": 1}\n"
        "{\"t\": 1700000000.5, \"text\": \"строка\\nс \\\"кавычками\\\"\", \"dlit_s\": null, \"slov\": 3}\n");
    EXPECT_EQ(h.posledniye(), (std::vector<std::string>{"строка\nс \"кавычками\"", "ноль", "пи"}));
    EXPECT_TRUE(log.stroki().empty());
}

TEST_F(IstoriyaTest, DamagedLinesAreSkippedAndDroppedAtTheNextRewrite) {
    test::zapisat(put(),
                  "{\"t\": 1, \"text\": \"старое\", \"moy_klyuch\": [1, 2]}\n"
                  "не json\n"
                  "[1]\n"
                  "{\"text\": 5}\n"
                  "{\"text\": \"\xff\xfe\"}\n"
                  "\n"
                  "{\"text\": \"без времени\"}\n");
    Istoriya h(papka.put(), 10, log.funkciya(), PREDEL_ISTORII, chasy);
    EXPECT_EQ(h.posledniye(), (std::vector<std::string>{"без времени", "старое"}));
    h.dobavit("новое");
    const std::string s = test::prochitat(put());
    EXPECT_EQ(s,
              "{\"t\": 1, \"text\": \"старое\", \"moy_klyuch\": [1, 2]}\n"
              "{\"text\": \"без времени\"}\n"
              "{\"t\": 1700000000.5, \"text\": \"новое\", \"dlit_s\": null, \"slov\": 1}\n");
}

TEST_F(IstoriyaTest, LimitDropsTheOldest) {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "{\"t\": 1, \"text\": \"" + std::to_string(i) + "\"}\n";
    test::zapisat(put(), s);
    Istoriya h(papka.put(), 10, log.funkciya(), PREDEL_ISTORII, chasy);
    h.dobavit("новое");
    const auto z = h.zapisi();
    ASSERT_EQ(z.size(), 1000u);
    EXPECT_EQ(z.front()["text"], "новое");
    EXPECT_EQ(z.back()["text"], "1");
    EXPECT_EQ(Istoriya(papka.put(), 20, {}, 5).predel(), 20u) << "the limit is at least the menu count";
}

TEST_F(IstoriyaTest, SearchAndRecordsForTheWindow) {
    test::zapisat(put(),
                  "{\"t\": null, \"text\": \"Привет Мир\"}\n"
                  "{\"t\": 5.5, \"text\": \"straße und mehr\", \"dlit_s\": 2.0, \"slov\": 9}\n"
                  "{\"t\": 0, \"text\": \"другое\", \"slov\": \"x\"}\n");
    Istoriya h(papka.put(), 10, log.funkciya(), PREDEL_ISTORII, chasy);
    auto z = h.zapisi("  МИР ");
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0].dump(), R"({"t":0,"text":"Привет Мир","dlit_s":null,"slov":2})");
#if defined(_WIN32)
    // Windows' case rules have no full folding: ß stays ß, and "STRASSE" finds "STRAßE" only as written.
    z = h.zapisi("STRAßE");
#else
    z = h.zapisi("STRASSE");
#endif
    ASSERT_EQ(z.size(), 1u) << "full case folding: ß is ss";
    EXPECT_EQ(z[0].dump(), R"({"t":5.5,"text":"straße und mehr","dlit_s":2.0,"slov":9})");
    z = h.zapisi("", 1);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0]["text"], "другое");
    EXPECT_EQ(z[0]["slov"], 1);
    EXPECT_EQ(z[0]["t"], 0);
}

// A run of insertions keeps its records and writes them in one rewrite; the lines written last are
// used again unless someone else changed the file. A text inserted by a killed process is added once.
TEST_F(IstoriyaTest, KeptRecordsAreWrittenTogetherAndRecoveredOnce) {
    Istoriya h(papka.put(), 10, log.funkciya(), PREDEL_ISTORII, chasy);
    h.dobavit("раз");
    h.otlozhit("два");
    h.otlozhit("три");
    EXPECT_EQ(h.posledniye(), std::vector<std::string>{"раз"}) << "kept, not written yet";
    h.zapisat_otlozhennye();
    EXPECT_EQ(h.posledniye(), (std::vector<std::string>{"три", "два", "раз"}));
    test::zapisat(put(), "{\"t\": 1, \"text\": \"чужое\"}\n");  // rewritten by someone else
    h.dobavit("четыре");
    EXPECT_EQ(h.posledniye(), (std::vector<std::string>{"четыре", "чужое"}));
    h.vosstanovit("четыре", 1700000000.0);  // its record is from after the text came
    h.vosstanovit("пять", 1700000000.0);
    h.vosstanovit("чужое", 2.0);  // only an older record of that text
    EXPECT_EQ(h.posledniye(), (std::vector<std::string>{"чужое", "пять", "четыре", "чужое"}));
    EXPECT_EQ(h.zapisi("пять")[0]["t"], 1700000000.0) << "at the time the text came";
    EXPECT_TRUE(log.stroki().empty());
}

TEST_F(IstoriyaTest, FailuresOnlyReachTheJournal) {
    Istoriya h(papka.put(), 10, log.funkciya(), PREDEL_ISTORII, chasy);
    h.zadat_dlitelnost(
        [](const std::string&) -> std::optional<double> { throw std::runtime_error("очередь пуста"); });
    h.dobavit("раз");
    EXPECT_TRUE(log.est("История: длительность не узнать (RuntimeError: очередь пуста)"));
    EXPECT_NE(test::prochitat(put()).find("\"dlit_s\": null"), std::string::npos);
    const std::string prezhnee = test::prochitat(put());
    fs::create_directory(
        papka / ("istoriya.jsonl.tmp" + std::to_string(::getpid())));  // the atomic write cannot start
    h.dobavit("два");
    EXPECT_TRUE(log.est("История не записалась (OSError: "));
    EXPECT_TRUE(log.est("), прежняя цела"));
    EXPECT_EQ(test::prochitat(put()), prezhnee);
    fs::remove(put());
    fs::create_directory(put());  // unreadable history
    EXPECT_TRUE(h.posledniye().empty());
    EXPECT_TRUE(log.est("История не прочиталась: OSError: "));
}

TEST_F(TreyTest, PreviousWindowSkipsOwnAndShellWindows) {
    std::optional<Okno> vperedi;
    std::map<Okno, std::pair<long long, std::string>> okna = {
        {1, {100, "Notepad"}}, {2, {42, "TalvoTray"}}, {3, {100, "Shell_TrayWnd"}}};
    Okno vyveli = 0;
    OknaSistemy os{[&] { return vperedi; }, [&](Okno o) { return okna[o].first; },
                   [&](Okno o) { return okna[o].second; },
                   [&](Okno o) {
                       vyveli = o;
                       return true;
                   }};
    PrezhneeOkno p(42, os);
    EXPECT_FALSE(p.vernut());
    vperedi = 1;
    p.zapomnit();
    vperedi = 2;
    p.zapomnit();
    vperedi = 3;
    p.zapomnit();
    vperedi.reset();
    p.zapomnit();
    EXPECT_EQ(p.okno(), Okno{1});
    EXPECT_TRUE(p.vernut());
    EXPECT_EQ(vyveli, 1u);
    PrezhneeOkno zdes;  // no windows outside Windows
    zdes.zapomnit();
    EXPECT_FALSE(zdes.okno());
}

}  // namespace
}  // namespace talvo
