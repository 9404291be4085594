#include "zapusk/protsess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "fixtury.h"
#include "lokalnyy_server.h"

namespace talvo {
namespace {

TEST(ProtsessZamok, SecondStartFindsTheLockAndReadsTheOwner) {
    test::VremennayaPapka papka;
    Zamok pervyy(papka.put());
    ASSERT_TRUE(pervyy.vzyat());
    const std::string pole = test::prochitat(papka / "klient.lock");
    ASSERT_EQ(pole.size(), 16u);
    EXPECT_EQ(pole, (std::to_string(::getpid()) + std::string(16, ' ')).substr(0, 16));
    Zamok vtoroy(papka.put());
    EXPECT_FALSE(vtoroy.vzyat());
    EXPECT_EQ(vtoroy.vladelec(), std::to_string(::getpid()));
    EXPECT_EQ(KOD_UZHE_ZAPUSHCHEN, 4);
}

TEST(ProtsessZamok, OwnerFieldReadings) {
    test::VremennayaPapka papka;
    Zamok z(papka.put());
    EXPECT_EQ(z.vladelec(), "?") << "no file";
    test::zapisat(papka / "klient.lock", "");
    EXPECT_EQ(z.vladelec(), "?");
    test::zapisat(papka / "klient.lock", "1234            ");
    EXPECT_EQ(z.vladelec(), "1234");
    test::zapisat(papka / "klient.lock",
                  "12\xff"
                  "4");
    EXPECT_EQ(z.vladelec(),
              "12\xef\xbf\xbd"
              "4");
}

TEST(ProtsessZamok, AKilledOwnerLeavesTheLockFree) {
    test::VremennayaPapka papka;
    int kanal[2];
    ASSERT_EQ(::pipe(kanal), 0);
    const pid_t rebenok = ::fork();
    ASSERT_GE(rebenok, 0);
    if (rebenok == 0) {
        Zamok z(papka.put());
        const char otvet = z.vzyat() ? 'y' : 'n';
        (void)!::write(kanal[1], &otvet, 1);
        ::pause();
        ::_exit(0);
    }
    char otvet = 0;
    ASSERT_EQ(::read(kanal[0], &otvet, 1), 1);
    ASSERT_EQ(otvet, 'y');
    Zamok z(papka.put());
    EXPECT_FALSE(z.vzyat());
    EXPECT_EQ(z.vladelec(), std::to_string(rebenok));
    ::kill(rebenok, SIGKILL);
    ::waitpid(rebenok, nullptr, 0);
    EXPECT_TRUE(z.vzyat()) << "no clean-up needed";
    EXPECT_EQ(z.vladelec(), std::to_string(::getpid()));
    ::close(kanal[0]);
    ::close(kanal[1]);
}

TEST(ProtsessZamok, AnUnopenableLockFileGoesToTheCaller) {
    test::VremennayaPapka papka;
    Zamok z(papka / "net-takoy-papki");
    EXPECT_THROW(z.vzyat(), std::filesystem::filesystem_error);
}

// ---------------------------------------------------------------- pure decisions

TEST(ProtsessKonsol, OnlyTheClientAndItsLauncherMakeTheConsoleOurs) {
    struct Sluchay {
        std::vector<long long> v_konsoli;
        std::optional<long long> zagruzchik;
        bool nasha;
    };
    const long long ya = 100, zagruzchik = 50, obolochka = 7;
    const Sluchay sluchai[] = {
        {{ya}, std::nullopt, true},
        {{ya}, zagruzchik, true},
        {{zagruzchik, ya}, zagruzchik, true},
        {{ya, zagruzchik, obolochka}, zagruzchik, false},
        {{obolochka, ya}, std::nullopt, false},
        {{ya, zagruzchik}, std::nullopt, false},  // without a launcher its id is just another process
        {{}, zagruzchik, false},                  // unknown: kept
        {{}, std::nullopt, false},
    };
    for (const auto& s : sluchai)
        EXPECT_EQ(konsol_nasha(s.v_konsoli, ya, s.zagruzchik), s.nasha)
            << "list of " << s.v_konsoli.size() << ", launcher " << s.zagruzchik.value_or(-1);
}

TEST(ProtsessVersiya, TrailingZerosGoAndOneElementStays) {
    struct Sluchay {
        std::vector<int> v;
        std::vector<int> bez;
        std::string tekst;
    };
    const Sluchay sluchai[] = {
        {{1, 0, 0, 0}, {1}, "1"},
        {{0, 0}, {0}, "0"},
        {{}, {0}, "0"},
        {{0, 4, 1, 0}, {0, 4, 1}, "0.4.1"},
        {{0, 3}, {0, 3}, "0.3"},
        {{1, 0, 2}, {1, 0, 2}, "1.0.2"},
        {{10, 20, 0, 3}, {10, 20, 0, 3}, "10.20.0.3"},
    };
    for (const auto& s : sluchai) {
        EXPECT_EQ(_bez_nuley(s.v), s.bez) << s.tekst;
        EXPECT_EQ(versiya_tekstom(s.v), s.tekst);
    }
}

TEST(ProtsessFayl, OneProgramFileByAbsolutePathAndCaseOnlyWhereIgnored) {
    struct Sluchay {
        std::filesystem::path a, b;
        bool bez_registra;
        bool odin;
    };
    const auto zdes = std::filesystem::current_path();
    const Sluchay sluchai[] = {
        {"/opt/talvo/talvo-desktop", "/opt/talvo/talvo-desktop", false, true},
        {"/opt/talvo/talvo-desktop", "/opt/talvo/bin/../talvo-desktop", false, true},
        {"/opt/Talvo/TALVO-desktop", "/opt/talvo/talvo-desktop", false, false},
        {"/opt/Talvo/TALVO-desktop", "/opt/talvo/talvo-desktop", true, true},
        {"/opt/Тальво/x", "/opt/тальво/x", true, true},
        {"talvo-desktop", zdes / "talvo-desktop", false, true},
        {"/opt/old/talvo-desktop", "/opt/talvo/talvo-desktop", true, false},
    };
    for (const auto& s : sluchai)
        EXPECT_EQ(tot_zhe_fayl(s.a, s.b, s.bez_registra), s.odin) << s.a << " ~ " << s.b;
}

TEST(ProtsessZamok, OwnerReadsTheFirst32BytesTrimmed) {
    struct Sluchay {
        std::string soderzhimoe;
        std::string vladelec;
    };
    const Sluchay sluchai[] = {
        {"1234            ", "1234"},
        {"  77\n", "77"},
        {"77              \r\n", "77"},
        {"   \t ", "?"},
        {std::string(32, ' ') + "99", "?"},  // past the first 32 bytes nothing is read
        {std::string(31, ' ') + "5" + "99", "5"},
    };
    test::VremennayaPapka papka;
    Zamok z(papka.put());
    for (const auto& s : sluchai) {
        test::zapisat(papka / "klient.lock", s.soderzhimoe);
        EXPECT_EQ(z.vladelec(), s.vladelec) << s.soderzhimoe;
    }
}

TEST(ProtsessZagruzchik, TheParentIsTheLauncherOnlyWhenPackagedAndRunningTheSameFile) {
    const std::filesystem::path ya = "/opt/talvo/talvo-desktop";
    struct Sluchay {
        const char* chto;
        bool upakovan;
        std::optional<long long> roditel;
        std::optional<std::filesystem::path> ego_obraz;
        std::optional<long long> zagruzchik;
    };
    const Sluchay sluchai[] = {
        {"packaged, same file", true, 42, ya, 42},
        {"not packaged", false, 42, ya, std::nullopt},
        {"a shell started it", true, 42, std::filesystem::path("/bin/bash"), std::nullopt},
        {"parent's file unknown", true, 42, std::nullopt, std::nullopt},
        {"no parent known", true, std::nullopt, ya, std::nullopt},
    };
    for (const auto& s : sluchai) {
        long long sprosheno = -1;
        const auto obraz = [&](long long pid) {
            sprosheno = pid;
            return s.ego_obraz;
        };
        EXPECT_EQ(zagruzchik_pid(s.upakovan, ya, s.roditel, obraz), s.zagruzchik) << s.chto;
        if (s.zagruzchik) {
            EXPECT_EQ(sprosheno, *s.roditel) << s.chto;
        }
    }
}

// ---------------------------------------------------------------- the window address

TEST(ProtsessOkno, OnlyAPlainLoopbackAddressIsUsed) {
    const std::pair<std::string, bool> sluchai[] = {
        {"http://127.0.0.1:8123/", true},
        {"http://127.0.0.1:8123/AbC-12_x.y~z/", true},
        {"http://127.0.0.1:65535/s/t/", true},
        {"http://127.0.0.1:8123/s", false},  // no trailing slash
        {"http://127.0.0.1:8123", false},
        {"http://127.0.0.1/", false},  // no port
        {"http://127.0.0.1:/", false},
        {"http://127.0.0.1:0/", false},
        {"http://127.0.0.1:08123/", false},
        {"http://127.0.0.1:65536/", false},
        {"http://127.0.0.1:123456/", false},
        {"http://localhost:8123/", false},  // another host
        {"http://127.0.0.2:8123/", false},
        {"http://10.0.0.1:8123/", false},
        {"https://127.0.0.1:8123/", false},
        {"HTTP://127.0.0.1:8123/", false},
        {"http://user@127.0.0.1:8123/", false},  // user@host
        {"http://127.0.0.1:8123@evil.example:80/", false},
        {"http://127.0.0.1:@evil.example/", false},
        {"http://127.0.0.1:8123/../", false},  // path tricks
        {"http://127.0.0.1:8123/s/./", false},
        {"http://127.0.0.1:8123//evil.example/", false},
        {"http://127.0.0.1:8123/%2e%2e/", false},
        {"http://127.0.0.1:8123/s?x=/", false},
        {"http://127.0.0.1:8123/s#/", false},
        {"http://127.0.0.1:8123/s\\evil/", false},
        {"http://127.0.0.1:8123/s t/", false},
        {std::string("http://127.0.0.1:8123/s\0/", 25), false},
        {"http://127.0.0.1:8123/s\r\nHost: evil/", false},
        {"", false},
    };
    for (const auto& [url, goden] : sluchai) EXPECT_EQ(adres_okna_goden(url), goden) << url;
}

// A window server on loopback that records the requests it gets and answers as told.
struct OknoServer {
    test::LokalnyyServer s;
    std::mutex zamok;
    std::vector<std::string> zaprosy;  // "METHOD path content-type body"
    int status = 200;
    std::string otvet = R"({"ok": true})";
    OknoServer() {
        const auto zapisat_zapros = [this](const httplib::Request& r, httplib::Response& o) {
            std::lock_guard<std::mutex> l(zamok);
            zaprosy.push_back(r.method + " " + r.path + " " + r.get_header_value("Content-Type") + " " +
                              r.body);
            o.status = status;
            o.set_content(otvet, "application/json");
        };
        s.server.Post(".*", zapisat_zapros);
        s.server.Get(".*", zapisat_zapros);
    }
    std::string adres(const std::string& put = "/sekret/") const { return s.baza() + put; }
    std::vector<std::string> poluchennye() {
        std::lock_guard<std::mutex> l(zamok);
        return zaprosy;
    }
};

void zapisat_okno(const test::VremennayaPapka& papka, const std::string& url) {
    test::zapisat(papka / "okno.json", R"({"url": ")" + url + R"(", "pid": 1234})");
}

TEST(ProtsessOkno, TheRunningClientIsAskedToShowItsWindow) {
    OknoServer server;
    test::VremennayaPapka papka;
    zapisat_okno(papka, server.adres());
    int razresheno = 0;
    EXPECT_TRUE(pokazat_rabotayushchemu(papka.put(), 3.0, [&] { ++razresheno; }));
    EXPECT_EQ(server.poluchennye(),
              std::vector<std::string>{"POST /sekret/api/okno/pokazat application/json {}"});
    EXPECT_EQ(razresheno, 1) << "the right to the front is handed on before the request";
}

TEST(ProtsessOkno, AConfiguredProxyIsNotUsed) {
    OknoServer server;
    test::VremennayaPapka papka;
    zapisat_okno(papka, server.adres());
    // A proxy that nobody listens on: a request through it would fail.
    int zakryt_port = 0;
    {
        test::SyroySlushatel vremennyy([](int s) { ::close(s); });
        zakryt_port = vremennyy.port();
    }
    const std::string proksi = "http://127.0.0.1:" + std::to_string(zakryt_port);
    const char* imena[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char* imya : imena) ::setenv(imya, proksi.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    const bool pokazano = pokazat_rabotayushchemu(papka.put(), 3.0, [] {});
    for (const char* imya : imena) ::unsetenv(imya);
    EXPECT_TRUE(pokazano);
    EXPECT_EQ(server.poluchennye().size(), 1u);
}

TEST(ProtsessOkno, AnUnusableWindowFileSendsNothing) {
    OknoServer server;
    const std::string port = std::to_string(server.s.port());
    const std::string sluchai[] = {
        "",
        "{",
        "[]",
        R"({"pid": 1})",
        R"({"url": 8123})",
        R"({"url": null})",
        R"({"url": "http://localhost:)" + port + R"(/sekret/"})",
        R"({"url": "http://127.0.0.1:)" + port + R"(/sekret"})",
        R"({"url": "http://127.0.0.1:)" + port + R"("})",
        R"({"url": "https://127.0.0.1:)" + port + R"(/sekret/"})",
        R"({"url": "http://user@127.0.0.1:)" + port + R"(/sekret/"})",
        R"({"url": "http://127.0.0.1:)" + port + R"(@localhost:)" + port + R"(/"})",
        R"({"url": "http://127.0.0.1:)" + port + R"(/../sekret/"})",
    };
    test::VremennayaPapka papka;
    int razresheno = 0;
    EXPECT_FALSE(pokazat_rabotayushchemu(papka.put(), 3.0, [&] { ++razresheno; })) << "no file";
    for (const auto& soderzhimoe : sluchai) {
        test::zapisat(papka / "okno.json", soderzhimoe);
        EXPECT_FALSE(pokazat_rabotayushchemu(papka.put(), 3.0, [&] { ++razresheno; })) << soderzhimoe;
    }
    EXPECT_TRUE(server.poluchennye().empty());
    EXPECT_EQ(razresheno, 0);
}

TEST(ProtsessOkno, OnlyAConfirmedShowCounts) {
    struct Sluchay {
        int status;
        std::string otvet;
        bool pokazano;
    };
    const Sluchay sluchai[] = {
        {200, R"({"ok": true})", true},   {200, R"({"ok": true, "extra": 1})", true},
        {200, R"({"ok": false})", false}, {200, R"({"ok": "true"})", false},
        {200, R"({"ok": 1})", false},     {200, R"({})", false},
        {200, R"([true])", false},        {200, "ok", false},
        {500, R"({"ok": true})", false},  {404, R"({"ok": true})", false},
        {201, R"({"ok": true})", false},
    };
    OknoServer server;
    test::VremennayaPapka papka;
    zapisat_okno(papka, server.adres());
    for (const auto& s : sluchai) {
        {
            std::lock_guard<std::mutex> l(server.zamok);
            server.status = s.status;
            server.otvet = s.otvet;
        }
        EXPECT_EQ(pokazat_rabotayushchemu(papka.put(), 3.0, [] {}), s.pokazano) << s.status << " " << s.otvet;
    }
}

TEST(ProtsessOkno, NoAnswerIsNoWindow) {
    test::VremennayaPapka papka;
    // A refused connection.
    int zakryt_port = 0;
    {
        test::SyroySlushatel vremennyy([](int s) { ::close(s); });
        zakryt_port = vremennyy.port();
    }
    zapisat_okno(papka, "http://127.0.0.1:" + std::to_string(zakryt_port) + "/sekret/");
    EXPECT_FALSE(pokazat_rabotayushchemu(papka.put(), 3.0, [] {}));
    // A server that takes the request and never answers: the time limit ends the wait.
    std::mutex m;
    std::condition_variable cv;
    bool otpustit = false;
    std::atomic<int> prinyato{0};
    {
        test::SyroySlushatel molchit([&](int s) {
            test::SyroySlushatel::prochitat_shapku(s);
            ++prinyato;
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return otpustit; });
            ::close(s);
        });
        zapisat_okno(papka, "http://127.0.0.1:" + std::to_string(molchit.port()) + "/sekret/");
        EXPECT_FALSE(pokazat_rabotayushchemu(papka.put(), 0.3, [] {}));
        {
            std::lock_guard<std::mutex> l(m);
            otpustit = true;
        }
        cv.notify_all();
    }
    EXPECT_EQ(prinyato.load(), 1);
}

// ---------------------------------------------------------------- displacing an older client

TEST(ProtsessVytesnit, OnlyAClientOfAnOlderOtherProgramFileIsEnded) {
    const std::filesystem::path ya_exe = "/opt/talvo/novyy/talvo-desktop";
    const std::filesystem::path staryy = "/opt/talvo/staryy/talvo-desktop";
    const std::vector<int> nasha = {0, 4, 1};
    const std::string pid = std::to_string(::getpid());
    const auto stroka = [&](const std::string& kak) {
        return "прежний Talvo " + kak + " (" + staryy.string() + ", pid " + pid +
               ") закрыт: работает этот, 0.4.1";
    };
    struct Sluchay {
        const char* chto;
        std::optional<std::string> pole;  // the lock file's content, with nobody holding the lock
        std::optional<std::filesystem::path> obraz;
        std::optional<std::vector<int>> versiya;
        bool ubit_udalos;
        bool otpuskaet;  // ending it frees the lock
        std::optional<std::string> otvet;
        int ubito;
    };
    const Sluchay sluchai[] = {
        {"owner not a number", "abc", staryy, std::vector<int>{0, 3}, true, true, std::nullopt, 0},
        {"owner unreadable", "", staryy, std::vector<int>{0, 3}, true, true, std::nullopt, 0},
        {"owner's file unknown", std::nullopt, std::nullopt, std::vector<int>{0, 3}, true, true, std::nullopt,
         0},
        {"the same program file", std::nullopt, ya_exe, std::vector<int>{0, 3}, true, true, std::nullopt, 0},
        {"the same version", std::nullopt, staryy, std::vector<int>{0, 4, 1, 0}, true, true, std::nullopt, 0},
        {"a newer version", std::nullopt, staryy, std::vector<int>{0, 5}, true, true, std::nullopt, 0},
        {"a newer patch", std::nullopt, staryy, std::vector<int>{0, 4, 1, 1}, true, true, std::nullopt, 0},
        {"older", std::nullopt, staryy, std::vector<int>{0, 3}, true, true, stroka("0.3"), 1},
        {"older with zeros", std::nullopt, staryy, std::vector<int>{0, 3, 0, 0}, true, true, stroka("0.3"),
         1},
        {"a shorter prefix", std::nullopt, staryy, std::vector<int>{0, 4}, true, true, stroka("0.4"), 1},
        {"no version", std::nullopt, staryy, std::nullopt, true, true,
         stroka("без версии в свойствах (0.3.0 и раньше)"), 1},
        {"cannot be ended", std::nullopt, staryy, std::vector<int>{0, 3}, false, false, std::nullopt, 1},
        {"the lock stays taken", std::nullopt, staryy, std::vector<int>{0, 3}, true, false, std::nullopt, 1},
    };
    for (const auto& s : sluchai) {
        SCOPED_TRACE(s.chto);
        test::VremennayaPapka papka;
        std::optional<Zamok> pervyy;
        if (s.pole) {
            test::zapisat(papka / "klient.lock", *s.pole);
        } else {
            pervyy.emplace(papka.put());
            ASSERT_TRUE(pervyy->vzyat());
        }
        test::TestovyeChasy chasy;
        const double nachalo = chasy.monotonno();
        int ubito = 0;
        std::optional<long long> kogo;
        const auto ubit = [&](long long p) {
            ++ubito;
            kogo = p;
            if (s.otpuskaet) pervyy.reset();
            return s.ubit_udalos;
        };
        std::filesystem::path chey_versii;
        const auto versiya = [&](const std::filesystem::path& p) {
            chey_versii = p;
            return s.versiya;
        };
        Zamok zamok(papka.put());
        const auto otvet = vytesnit(
            zamok, nasha, ya_exe, [&](long long) { return s.obraz; }, versiya, ubit, 10.0, chasy);
        EXPECT_EQ(otvet, s.otvet);
        EXPECT_EQ(ubito, s.ubito);
        if (ubito > 0) {
            EXPECT_EQ(kogo, ::getpid());
            EXPECT_EQ(chey_versii, staryy) << "the version is that of the owner's program file";
        }
        if (s.otvet) {
            Zamok tretiy(papka.put());
            EXPECT_FALSE(tretiy.vzyat()) << "the lock is held by the new client";
        }
        if (s.ubit_udalos && !s.otpuskaet) {
            const double proshlo = chasy.monotonno() - nachalo;
            EXPECT_GE(proshlo, 10.0) << "tries for the whole wait";
            EXPECT_LE(proshlo, 10.25) << "and not past it";
        }
    }
}

TEST(ProtsessVytesnit, TheLockIsTriedEveryQuarterSecondUntilFree) {
    test::VremennayaPapka papka;
    std::optional<Zamok> pervyy(std::in_place, papka.put());
    ASSERT_TRUE(pervyy->vzyat());
    // A clock whose sleeps free the lock at the third try.
    struct Chasy3 : Chasy {
        std::optional<Zamok>* pervyy;
        mutable std::vector<double> sny;
        mutable double mono = 50;
        double seychas() const override { return 0; }
        double monotonno() const override { return mono; }
        void spat(double s) const override {
            sny.push_back(s);
            mono += s;
            if (sny.size() == 3) pervyy->reset();
        }
    } chasy;
    chasy.pervyy = &pervyy;
    Zamok zamok(papka.put());
    const auto otvet = vytesnit(
        zamok, {0, 4, 1}, "/opt/talvo/novyy/talvo-desktop",
        [](long long) { return std::optional<std::filesystem::path>("/opt/talvo/staryy/talvo-desktop"); },
        [](const std::filesystem::path&) {
            return std::optional<std::vector<int>>(std::vector<int>{0, 3});
        },
        [](long long) { return true; }, 10.0, chasy);
    ASSERT_TRUE(otvet.has_value());
    EXPECT_EQ(chasy.sny, (std::vector<double>{0.25, 0.25, 0.25}));
}

// ---------------------------------------------------------------- the watchdog

TEST(ProtsessStorozh, NothingIsWatchedWithoutAKnownProcess) {
    std::atomic<int> umerli{0};
    EXPECT_FALSE(storozh_roditelya(std::nullopt, [&] { ++umerli; }));
    EXPECT_EQ(umerli.load(), 0);
}

// Waits up to `sekund` for the pipe to give a byte or its end; the byte, 0 at the end, -1 on time-out.
int zhdat_iz_truby(int fd, int sekund) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, sekund * 1000) <= 0) return -1;
    char b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    return n == 1 ? static_cast<unsigned char>(b) : 0;
}

TEST(ProtsessStorozh, TheWatchedProcessEndingCallsTheEnd) {
    const pid_t zhertva = ::fork();
    ASSERT_GE(zhertva, 0);
    if (zhertva == 0) {
        ::pause();
        ::_exit(0);
    }
    auto umerli = std::make_shared<std::promise<void>>();
    auto budet = umerli->get_future();
    ASSERT_TRUE(storozh_roditelya(
        zhertva, [umerli] { umerli->set_value(); }, 0.05));
    ::kill(zhertva, SIGKILL);
    ::waitpid(zhertva, nullptr, 0);
    EXPECT_EQ(budet.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(ProtsessStorozh, AClientThatOutlivesItsLauncherEnds) {
    int truba[2];
    ASSERT_EQ(::pipe(truba), 0);
    const pid_t zagruzchik = ::fork();
    ASSERT_GE(zagruzchik, 0);
    if (zagruzchik == 0) {
        const pid_t klient = ::fork();
        if (klient == 0) {
            ::close(truba[0]);
            // The client watches its launcher with the default end: the whole process goes.
            const char gotov = storozh_roditelya(static_cast<long long>(::getppid())) ? 'r' : 'n';
            const pid_t ya = ::getpid();
            (void)!::write(truba[1], &ya, sizeof ya);
            (void)!::write(truba[1], &gotov, 1);
            for (;;) ::pause();
        }
        ::close(truba[0]);
        ::close(truba[1]);
        for (;;) ::pause();
    }
    ::close(truba[1]);
    pid_t klient = 0;
    pollfd p{truba[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    ASSERT_EQ(::read(truba[0], &klient, sizeof klient), static_cast<ssize_t>(sizeof klient));
    EXPECT_EQ(zhdat_iz_truby(truba[0], 30), 'r');
    // Only the client holds the pipe now: its end is the end of the pipe.
    ASSERT_EQ(::kill(zagruzchik, SIGKILL), 0);
    ::waitpid(zagruzchik, nullptr, 0);
    const int konec = zhdat_iz_truby(truba[0], 30);
    EXPECT_EQ(konec, 0) << "the client ended after its launcher";
    if (konec != 0) ::kill(klient, SIGKILL);  // no process is left behind by a failure
    ::close(truba[0]);
}

}  // namespace
}  // namespace talvo
