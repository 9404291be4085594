#include "sloy/sloy_vstavka.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

// A clipboard and keyboard that remember what was done to them.
struct Stol {
    std::optional<Soderzhimoe> bufer = Soderzhimoe::iz_teksta("abc");  // nothing: cannot be read
    bool set_udaetsya = true;
    int set_otkaz_na = -1;  // the n-th set (0-based) fails
    bool restore_brosaet = false;
    bool clear_udaetsya = true;
    bool vzyal = true;
    bool ctrl_v_brosaet = false;
    std::string zapret;  // empty: keys allowed
    std::vector<std::string> sledy;
    std::vector<std::string> uvedomleniya;
    std::string v_okne;
    int setov = 0;

    OperaciiVstavki op() {
        OperaciiVstavki o;
        o.clip_get = [this] {
            sledy.push_back("get");
            return bufer;
        };
        o.clip_set = [this](const Soderzhimoe& s) {
            sledy.push_back("set " + s.tekst);
            if (setov++ == set_otkaz_na || !set_udaetsya) return false;
            if (restore_brosaet && setov > 1) throw std::runtime_error("занят");
            bufer = s;
            return true;
        };
        o.clip_clear = [this] {
            sledy.push_back("clear");
            if (clear_udaetsya) bufer = Soderzhimoe{};
            return clear_udaetsya;
        };
        o.send_keys = [this](const std::vector<KlavishaSobytie>& k) {
            EXPECT_EQ(k, CTRL_V);
            sledy.push_back("ctrl_v");
            if (ctrl_v_brosaet) throw std::runtime_error("SendInput не прошёл");
            if (bufer) v_okne += bufer->tekst;
        };
        o.send_unicode = [this](const std::string& t) {
            sledy.push_back("type");
            v_okne += t;
        };
        o.sleep = [this](double s) {
            EXPECT_DOUBLE_EQ(s, 0.15);
            return vzyal;
        };
        o.uvedomit = [this](const std::string& t) { uvedomleniya.push_back(t); };
        o.tolko_bufer = [this]() -> std::optional<std::string> {
            if (zapret.empty()) return std::nullopt;
            return zapret;
        };
        return o;
    }
};

TEST(Vstavka, BuferVozvrashchaetsya) {
    Stol s;
    Vstavka v("bufer", s.op());
    EXPECT_EQ(v.posledniy(), "");
    v("привет");
    EXPECT_EQ(s.v_okne, "привет");
    EXPECT_EQ(s.bufer->tekst, "abc");
    EXPECT_EQ(v.posledniy(), "bufer");
    EXPECT_EQ(s.sledy, (std::vector<std::string>{"get", "set привет", "ctrl_v", "set abc"}));
}

TEST(Vstavka, PustoyBuferOstaetsyaPustym) {
    Stol s;
    s.bufer = Soderzhimoe{};
    Vstavka v("bufer", s.op());
    v("x");
    EXPECT_TRUE(s.bufer->pusto());
    EXPECT_EQ(s.sledy.back(), "clear");
}

TEST(Vstavka, NeTekstPechataetsya) {
    Stol s;
    s.bufer.reset();  // a picture: cannot be read as text
    Vstavka v("bufer", s.op());
    v("x");
    EXPECT_EQ(s.sledy, (std::vector<std::string>{"get", "type"}));
    EXPECT_EQ(v.posledniy(), "posimvolno");
}

TEST(Vstavka, PosimvolnoNeTrogaetBufer) {
    Stol s;
    Vstavka v("bufer", s.op());
    v.zadat_sposob("posimvolno");
    v("x");
    EXPECT_EQ(s.sledy, (std::vector<std::string>{"type"}));
}

TEST(Vstavka, NeZabraliOstaetsyaVBufere) {
    yazyki::PoRusski ru;
    Stol s;
    s.vzyal = false;
    Vstavka v("bufer", s.op());
    EXPECT_NO_THROW(v("текст"));
    EXPECT_EQ(s.bufer->tekst, "текст");
    EXPECT_EQ(v.posledniy(), "tolko_bufer");
    EXPECT_EQ(s.uvedomleniya, std::vector<std::string>{yazyki::t("sl_tolko_bufer")});
}

TEST(Vstavka, NeVernulsyaPosleVstavki) {
    Stol s;
    s.set_otkaz_na = 1;
    Vstavka v("bufer", s.op());
    try {
        v("x");
        FAIL();
    } catch (const PosleVstavki& e) {
        EXPECT_STREQ(e.what(), "прежний буфер не вернулся (буфер не открылся)");
    }
    EXPECT_EQ(v.posledniy(), "bufer");

    Stol b;
    b.restore_brosaet = true;
    Vstavka v2("bufer", b.op());
    try {
        v2("x");
        FAIL();
    } catch (const PosleVstavki& e) {
        EXPECT_STREQ(e.what(), "прежний буфер не вернулся (RuntimeError: занят)");
    }
}

TEST(Vstavka, OshibkaCtrlVPosleVozvrata) {
    Stol s;
    s.ctrl_v_brosaet = true;
    Vstavka v("bufer", s.op());
    EXPECT_THROW(v("x"), std::runtime_error);
    EXPECT_EQ(s.bufer->tekst, "abc");  // put back before the failure passes on
    EXPECT_EQ(s.sledy.back(), "set abc");
}

TEST(Vstavka, SetNeUdalsyaPechataem) {
    Stol s;
    s.set_udaetsya = false;
    Vstavka v("bufer", s.op());
    v("x");
    EXPECT_EQ(s.sledy.back(), "type");
    EXPECT_EQ(s.bufer->tekst, "abc");
}

TEST(Vstavka, ZapretKlavish) {
    Stol s;
    s.zapret = "Окно от администратора — текст в буфере";
    Vstavka v("bufer", s.op());
    v("x");
    EXPECT_EQ(s.bufer->tekst, "x");
    EXPECT_EQ(v.posledniy(), "tolko_bufer");
    EXPECT_EQ(s.uvedomleniya, std::vector<std::string>{"Окно от администратора — текст в буфере"});

    Stol n;
    n.zapret = "Окно от администратора — текст в буфере";
    n.set_udaetsya = false;
    Vstavka v2("bufer", n.op());
    try {
        v2("x");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "Окно от администратора: буфер обмена не открылся");
    }
}

TEST(Vstavka, BezOperaciyNaEtoySisteme) {
    Vstavka v;
    EXPECT_THROW(v("x"), std::system_error);
    EXPECT_EQ(v.posledniy(), "");
}

// Whether another thread finds the insertion lock taken at this moment.
bool zamok_zanyat_dlya_drugih() {
    bool zanyat = false;
    std::thread([&] {
        zanyat = !ZAMOK_VSTAVKI.try_lock();
        if (!zanyat) ZAMOK_VSTAVKI.unlock();
    }).join();
    return zanyat;
}

// Every clipboard and key operation runs under the insertion lock: seen from another thread while the
// operation itself runs, for each way of inserting.
TEST(Vstavka, ZamokDerzhitsyaVoVremyaOperaciy) {
    struct Sluchay {
        std::string imya;
        std::function<void(Stol&)> nastroit;
        std::string sposob;
        std::vector<std::string> sledy;
    };
    const std::vector<Sluchay> sluchai = {
        {"bufer", [](Stol&) {}, "bufer", {"get", "set x", "ctrl_v", "set abc"}},
        {"pustoy bufer",
         [](Stol& s) { s.bufer = Soderzhimoe{}; },
         "bufer",
         {"get", "set x", "ctrl_v", "clear"}},
        {"posimvolno", [](Stol&) {}, "posimvolno", {"type"}},
        {"ne tekst", [](Stol& s) { s.bufer.reset(); }, "bufer", {"get", "type"}},
        {"tolko bufer",
         [](Stol& s) { s.zapret = "Окно от администратора — текст в буфере"; },
         "bufer",
         {"set x"}},
    };
    for (const Sluchay& c : sluchai) {
        Stol s;
        c.nastroit(s);
        OperaciiVstavki op = s.op();
        std::vector<std::string> bez_zamka;  // operations that ran while another thread could take the lock
        int proverok = 0;
        const auto pod_zamkom = [&](const std::string& imya) {
            ++proverok;
            if (!zamok_zanyat_dlya_drugih()) bez_zamka.push_back(imya);
        };
        op.clip_get = [&, f = op.clip_get] {
            pod_zamkom("clip_get");
            return f();
        };
        op.clip_set = [&, f = op.clip_set](const Soderzhimoe& t) {
            pod_zamkom("clip_set");
            return f(t);
        };
        op.clip_clear = [&, f = op.clip_clear] {
            pod_zamkom("clip_clear");
            return f();
        };
        op.send_keys = [&, f = op.send_keys](const std::vector<KlavishaSobytie>& k) {
            pod_zamkom("send_keys");
            f(k);
        };
        op.send_unicode = [&, f = op.send_unicode](const std::string& t) {
            pod_zamkom("send_unicode");
            f(t);
        };
        op.uvedomit = [&, f = op.uvedomit](const std::string& t) {
            pod_zamkom("uvedomit");
            f(t);
        };
        Vstavka v(c.sposob, op);
        v("x");
        EXPECT_EQ(s.v_okne, c.imya == "tolko bufer" ? "" : "x") << c.imya;
        EXPECT_EQ(s.sledy, c.sledy) << c.imya;
        EXPECT_GE(proverok, static_cast<int>(c.sledy.size())) << c.imya;
        EXPECT_TRUE(bez_zamka.empty()) << c.imya << ": " << ::testing::PrintToString(bez_zamka);
        // Once the insertion is over, the lock is free again.
        EXPECT_FALSE(zamok_zanyat_dlya_drugih()) << c.imya;
    }
}

// Re-entrant: a caller that holds the lock (inserting into a given window) may insert.
TEST(Vstavka, ZamokPovtornyy) {
    Stol s;
    Vstavka v("bufer", s.op());
    std::lock_guard<std::recursive_mutex> z(ZAMOK_VSTAVKI);
    v("x");
    EXPECT_EQ(s.v_okne, "x");
    EXPECT_EQ(s.bufer->tekst, "abc");
}

TEST(Vstavka, ProchitatBufer) {
    auto tekst = [] { return std::string("abc"); };
    EXPECT_EQ(prochitat_bufer({}, tekst), "");
    EXPECT_EQ(prochitat_bufer({13, 1, 16, 7}, tekst), "abc");
    EXPECT_FALSE(prochitat_bufer({13, 2}, tekst));
}

TEST(Vstavka, NazhatiyaTeksta) {
    auto n = nazhatiya_teksta("a\r\nb\rc\nd");
    ASSERT_EQ(n.size(), 20u);
    EXPECT_EQ(n[0], Nazhatie(0, 'a', 4));
    EXPECT_EQ(n[1], Nazhatie(0, 'a', 6));
    EXPECT_EQ(n[2], Nazhatie(16, 0, 0));
    EXPECT_EQ(n[3], Nazhatie(13, 0, 0));
    EXPECT_EQ(n[4], Nazhatie(13, 0, 2));
    EXPECT_EQ(n[5], Nazhatie(16, 0, 2));
    auto e = nazhatiya_teksta("\xF0\x9F\x98\x80");  // U+1F600
    EXPECT_EQ(e, (std::vector<Nazhatie>{{0, 0xD83D, 4}, {0, 0xD83D, 6}, {0, 0xDE00, 4}, {0, 0xDE00, 6}}));
    EXPECT_TRUE(nazhatiya_teksta("").empty());
    EXPECT_EQ(nazhatiya_teksta("ж").size(), 2u);
}

}  // namespace
}  // namespace talvo
