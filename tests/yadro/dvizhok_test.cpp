#include "yadro/dvizhok.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "fixtury.h"
#include "os/imya_potoka.h"
#include "yadro/oshibki.h"
#include "yadro/ozhidanie.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::prochitat;
using test::zapisat;

// Bounded polling for a state another thread reaches.
template <class F>
bool dozhdatsya(F&& uslovie, double sekundy = 10) {
    const auto do_ = std::chrono::steady_clock::now() + std::chrono::duration<double>(sekundy);
    while (!uslovie()) {
        if (std::chrono::steady_clock::now() > do_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A clock that moves only when told. A thread that sleeps on it wakes when `sdvinut` carries it to
// the sleeper's moment, never by real time; the waits going on can be looked at.
class ChasyPetli : public ChasySOzhidaniem {
  public:
    double seychas() const override {
        std::lock_guard<std::mutex> z(zamok_);
        return stena_;
    }
    double monotonno() const override {
        std::lock_guard<std::mutex> z(zamok_);
        return mono_;
    }
    void spat(double sekundy) const override {
        std::lock_guard<std::mutex> z(zamok_);
        stena_ += sekundy;
        mono_ += sekundy;
    }
    void zhdat(std::condition_variable& cv, std::unique_lock<std::mutex>& z, std::optional<double> sekundy,
               const std::function<bool()>& gotovo) const override {
        std::optional<double> do_;
        if (sekundy) do_ = monotonno() + *sekundy;
        std::list<Ozhidanie>::iterator moyo;
        {
            std::lock_guard<std::mutex> o(zamok_ozhidaniy_);
            ++ozhidaniy_;
            moyo = idut_.insert(idut_.end(), Ozhidanie{&cv, z.mutex(), do_});
        }
        cv.wait(z, [&] { return gotovo() || (do_ && monotonno() >= *do_); });
        std::lock_guard<std::mutex> o(zamok_ozhidaniy_);
        idut_.erase(moyo);
    }
    // Moves both clocks on and wakes the sleepers, which look whether their moment came.
    void sdvinut(double sekundy) {
        spat(sekundy);
        std::vector<Ozhidanie> razbudit;
        {
            std::lock_guard<std::mutex> o(zamok_ozhidaniy_);
            razbudit.assign(idut_.begin(), idut_.end());
        }
        for (const Ozhidanie& w : razbudit) {
            // The sleeper's lock first: it is either before its check (and sees the new time) or
            // inside the wait (and gets the notification).
            { std::lock_guard<std::mutex> l(*w.m); }
            w.cv->notify_all();
        }
    }
    // How many waits began so far.
    int ozhidaniy() const {
        std::lock_guard<std::mutex> o(zamok_ozhidaniy_);
        return ozhidaniy_;
    }
    // The waits going on now: the seconds each has left, none for a wait without a limit.
    std::vector<std::optional<double>> ostalos() const {
        std::vector<std::optional<double>> v;
        std::lock_guard<std::mutex> o(zamok_ozhidaniy_);
        const double mono = monotonno();
        for (const Ozhidanie& w : idut_)
            v.push_back(w.do_ ? std::optional<double>(*w.do_ - mono) : std::nullopt);
        return v;
    }

  private:
    struct Ozhidanie {
        std::condition_variable* cv;
        std::mutex* m;
        std::optional<double> do_;  // the monotonic moment it ends
    };
    mutable std::mutex zamok_;
    mutable double stena_ = 1'700'000'000.0;
    mutable double mono_ = 1000.0;
    mutable std::mutex zamok_ozhidaniy_;  // taken under a sleeper's lock, never the other way round
    mutable std::list<Ozhidanie> idut_;
    mutable int ozhidaniy_ = 0;
};

// Sends that finish only when the test opens their gate. A gate left shut (a test that failed before
// opening it) gives up after 30 s with a failure of the send, so the engine's threads always end.
struct Vorota {
    std::mutex m;
    std::condition_variable cv;
    std::set<Nomer> otkryty;
    std::vector<Nomer> nachaty;
    void otkryt(Nomer s) {
        std::lock_guard<std::mutex> z(m);
        otkryty.insert(s);
        cv.notify_all();
    }
    std::string otpravit(Nomer s) {
        std::unique_lock<std::mutex> z(m);
        nachaty.push_back(s);
        if (!cv.wait_for(z, std::chrono::seconds(30), [&] { return otkryty.count(s) != 0; })) {
            ADD_FAILURE() << "ворота #" << s << " не открыли за 30 с";
            throw std::runtime_error("ворота не открыли");
        }
        return "текст " + std::to_string(s);
    }
};

struct DvizhokTest : ::testing::Test {
    test::VremennayaPapka papka;
    Ochered o{papka.put()};
    ChasyPetli chasy;
    test::ZapisannyyLog log;
    std::mutex m;
    std::vector<std::string> vstavleno;
    std::function<void(const std::string&)> pri_vstavke;  // may raise
    std::function<std::string(Nomer, const std::string&)> otpravka;
    std::atomic<int> otpravok{0};

    std::unique_ptr<Dvizhok> sdelat(int parallel = 3) {
        return std::make_unique<Dvizhok>(
            o,
            [this](Nomer s, const std::string& w) {
                ++otpravok;
                return otpravka(s, w);
            },
            [this](const std::string& t) {
                if (pri_vstavke) pri_vstavke(t);
                std::lock_guard<std::mutex> z(m);
                vstavleno.push_back(t);
            },
            parallel, OTSTUPY, TIK, chasy, log.funkciya());
    }
    std::vector<std::string> vstavki() {
        std::lock_guard<std::mutex> z(m);
        return vstavleno;
    }
    // One tick, then every send it started has finished.
    void tik(Dvizhok& d) {
        d.shag();
        ASSERT_TRUE(d.zhdat_otpravki(10));
    }
};

TEST_F(DvizhokTest, TextsArrivingThreeOneTwoAreInsertedOneTwoThree) {
    Vorota v;
    otpravka = [&](Nomer s, const std::string&) { return v.otpravit(s); };
    auto d = sdelat();
    for (int i = 0; i < 3; ++i) o.dobavit("wav");
    d->shag();
    EXPECT_EQ(d->v_polete(), (std::set<Nomer>{1, 2, 3}));
    v.otkryt(3);
    ASSERT_TRUE(dozhdatsya([&] { return d->v_polete().count(3) == 0; }));
    d->shag();
    EXPECT_TRUE(vstavki().empty()) << "3 waits for 1 and 2";
    EXPECT_TRUE(o.tekst(3));
    v.otkryt(1);
    ASSERT_TRUE(dozhdatsya([&] { return d->v_polete().count(1) == 0; }));
    d->shag();
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"текст 1"}));
    v.otkryt(2);
    ASSERT_TRUE(d->zhdat_otpravki(10));
    d->shag();
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"текст 1", "текст 2", "текст 3"}));
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_EQ(otpravok, 3) << "each recording sent once";
    EXPECT_TRUE(log.est("#3 ответ пришёл (7 симв., запись→ответ 0 мс)"));
    EXPECT_TRUE(log.est("#1 ушло (3 Б)"));
    EXPECT_TRUE(log.est("#2 вставлено (7 симв., 0 мс)"));
}

// Texts waiting at the head go in one run: each recording is deleted right after its text went in,
// the run's hook (the history) is called once with the side files still there, then they go and each
// insertion is journaled.
TEST_F(DvizhokTest, ARunOfInsertionsSharesOneCleanUp) {
    otpravka = [](Nomer s, const std::string&) { return "текст " + std::to_string(s); };
    auto d = sdelat(5);
    std::vector<std::string> pri_vyzove;
    d->posle_vstavok([&] {
        pri_vyzove.push_back(std::to_string(o.nomera().size()) + " записей, " +
                             std::to_string(o.svedeniya(5).tekst) + ", " +
                             std::to_string(log.est("вставлено")));
    });
    for (int i = 0; i < 5; ++i) o.dobavit("wav");
    tik(*d);
    d->shag();
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"текст 1", "текст 2", "текст 3", "текст 4", "текст 5"}));
    EXPECT_EQ(pri_vyzove, std::vector<std::string>{"0 записей, 1, 0"});
    EXPECT_TRUE(d->indeks().empty());
    EXPECT_FALSE(fs::exists(o.put(5, ".txt")));
    EXPECT_TRUE(log.est("#5 вставлено (7 симв., 0 мс)"));
}

TEST_F(DvizhokTest, AtMostParallelInFlightAndFreedPlacesGoLowestFirst) {
    Vorota v;
    otpravka = [&](Nomer s, const std::string&) { return v.otpravit(s); };
    auto d = sdelat(3);
    for (int i = 0; i < 5; ++i) o.dobavit("wav");
    d->shag();
    EXPECT_EQ(d->v_polete(), (std::set<Nomer>{1, 2, 3}));
    d->shag();
    EXPECT_EQ(d->v_polete(), (std::set<Nomer>{1, 2, 3})) << "nothing sent twice";
    v.otkryt(2);
    ASSERT_TRUE(dozhdatsya([&] { return d->v_polete().count(2) == 0; }));
    d->shag();
    EXPECT_EQ(d->v_polete(), (std::set<Nomer>{1, 3, 4}));
    for (Nomer s : {1, 3, 4, 5}) v.otkryt(s);
    ASSERT_TRUE(d->zhdat_otpravki(10));
    tik(*d);
    tik(*d);
    EXPECT_EQ(vstavki().size(), 5u);
    EXPECT_EQ(otpravok, 5);
}

// A sending thread done with its number carries the next one itself: the place goes on while the
// loop is still inserting the head, and once the engine stops nothing new is sent.
TEST_F(DvizhokTest, AFreedPlaceGoesOnWhileTheHeadIsInsertedAndNotAfterStop) {
    otpravka = [](Nomer s, const std::string&) { return "текст " + std::to_string(s); };
    std::mutex mv;
    std::condition_variable cv;
    bool otkryto = false;
    std::atomic<bool> vstavlyaetsya{false};
    pri_vstavke = [&](const std::string&) {
        vstavlyaetsya = true;
        std::unique_lock<std::mutex> z(mv);
        cv.wait_for(z, std::chrono::seconds(30), [&] { return otkryto; });
    };
    auto d = sdelat(1);
    o.dobavit("wav");
    o.dobavit("wav");
    d->start();
    ASSERT_TRUE(dozhdatsya([&] { return vstavlyaetsya.load(); }));
    EXPECT_TRUE(dozhdatsya([&] { return o.tekst(2).has_value(); })) << "#2 waited for #1's insertion";
    {
        std::lock_guard<std::mutex> z(mv);
        otkryto = true;
    }
    cv.notify_all();
    ASSERT_TRUE(d->zhdat_pusto(10));
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"текст 1", "текст 2"}));
    EXPECT_EQ(otpravok, 2);
    d->stop();

    Vorota v;
    otpravka = [&](Nomer s, const std::string&) { return v.otpravit(s); };
    auto e = sdelat(1);
    o.dobavit("wav");
    o.dobavit("wav");
    e->shag();
    e->stop();
    v.otkryt(3);
    v.otkryt(4);
    ASSERT_TRUE(e->zhdat_otpravki(10));
    EXPECT_EQ(v.nachaty, std::vector<Nomer>{3}) << "a send started after the stop";
}

TEST_F(DvizhokTest, SendBacksOffTwoFiveFifteenThenInsertionStartsItsOwnCount) {
    int provalov = 3;
    otpravka = [&](Nomer, const std::string&) -> std::string {
        if (provalov-- > 0) throw Vremennaya("HTTP 503 None", std::nullopt, std::string("Сервер недоступен"));
        return "готово";
    };
    pri_vstavke = [](const std::string&) { throw std::runtime_error("буфер занят"); };
    auto d = sdelat();
    o.dobavit("wav");
    const double t0 = chasy.seychas();
    for (double pauza : {2.0, 5.0, 15.0}) {
        tik(*d);
        const int bylo = otpravok;
        tik(*d);
        EXPECT_EQ(otpravok, bylo) << "not before the back-off";
        EXPECT_DOUBLE_EQ(o.popytki(1).next_at, chasy.seychas() + pauza);
        chasy.sdvinut(pauza);
    }
    EXPECT_TRUE(log.est(
        "#1 не ушло (попытка 1, 0 мс), повтор через 2 с: Сервер недоступен (Vremennaya: HTTP 503 None)"));
    EXPECT_TRUE(log.est("#1 не ушло (попытка 3, 0 мс), повтор через 15 с: "));
    EXPECT_EQ(o.popytki(1).prichina, "Vremennaya: HTTP 503 None");
    tik(*d);  // the text comes
    EXPECT_EQ(o.tekst(1)->text, "готово");
    EXPECT_DOUBLE_EQ(o.tekst(1)->prishlo, t0 + 22);
    tik(*d);  // insertion fails: 2 s again
    EXPECT_EQ(o.popytki(1).n, 1);
    EXPECT_DOUBLE_EQ(o.popytki(1).next_at, chasy.seychas() + 2);
    EXPECT_EQ(o.popytki(1).prichina, "вставка: RuntimeError: буфер занят");
    EXPECT_TRUE(log.est("#1 вставка не удалась (попытка 1), повтор через 2 с: RuntimeError: буфер занят"));
    const int bylo = otpravok;
    tik(*d);
    EXPECT_EQ(o.popytki(1).n, 1) << "not hammered before its back-off";
    chasy.sdvinut(2);
    pri_vstavke = nullptr;
    tik(*d);
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"готово"}));
    EXPECT_EQ(otpravok, bylo) << "the text is not sent again";
    EXPECT_TRUE(o.nomera().empty());
}

TEST_F(DvizhokTest, BackOffTableEndsAtItsLastEntry) {
    otpravka = [](Nomer, const std::string&) -> std::string { throw std::runtime_error("x"); };
    auto d = sdelat();
    o.dobavit("wav");
    for (double pauza : {2.0, 5.0, 15.0, 30.0, 60.0, 60.0, 60.0}) {
        tik(*d);
        EXPECT_DOUBLE_EQ(o.popytki(1).next_at - chasy.seychas(), pauza);
        chasy.sdvinut(pauza);
    }
}

TEST_F(DvizhokTest, OwnPauseOfTheFailureAndLoginWakesIt) {
    otpravka = [](Nomer, const std::string&) -> std::string {
        throw Vremennaya("вход: консоли нет (EOF)", 600.0, std::string("Вход: негде спросить пароль"), true);
    };
    auto d = sdelat();
    o.dobavit("wav");
    tik(*d);
    EXPECT_DOUBLE_EQ(o.popytki(1).next_at, chasy.seychas() + 600);
    EXPECT_TRUE(o.popytki(1).vhod);
    EXPECT_TRUE(
        log.est("повтор через 600 с: Вход: негде спросить пароль (Vremennaya: вход: консоли нет (EOF))"));
    chasy.sdvinut(599);
    tik(*d);
    EXPECT_EQ(otpravok, 1);
    otpravka = [](Nomer, const std::string&) { return std::string("ok"); };
    EXPECT_EQ(o.razbudit_vhod(), (std::vector<Nomer>{1}));
    tik(*d);
    EXPECT_EQ(otpravok, 2);
    tik(*d);
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"ok"}));
}

TEST_F(DvizhokTest, ANextAttemptTooFarAheadMeansTheClockWentBack) {
    otpravka = [](Nomer, const std::string&) { return std::string("ok"); };
    auto d = sdelat();
    o.dobavit("wav");
    o.dobavit("wav");
    zapisat(o.put(1, ".try"), R"({"n": 1, "next_at": )" + std::to_string(chasy.seychas() + 601) + "}");
    zapisat(o.put(2, ".try"), R"({"n": 1, "next_at": )" + std::to_string(chasy.seychas() + 599) + "}");
    tik(*d);
    EXPECT_EQ(otpravok, 1);
    EXPECT_TRUE(o.tekst(1));
    EXPECT_FALSE(o.tekst(2));
}

TEST_F(DvizhokTest, RejectMovesToBrakAndNeverBlocksTheHead) {
    otpravka = [](Nomer s, const std::string&) -> std::string {
        if (s == 1) throw Brak("HTTP 413 too_long", std::string("Запись слишком длинная"));
        return "второй";
    };
    auto d = sdelat();
    o.dobavit("wav");
    o.dobavit("wav");
    tik(*d);
    tik(*d);
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"второй"}));
    EXPECT_EQ(prochitat(o.papka() / "brak" / "00000001.why"), "HTTP 413 too_long");
    EXPECT_TRUE(log.est("#1 в брак (0 мс): Запись слишком длинная (Brak: HTTP 413 too_long)"));
}

TEST_F(DvizhokTest, TheCountOfTheQueueFollowsItsRecordingsAndEveryChangeIsTold) {
    otpravka = [](Nomer s, const std::string&) -> std::string {
        if (s == 2) throw Brak("HTTP 413 too_long", std::string("Запись слишком длинная"));
        return "текст";
    };
    o.dobavit("wav");  // before the engine: the count waits for its first look at the folder
    auto d = sdelat();
    std::atomic<int> skazano{0};
    d->pri_izmenenii([&] { ++skazano; });
    EXPECT_EQ(d->v_ocheredi(), std::nullopt);
    o.dobavit("wav");
    EXPECT_EQ(skazano, 1) << "appended before the index: the folder's count changed";
    d->shag();
    EXPECT_EQ(d->v_ocheredi(), std::optional<size_t>(2));
    EXPECT_EQ(skazano, 2);
    ASSERT_TRUE(d->zhdat_otpravki(10));
    EXPECT_EQ(d->v_ocheredi(), std::optional<size_t>(1)) << "the rejected one left at once";
    EXPECT_EQ(skazano, 3);
    o.dobavit("wav");
    EXPECT_EQ(d->v_ocheredi(), std::optional<size_t>(2));
    EXPECT_EQ(skazano, 4);
    tik(*d);
    tik(*d);
    tik(*d);
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"текст", "текст"}));
    EXPECT_EQ(d->v_ocheredi(), std::optional<size_t>(0)) << "inserted and rejected are gone";
    EXPECT_EQ(o.nomera().size(), 0u);
    EXPECT_EQ(skazano, 6) << "one word for each that left";
}

TEST_F(DvizhokTest, EmptyTextIsRemovedWithoutInserting) {
    otpravka = [](Nomer, const std::string&) { return std::string(); };
    auto d = sdelat();
    o.dobavit("wav");
    tik(*d);
    tik(*d);
    EXPECT_TRUE(vstavki().empty());
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_TRUE(log.est("#1 вставлено (0 симв., 0 мс)"));
}

TEST_F(DvizhokTest, AfterInsertionFailureCountsAsInserted) {
    otpravka = [](Nomer, const std::string&) { return std::string("да"); };
    int vyzovov = 0;
    pri_vstavke = [&](const std::string&) {
        ++vyzovov;
        throw PosleVstavki("История не записалась (OSError: диск полон)");
    };
    auto d = sdelat();
    o.dobavit("wav");
    tik(*d);
    tik(*d);
    tik(*d);
    EXPECT_EQ(vyzovov, 1);
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_TRUE(log.est("#1 после вставки: История не записалась (OSError: диск полон)"));
    EXPECT_TRUE(log.est("#1 вставлено (2 симв., "));
}

TEST_F(DvizhokTest, NowhereToInsertWaitsUntouchedAndIsReportedOnce) {
    otpravka = [](Nomer, const std::string&) { return std::string("да"); };
    int vyzovov = 0;
    pri_vstavke = [&](const std::string&) {
        ++vyzovov;
        throw NeSeychas("впереди окно клиента");
    };
    auto d = sdelat();
    o.dobavit("wav");
    tik(*d);
    for (int i = 0; i < 5; ++i) tik(*d);
    EXPECT_EQ(vyzovov, 5) << "retried every tick without back-off";
    EXPECT_FALSE(fs::exists(o.put(1, ".try")));
    int strok = 0;
    for (const auto& s : log.stroki()) strok += s == "#1 ждёт: впереди окно клиента";
    EXPECT_EQ(strok, 1);
    pri_vstavke = nullptr;
    tik(*d);
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"да"}));
    EXPECT_EQ(otpravok, 1);
}

TEST_F(DvizhokTest, FailedCleanUpIsRepeatedWithoutInsertingAgain) {
    otpravka = [](Nomer, const std::string&) { return std::string("раз"); };
    // The insertion leaves a .try that cannot be deleted (a folder in its place).
    pri_vstavke = [&](const std::string&) { fs::create_directories(o.put(1, ".try") / "x"); };
    auto d = sdelat();
    o.dobavit("wav");
    o.dobavit("wav");
    tik(*d);
    EXPECT_THROW(d->shag(), fs::filesystem_error);
    pri_vstavke = nullptr;
    EXPECT_THROW(d->shag(), fs::filesystem_error);
    // Both recordings were deleted as their texts went in: only their side files wait.
    EXPECT_EQ(vstavki().size(), 2u);
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_FALSE(o.tekst(1)) << ".txt is gone, the remembered mark carries the number";
    EXPECT_FALSE(log.est("вставлено"));
    fs::remove_all(o.put(1, ".try"));
    tik(*d);
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"раз", "раз"})) << "nothing inserted again";
    EXPECT_FALSE(o.tekst(2));
    EXPECT_TRUE(log.est("#2 вставлено"));
    EXPECT_EQ(otpravok, 2);
}

TEST_F(DvizhokTest, ARestartGoesOnWithTheSameRecording) {
    otpravka = [](Nomer, const std::string&) -> std::string { throw std::runtime_error("нет"); };
    {
        auto d = sdelat();
        o.dobavit("wav");
        tik(*d);
        chasy.sdvinut(2);
        tik(*d);
    }
    auto d = sdelat();  // a new process
    tik(*d);
    EXPECT_EQ(otpravok, 2) << "back-off survives";
    chasy.sdvinut(5);
    tik(*d);
    EXPECT_EQ(o.popytki(1).n, 3);
}

TEST_F(DvizhokTest, LoopRunsOnItsThreadAndWaitsForEmpty) {
    std::string imya_vstavki, imya_otpravki;
    otpravka = [&](Nomer s, const std::string&) {
        if (s == 1) imya_otpravki = imya_potoka();
        return "t" + std::to_string(s);
    };
    pri_vstavke = [&](const std::string&) { imya_vstavki = imya_potoka(); };
    Dvizhok d(
        o, [&](Nomer s, const std::string& w) { return otpravka(s, w); },
        [&](const std::string& t) {
            pri_vstavke(t);
            std::lock_guard<std::mutex> z(m);
            vstavleno.push_back(t);
        },
        3, OTSTUPY, 0.005, nastoyashchie_chasy(), log.funkciya());
    EXPECT_TRUE(d.zhdat_pusto(5)) << "an empty queue at once";
    for (int i = 0; i < 6; ++i) o.dobavit("wav");
    d.start();
    d.start();
    EXPECT_TRUE(d.zhdat_pusto(30));
    EXPECT_TRUE(log.est("#6 вставлено")) << "the empty queue is seen only after the last line is written";
    d.stop();
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6"}));
    EXPECT_EQ(imya_vstavki, "dvizhok");
    EXPECT_EQ(imya_otpravki, "otpravka-1");
    EXPECT_FALSE(d.zhdat_pusto(0) && !o.nomera().empty());
}

TEST_F(DvizhokTest, ZhdatPustoAnswersFalseWhenTheHeadNeverComes) {
    otpravka = [](Nomer, const std::string&) -> std::string { throw std::runtime_error("нет"); };
    auto d = sdelat();
    o.dobavit("wav");
    EXPECT_FALSE(d->zhdat_pusto(0.05));
}

TEST_F(DvizhokTest, AFailingTickIsJournaledAndTheLoopGoesOn) {
    otpravka = [](Nomer, const std::string&) { return std::string("a"); };
    std::atomic<bool> lomat{true};
    // The text file is the one the clean-up fails on: it is written before the loop can see the
    // text, so nothing else touches it while the insertion turns it into a folder. (The attempt
    // file may still be on its way out in the sending thread.)
    pri_vstavke = [&](const std::string&) {
        if (!lomat) return;
        fs::remove(o.put(1, ".txt"));
        fs::create_directories(o.put(1, ".txt") / "x");
    };
    Dvizhok d(
        o, [&](Nomer s, const std::string& w) { return otpravka(s, w); },
        [&](const std::string& t) { pri_vstavke(t); }, 3, OTSTUPY, 0.005, nastoyashchie_chasy(),
        log.funkciya());
    o.dobavit("wav");
    d.start();
    ASSERT_TRUE(dozhdatsya([&] { return log.est("цикл: OSError: "); }));
    lomat = false;
    fs::remove_all(o.put(1, ".txt"));
    EXPECT_TRUE(d.zhdat_pusto(30));
}

// A disk that refuses the side files (full, read-only) must not turn the engine into a machine gun
// against the service, nor cost a second transcription. Here a folder stands where the file should
// be written, so the write fails whoever runs the test.
TEST_F(DvizhokTest, RefusedTryKeepsTheBackOffInMemory) {
    otpravka = [](Nomer, const std::string&) -> std::string {
        throw Vremennaya("HTTP 500 None", std::nullopt, std::string("Сервер недоступен"));
    };
    auto d = sdelat();
    o.dobavit("wav");
    fs::create_directories(o.put(1, ".try") / "zanyato");
    int ozhidaem = 0;
    for (double pauza : {2.0, 5.0, 15.0, 30.0}) {
        tik(*d);
        EXPECT_EQ(otpravok, ++ozhidaem);
        for (int i = 0; i < 5; ++i) tik(*d);
        chasy.sdvinut(pauza - 0.01);
        tik(*d);
        EXPECT_EQ(otpravok, ozhidaem) << "no send before the back-off of " << pauza << " s";
        chasy.sdvinut(0.01);
    }
    EXPECT_TRUE(log.est("#1 попытка не записана на диск — срок повтора держу в памяти: "));
    EXPECT_TRUE(log.est("#1 не ушло (попытка 4, 0 мс), повтор через 30 с: "));
}

// A recording that waits for a login goes when the login comes, also when its back-off could only be
// kept in memory.
TEST_F(DvizhokTest, LoginWakesABackOffHeldInMemory) {
    otpravka = [](Nomer, const std::string&) -> std::string {
        throw Vremennaya("вход: консоли нет (EOF)", 600.0, std::string("Вход: негде спросить пароль"), true);
    };
    auto d = sdelat();
    o.dobavit("wav");
    fs::create_directories(o.put(1, ".try") / "zanyato");
    tik(*d);
    ASSERT_EQ(otpravok, 1);
    ASSERT_TRUE(log.est("#1 попытка не записана на диск — срок повтора держу в памяти: "));
    chasy.sdvinut(60);
    tik(*d);
    EXPECT_EQ(otpravok, 1) << "the back-off of 600 s holds before the login";
    otpravka = [](Nomer, const std::string&) { return std::string("ok"); };
    o.razbudit_vhod();
    tik(*d);
    EXPECT_EQ(otpravok, 2) << "the login woke it at once";
    fs::remove_all(o.put(1, ".try"));  // the disk works again for the clean-up after insertion
    tik(*d);
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"ok"}));
}

TEST_F(DvizhokTest, RefusedTextIsKeptAndInsertedInItsTurnWithoutASecondSend) {
    otpravka = [](Nomer s, const std::string&) { return "текст " + std::to_string(s); };
    auto d = sdelat();
    for (int i = 0; i < 3; ++i) o.dobavit("wav");
    fs::create_directories(o.put(2, ".txt") / "zanyato");
    pri_vstavke = [](const std::string&) { throw NeSeychas("некуда"); };
    tik(*d);
    tik(*d);
    EXPECT_EQ(otpravok, 3);
    EXPECT_TRUE(log.est("#2 текст не записан на диск — держу в памяти до вставки: "));
    fs::remove_all(o.put(2, ".txt"));  // the disk took nothing: the text is in memory only
    pri_vstavke = nullptr;
    for (int i = 0; i < 3; ++i) tik(*d);
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"текст 1", "текст 2", "текст 3"}));
    EXPECT_EQ(otpravok, 3) << "a refused .txt never costs a second transcription";
    EXPECT_TRUE(o.nomera().empty());
}

TEST_F(DvizhokTest, RejectedRecordingThatCannotMoveIsNotSentAgainAndTheOthersGoOn) {
    otpravka = [](Nomer s, const std::string&) -> std::string {
        if (s == 1) throw Brak("HTTP 400 bad_audio", std::string("Сервис не принял запись"));
        return "текст " + std::to_string(s);
    };
    auto d = sdelat();
    o.dobavit("wav1");
    o.dobavit("wav2");
    fs::remove_all(o.papka() / "brak");
    zapisat(o.papka() / "brak", "не папка");  // brak/ gone and cannot be made
    for (int i = 0; i < 5; ++i) tik(*d);
    EXPECT_EQ(otpravok, 2) << "the rejected recording goes once";
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"текст 2"}));
    EXPECT_EQ(o.nomera(), std::vector<Nomer>{1}) << "kept on disk, nothing lost";
    EXPECT_TRUE(log.est("#1 в брак не перенесено — держу в памяти, не отправляю: "));
    fs::remove(o.papka() / "brak");
    tik(*d);
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_EQ(prochitat(o.papka() / "brak" / "00000001.wav"), "wav1");
    EXPECT_TRUE(log.est("#1 перенесено в брак"));
    EXPECT_EQ(otpravok, 2);
}

TEST_F(DvizhokTest, BrakFolderRemovedUnderARejectedRecordingIsMadeAgain) {
    otpravka = [](Nomer, const std::string&) -> std::string { throw Brak("HTTP 413 too_long"); };
    auto d = sdelat();
    o.dobavit("wav");
    fs::remove_all(o.papka() / "brak");
    for (int i = 0; i < 5; ++i) tik(*d);
    EXPECT_EQ(otpravok, 1);
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_EQ(prochitat(o.papka() / "brak" / "00000001.why"), "HTTP 413 too_long");
}

// The loop thread on the test clock: it wakes by events and by the clock's moments, never by real
// time, so what it waits for is seen in the clock's list of waits.
struct PetlyaTest : DvizhokTest {
    // True once the loop sleeps in exactly one wait with this much left (none: without a limit).
    bool spit(std::optional<double> ostalos) {
        return dozhdatsya([&] {
            const auto v = chasy.ostalos();
            if (v.size() != 1 || v[0].has_value() != ostalos.has_value()) return false;
            return !ostalos || std::abs(*v[0] - *ostalos) < 1e-9;
        });
    }
    size_t vstavok() { return vstavki().size(); }
};

TEST_F(PetlyaTest, IdleLoopSleepsWithoutALimitAndTheClockDoesNotWakeIt) {
    otpravka = [](Nomer, const std::string&) { return std::string("t"); };
    auto d = sdelat();
    d->start();
    ASSERT_TRUE(spit(std::nullopt));
    const int bylo = chasy.ozhidaniy();
    chasy.sdvinut(3600);
    chasy.sdvinut(86400);
    ASSERT_TRUE(spit(std::nullopt));
    EXPECT_EQ(chasy.ozhidaniy(), bylo) << "an hour and a day later the loop has not gone round again";
    // After its work the loop goes back to sleeping without a limit.
    o.dobavit("wav");
    ASSERT_TRUE(dozhdatsya([&] { return vstavok() == 1; }));
    ASSERT_TRUE(spit(std::nullopt));
    d->stop();
    EXPECT_TRUE(o.nomera().empty());
}

TEST_F(PetlyaTest, ANewRecordingAndALoginWakeTheLoopAtOnce) {
    otpravka = [](Nomer s, const std::string&) -> std::string {
        if (s == 2) throw Vremennaya("вход: консоли нет (EOF)", 600.0, std::string("Вход"), true);
        return "t" + std::to_string(s);
    };
    auto d = sdelat();
    d->start();
    ASSERT_TRUE(spit(std::nullopt));
    o.dobavit("wav");  // the clock stands still: only the queue's word can wake the loop
    ASSERT_TRUE(dozhdatsya([&] { return vstavok() == 1; }));
    o.dobavit("wav");
    ASSERT_TRUE(dozhdatsya([&] { return o.popytki(2).vhod; }));
    ASSERT_TRUE(spit(600.0)) << "waiting for a login sleeps until its pause ends";
    otpravka = [](Nomer s, const std::string&) { return "t" + std::to_string(s); };
    o.razbudit_vhod();
    ASSERT_TRUE(dozhdatsya([&] { return vstavok() == 2; }));
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"t1", "t2"}));
    ASSERT_TRUE(spit(std::nullopt));
}

TEST_F(PetlyaTest, SleepsExactlyUntilTheBackOffEnds) {
    // Failures of the send, then of the insertion: each backs off by the table, and the loop sleeps
    // that long by the clock, no less and no more.
    std::atomic<int> provalov_otpravki{2};
    std::atomic<int> provalov_vstavki{1};
    otpravka = [&](Nomer, const std::string&) -> std::string {
        if (provalov_otpravki-- > 0) throw std::runtime_error("нет");
        return "готово";
    };
    pri_vstavke = [&](const std::string&) {
        if (provalov_vstavki-- > 0) throw std::runtime_error("буфер занят");
    };
    auto d = sdelat();
    d->start();
    o.dobavit("wav");
    struct Sluchay {
        double pauza;
        int otpravok_posle;  // sends made once the pause ended
    };
    for (const Sluchay& c : {Sluchay{2.0, 2}, Sluchay{5.0, 3}, Sluchay{2.0, 3}}) {
        ASSERT_TRUE(spit(c.pauza)) << c.pauza;
        const int bylo = otpravok;
        chasy.sdvinut(c.pauza - 0.25);
        ASSERT_TRUE(spit(0.25)) << "just before the end nothing happens";
        EXPECT_EQ(otpravok, bylo);
        EXPECT_TRUE(vstavki().empty());
        chasy.sdvinut(0.25);
        ASSERT_TRUE(dozhdatsya([&] { return otpravok == c.otpravok_posle && !chasy.ostalos().empty(); }));
    }
    ASSERT_TRUE(dozhdatsya([&] { return vstavok() == 1; }));
    EXPECT_EQ(vstavki(), (std::vector<std::string>{"готово"}));
    ASSERT_TRUE(spit(std::nullopt));
}

TEST_F(PetlyaTest, NowhereToInsertIsLookedAtEveryTickAndOnlyThen) {
    otpravka = [](Nomer, const std::string&) { return std::string("да"); };
    std::atomic<bool> nekuda{true};
    pri_vstavke = [&](const std::string&) {
        if (nekuda) throw NeSeychas("впереди окно клиента");
    };
    auto d = sdelat();
    d->start();
    o.dobavit("wav");
    ASSERT_TRUE(spit(TIK)) << "no event says when a place appears";
    nekuda = false;
    chasy.sdvinut(TIK);
    ASSERT_TRUE(dozhdatsya([&] { return vstavok() == 1; }));
    ASSERT_TRUE(spit(std::nullopt));
}

TEST_F(DvizhokTest, TheIndexAgreesWithTheFolderAcrossARestartInTheMiddleOfAttempts) {
    // 1 keeps failing, 2 waits for a login, 3 and 4 have their texts waiting behind 1, 5 is rejected.
    otpravka = [](Nomer s, const std::string&) -> std::string {
        if (s == 1) throw std::runtime_error("нет");
        if (s == 2) throw Vremennaya("вход", 600.0, std::string("Вход"), true);
        if (s == 5) throw Brak("HTTP 413 too_long");
        return "t" + std::to_string(s);
    };
    for (int i = 0; i < 5; ++i) o.dobavit("wav");
    {
        auto d = sdelat(5);
        tik(*d);
        chasy.sdvinut(2);
        tik(*d);
        EXPECT_EQ(d->indeks(), o.svedeniya());
    }
    zapisat(o.put(4, ".txt"), "испорчен");  // damaged while no process ran: sent again
    o.dobavit("wav");                       // 6, spoken since
    auto d = sdelat(5);
    tik(*d);
    EXPECT_EQ(otpravok, 5 + 1 + 2) << "all five, 1 again, then 4 and 6 after the restart";
    EXPECT_EQ(d->indeks(), o.svedeniya()) << "read from the folder at the first step, kept since";
    const auto s = o.svedeniya();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s.at(1).n, 2);
    EXPECT_TRUE(s.at(2).vhod);
    EXPECT_TRUE(s.at(3).tekst && s.at(4).tekst && s.at(6).tekst);
    o.razbudit_vhod();
    EXPECT_EQ(d->indeks(), o.svedeniya()) << "the login's rewrite is known too";
    tik(*d);
    EXPECT_EQ(d->indeks(), o.svedeniya());
    EXPECT_TRUE(vstavki().empty()) << "1 still holds the head";
}

}  // namespace
}  // namespace talvo
