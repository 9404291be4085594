// Who asks for the password, the console question, the first login and the login keeper.
#include "vhod/vhod_konsol.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <deque>

#include "fixtury.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

TEST(Sprosit, ParaIzSredy) {
    EXPECT_EQ(para_iz_sredy(test::sreda_iz({{"TALVO_DESKTOP_EMAIL", "a"}, {"TALVO_DESKTOP_PASSWORD", "p"}})),
              (Para{"a", "p"}));
    EXPECT_EQ(para_iz_sredy(test::sreda_iz({{"TALVO_DESKTOP_EMAIL", "a"}})), std::nullopt);
    EXPECT_EQ(para_iz_sredy(test::sreda_iz({{"TALVO_DESKTOP_EMAIL", "a"}, {"TALVO_DESKTOP_PASSWORD", ""}})),
              std::nullopt);
    int okno = 0;
    int konsol = 0;
    auto s = sprosit_parol(
        "windows", test::sreda_iz({{"TALVO_DESKTOP_EMAIL", "a"}, {"TALVO_DESKTOP_PASSWORD", "p"}}),
        [&](const auto&) { return ++okno, Para{}; }, [&](const auto&) { return ++konsol, Para{}; });
    EXPECT_EQ(s(std::nullopt), (Para{"a", "p"}));
    auto w = sprosit_parol(
        "windows", test::sreda_iz({}),
        [&](const auto&) {
            return ++okno, Para{"o", "k"};
        },
        [&](const auto&) { return ++konsol, Para{}; });
    EXPECT_EQ(w(std::nullopt), (Para{"o", "k"}));
    auto bez_okna = sprosit_parol("windows", test::sreda_iz({}), {}, [&](const auto&) {
        return ++konsol, Para{"c", "k"};
    });
    EXPECT_EQ(bez_okna(std::nullopt), (Para{"c", "k"}));
    EXPECT_EQ(okno, 1);
    EXPECT_EQ(konsol, 1);
    EXPECT_TRUE(linux_stol("linux", test::sreda_iz({{"WAYLAND_DISPLAY", "w"}})));
    EXPECT_FALSE(linux_stol("windows", test::sreda_iz({{"DISPLAY", ":0"}})));
    EXPECT_TRUE(okno_linux("linux", test::sreda_iz({{"DISPLAY", ":0"}}), false));
    EXPECT_FALSE(okno_linux("linux", test::sreda_iz({{"DISPLAY", ":0"}}), true));
}

TEST(Sprosit, BezKonsoli) {
    auto s = sprosit_bez_konsoli(test::sreda_iz({}));
    try {
        s(std::nullopt);
        FAIL();
    } catch (const VhodOtkaz& e) {
        EXPECT_EQ(std::string(e.what()), "вход: нужен вход через браузер");
        EXPECT_EQ(e.cheloveku(), yazyki::t("vb_nuzhen"));
    }
    try {
        s(std::string("Вход отозван — войдите снова"));
        FAIL();
    } catch (const VhodOtkaz& e) {
        EXPECT_EQ(std::string(e.what()), "вход: нужен вход через браузер (Вход отозван — войдите снова)");
        EXPECT_EQ(e.cheloveku(), "Вход отозван — " + yazyki::t("vb_nuzhen"));
    }
}

// Input from a text through a pipe (end of input after it), output into memory.
struct Potoki {
    std::FILE* vvod = nullptr;
    char* bufer = nullptr;
    size_t razmer = 0;
    std::FILE* vyvod;
    explicit Potoki(const std::string& tekst) : vyvod(::open_memstream(&bufer, &razmer)) {
        int fd[2];
        if (::pipe(fd) != 0) throw std::runtime_error("pipe");
        const ssize_t n = ::write(fd[1], tekst.data(), tekst.size());
        (void)n;
        ::close(fd[1]);
        vvod = ::fdopen(fd[0], "r");
    }
    ~Potoki() {
        std::fclose(vvod);
        std::fclose(vyvod);
        std::free(bufer);
    }
    std::string vyvedeno() {
        std::fflush(vyvod);
        return std::string(bufer, razmer);
    }
};

TEST(Konsol, Vopros) {
    Potoki p("a@b.c\nсекрет\n");
    EXPECT_EQ(vopros_v_konsoli(std::string("Неверная почта или пароль"), p.vvod, p.vyvod),
              (Para{"a@b.c", "секрет"}));
    EXPECT_EQ(p.vyvedeno(), "\nНеверная почта или пароль.\nПочта: Пароль: \n");

    Potoki pusto("");
    EXPECT_THROW(vopros_v_konsoli(std::nullopt, pusto.vvod, pusto.vyvod), KonecVvoda);
    Potoki bez_parolya("a@b.c\n");
    EXPECT_THROW(vopros_v_konsoli(std::nullopt, bez_parolya.vvod, bez_parolya.vyvod), KonecVvoda);
}

// A login whose door answers from a queue.
struct Stend {
    test::VremennayaPapka papka;
    std::deque<std::function<Otvet()>> otvety;
    std::deque<Para> pary;
    std::unique_ptr<Vhod> vhod;
    Stend() {
        vhod = std::make_unique<Vhod>(
            papka.put(),
            [this](const std::optional<std::string>&) -> Para {
                if (pary.empty()) throw KonecVvoda("конец");
                Para x = pary.front();
                pary.pop_front();
                return x;
            },
            "linux", IMYA_USTROYSTVA, "http://k",
            [this](const std::string&, const Json&, double, const Zagolovki&) {
                auto f = otvety.front();
                otvety.pop_front();
                return f();
            },
            nastoyashchie_chasy(), std::make_shared<ZashchitaHranilishchem>(nullptr));
    }
};

Otvet bez_svyazi() {
    throw SvyaziNet("http://k/api/client/token: refused");
}
Otvet uspeh() {
    return otvet_iz(200, R"({"access_token": "a", "refresh_token": "r"})");
}

TEST(Voyti, Neudachi) {
    Stend s;
    test::ZapisannyyLog zh;
    std::vector<std::optional<std::string>> bedy;
    auto beda = [&](const std::optional<std::string>& b) { bedy.push_back(b); };
    auto e = voyti(*s.vhod, beda, true, zh.funkciya());
    ASSERT_TRUE(e);
    EXPECT_EQ(bedy.back(), yazyki::t("pref_vhod") + ": " + yazyki::t("vh_net_konsoli"));
    EXPECT_TRUE(zh.est("вход не удался: "));

    s.pary = {{"a", "p"}};
    s.otvety = {bez_svyazi};
    e = voyti(*s.vhod, beda, true, zh.funkciya());
    EXPECT_EQ(vid_oshibki(e), "SvyaziNet");
    EXPECT_EQ(bedy.back(), yazyki::t("pref_vhod") + ": " + yazyki::t("net_svyazi"));
}

TEST(DerzhatVhod, PovtoryIUspeh) {
    Stend s;
    s.pary = {{"a", "p"}};
    s.otvety = {bez_svyazi, bez_svyazi, bez_svyazi, bez_svyazi, bez_svyazi, bez_svyazi, uspeh};
    test::ZapisannyyLog zh;
    std::vector<double> pauzy;
    std::vector<std::optional<std::string>> bedy;
    Stop stop;
    derzhat_vhod(
        *s.vhod, [&](const std::optional<std::string>& b) { bedy.push_back(b); }, stop, zh.funkciya(),
        [&](double p) {
            pauzy.push_back(p);
            return false;
        });
    EXPECT_EQ(pauzy, (std::vector<double>{5, 10, 20, 30, 60, 60, 60}));
    EXPECT_TRUE(zh.est("вход: повтор 1 не удался: "));
    EXPECT_TRUE(zh.est("вход: повтор 6 не удался: "));
    EXPECT_EQ(zh.stroki().back(), "вход выполнен");
    EXPECT_EQ(bedy.back(), std::nullopt);
    EXPECT_EQ(s.vhod->door_calls(), 7);  // the pair typed once, held through every retry
}

// After a revoked login (the reason is set) with the door down, the keeper still waits its pause
// before every door call, and the person is asked once: the typed pair is held through the retries.
TEST(DerzhatVhod, PosleOtzyvaZhdetPauzuPeredKazhdoyDver) {
    Stend s;
    s.pary = {{"a", "p"}};
    s.otvety = {uspeh};
    s.vhod->token();
    s.vhod->zabyt_access("a");
    s.pary = {{"a", "p"}, {"b", "q"}};
    s.otvety = {[] { return otvet_iz(401, R"({"error": "revoked"})"); }, bez_svyazi};
    test::ZapisannyyLog zh;
    EXPECT_TRUE(voyti(*s.vhod, {}, true, zh.funkciya()));
    ASSERT_TRUE(s.vhod->prichina()) << "revoked";
    const long dver = s.vhod->door_calls();
    s.otvety = {bez_svyazi, bez_svyazi, bez_svyazi, [] { return otvet_iz(503, R"({"error": "x"})"); }, uspeh};
    std::vector<double> pauzy;
    Stop stop;
    derzhat_vhod(*s.vhod, {}, stop, zh.funkciya(), [&](double p) {
        pauzy.push_back(p);
        return false;
    });
    EXPECT_EQ(pauzy, (std::vector<double>{5, 10, 20, 30, 60})) << "a pause before every door call";
    EXPECT_EQ(s.vhod->door_calls() - dver, 5);
    EXPECT_EQ(s.pary.size(), 1u) << "the person was asked once for this reason";
    EXPECT_EQ(zh.stroki().back(), "вход выполнен");
}

TEST(DerzhatVhod, OtkazIStop) {
    Stend s;
    s.pary = {{"a", "p"}};
    s.otvety = {[] { return otvet_iz(400, R"({"error": "x"})"); }};
    test::ZapisannyyLog zh;
    Stop stop;
    derzhat_vhod(*s.vhod, {}, stop, zh.funkciya(), [](double) { return false; });
    EXPECT_EQ(zh.stroki().back(), "вход: " + yazyki::po_russki([] { return yazyki::t("vh_ne_pustil"); }) +
                                      " (VhodOtkaz: вход: HTTP 400 x) — повторю при следующей записи");

    Stend t;
    test::ZapisannyyLog zh2;
    Stop stop2;
    stop2.postavit();
    derzhat_vhod(*t.vhod, {}, stop2, zh2.funkciya());
    EXPECT_TRUE(zh2.stroki().empty());
    EXPECT_TRUE(stop2.zhdat(100));
}

}  // namespace
}  // namespace talvo
