/*
 * Checks the microphone level listener, the list of microphone names and the load-once wrapper
 * against a fake audio library, so no real device is needed. A typical test asks for a level,
 * feeds sound through the callback the fake kept from its last open, moves the test clock by hand
 * and compares the returned JSON, the stream events and the log lines. The fake streams write into
 * one shared event list, which outlives them, so the order of closing one and opening the next can
 * be compared as a whole. The watchdog runs on a real thread; tests that depend on it poll for the
 * result, and the event list and the clock's read counter are guarded for access from two threads.
 */
#include "okno/slushatel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "fixtury.h"
#include "os/imya_potoka.h"
#include "os/sistema.h"
#include "yazyki/yazyki.h"

namespace talvo::okno {
namespace {

using test::ZapisannyyLog;

// Waits until the condition holds, at most a few seconds; whether it came.
template <class F>
bool dozhdatsya(F&& uslovie) {
    // 1000 turns of 5 ms give about five seconds at worst; a condition that comes early ends the
    // wait at once.
    for (int i = 0; i < 1000; ++i) {
        if (uslovie()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return uslovie();
}

// A test clock that counts how often the monotonic time was read (the watchdog reads it each turn).
class SchetnyeChasy : public test::TestovyeChasy {
  public:
    double monotonno() const override {
        ++chteniy;
        return TestovyeChasy::monotonno();
    }
    // Mutable because the clock is read through a const method, atomic because the watchdog's
    // thread increments it while the test's thread reads it.
    mutable std::atomic<int> chteniy{0};
};

// What happened to the streams of the fake library, in order.
struct Sobytiya {
    // Guards both the list and the thread name. The mutex is not recursive, so code that holds it
    // must not call dobavit or vse.
    std::mutex zamok;
    std::vector<std::string> spisok;
    std::string potok_zakrytiya;  // the thread that stopped the last stream
    void dobavit(const std::string& s) {
        std::lock_guard<std::mutex> z(zamok);
        spisok.push_back(s);
    }
    // Returns a copy made under the lock, so a comparison works on a snapshot while another thread
    // may still add events.
    std::vector<std::string> vse() {
        std::lock_guard<std::mutex> z(zamok);
        return spisok;
    }
};

struct PotokFeyk : PotokZvuka {
    PotokFeyk(std::shared_ptr<Sobytiya> s, std::string imya, bool oshibki)
        : sobytiya(std::move(s)), imya_(std::move(imya)), oshibki_(oshibki) {}
    void start() override { sobytiya->dobavit("start " + imya_); }
    void stop() override {
        {
            // The lock ends with this block because dobavit takes the same mutex; holding it
            // across that call would deadlock.
            std::lock_guard<std::mutex> z(sobytiya->zamok);
            sobytiya->potok_zakrytiya = imya_potoka();
        }
        sobytiya->dobavit("stop " + imya_);
        // Thrown after the event is written, so the list shows the attempt even when it fails. The
        // type differs from the one in zakryt, which lets the log tests tell a RuntimeError from
        // an OSError.
        if (oshibki_) throw std::runtime_error("stop failed");
    }
    void zakryt() override {
        sobytiya->dobavit("close " + imya_);
        if (oshibki_) throw OshibkaOS("close failed");
    }
    double zaderzhka() override { return 0; }
    std::shared_ptr<Sobytiya> sobytiya;
    std::string imya_;
    bool oshibki_;
};

// The audio library: the devices it knows, and the callback of the last stream it opened.
struct MikrofonyFeyk : Mikrofony {
    // The names otkryt accepts. They are independent of spisok, which only ustroystva returns, so
    // a test that fills one must not expect the other to follow.
    std::set<std::string> est{"Mic A", "Mic B"};
    bool est_po_umolchaniyu = true;
    bool start_padaet = false;
    bool oshibki_zakrytiya = false;
    UstroystvaZvuka spisok;
    std::shared_ptr<Sobytiya> sobytiya = std::make_shared<Sobytiya>();
    std::mutex zamok;
    Blok posledniy;

    std::unique_ptr<PotokZvuka> otkryt(const std::optional<std::string>& u, Blok blok) override {
        // Both refusals come before any event is written or the callback is replaced, so a
        // microphone that cannot be opened leaves no "open" in the list.
        if (u && !est.count(*u)) throw std::runtime_error("Invalid device «" + *u + "»");
        if (!u && !est_po_umolchaniyu) throw std::runtime_error("No default input device");
        const std::string imya = u.value_or("default");
        sobytiya->dobavit("open " + imya);
        {
            std::lock_guard<std::mutex> z(zamok);
            posledniy = std::move(blok);
        }
        // Opens normally but fails to start, and writes no "start" event; stop and close are
        // inherited and still write theirs.
        struct Padaet : PotokFeyk {
            using PotokFeyk::PotokFeyk;
            void start() override { throw std::runtime_error("Device unavailable"); }
        };
        if (start_padaet) return std::make_unique<Padaet>(sobytiya, imya, oshibki_zakrytiya);
        return std::make_unique<PotokFeyk>(sobytiya, imya, oshibki_zakrytiya);
    }
    UstroystvaZvuka ustroystva() override { return spisok; }
    // Feeds the open stream's callback as the library's thread would.
    void podat(const std::string& pcm) {
        // The callback runs with the lock held, so it must not open another stream on this fake,
        // since otkryt takes the same mutex. A stream must have been opened before, otherwise
        // there is no callback to call.
        std::lock_guard<std::mutex> z(zamok);
        posledniy(pcm, std::nullopt);
    }
};

// The layer's recording role: running or not, and its own bars.
struct ZapisFeyk : ZapisSloya {
    void zapis_start() override {}
    std::string zapis_stop() override { return {}; }
    bool zapis_idet() const override { return idet; }
    std::optional<std::pair<std::vector<double>, bool>> uroven_zapisi() const override {
        // No value means that the layer cannot measure its recording. That is a different answer
        // from an empty list of bars, which is a measurement with nothing in it yet.
        if (!meryaet) return std::nullopt;
        return std::make_pair(polosy, slyshno);
    }
    std::atomic<bool> idet{false};
    bool meryaet = true;
    std::vector<double> polosy;
    bool slyshno = false;
};

// A loud 0.1-second chunk: every bar it completes is high and the microphone counts as heard.
std::string gromko() {
    return test::pcm_iz(std::vector<int>(KUSOK, 8000));
}

// The order of members matters: the listener is built from references to the others, so it comes
// last and is destroyed first, ending its watchdog while the log and the clock still exist. The
// last argument is the watchdog's turn, kept tiny so that tests do not wait long.
struct Stend {
    std::shared_ptr<MikrofonyFeyk> m = std::make_shared<MikrofonyFeyk>();
    int zagruzok = 0;
    ZapisFeyk zapis;
    ZapisannyyLog log;
    SchetnyeChasy chasy;
    Slushatel s{[this] {
                    ++zagruzok;
                    return m;
                },
                &zapis, log.funkciya(), chasy, 0.005};
};

std::vector<double> nuli() {
    return std::vector<double>(UROVEN_POLOS, 0.0);
}

TEST(Slushatel, FirstRequestLoadsTheLibraryAndOpensTheDefaultMicrophoneOnce) {
    Stend t;
    // Building the listener neither loads the library nor opens a stream; the first request does
    // both.
    EXPECT_EQ(t.zagruzok, 0);
    EXPECT_FALSE(t.s.otkryt());
    // All zeros, because the stream has only just opened and no chunk has been fed to it.
    const Json o = t.s.uroven(std::nullopt);
    EXPECT_EQ(o, (Json{{"ok", true}, {"polosy", nuli()}, {"slyshno", false}, {"zapis", false}}));
    EXPECT_TRUE(t.s.otkryt());
    t.m->podat(gromko());
    const Json o2 = t.s.uroven(std::nullopt);
    EXPECT_EQ(o2["polosy"].size(), static_cast<size_t>(UROVEN_POLOS));
    EXPECT_GT(o2["polosy"].back().get<double>(), 0.5);
    // The newest bar stands at the back: one chunk raises the last bar and has not reached the
    // first.
    EXPECT_EQ(o2["polosy"][0], 0.0);
    EXPECT_TRUE(o2["slyshno"].get<bool>());
    EXPECT_EQ(t.zagruzok, 1);
    EXPECT_EQ(t.m->sobytiya->vse(), (std::vector<std::string>{"open default", "start default"}));
    EXPECT_EQ(t.log.stroki(),
              (std::vector<std::string>{"окно: уровень: микрофон системный открыт (без записи)"}));
}

TEST(Slushatel, DuringADictationTheRecordingsBarsComeWithZerosInFrontAndTheTestStreamCloses) {
    struct Sluchay {
        std::vector<double> svoi;
        std::vector<double> ozhidaem;  // the last bars of the answer
    };
    std::vector<double> dlinnye;
    // Holds 0.00 to 0.24, more than an answer carries, so the row built from it expects only the
    // last UROVEN_POLOS values. Taking that tail is valid only while UROVEN_POLOS is at most 25.
    for (int i = 0; i < 25; ++i) dlinnye.push_back(i / 100.0);
    const std::vector<Sluchay> sluchai = {
        {{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}},
        {{}, {}},
        {dlinnye, std::vector<double>(dlinnye.end() - UROVEN_POLOS, dlinnye.end())},
    };
    for (const Sluchay& c : sluchai) {
        Stend t;
        t.s.uroven("Mic A");
        ASSERT_TRUE(t.s.otkryt());
        t.zapis.polosy = c.svoi;
        t.zapis.slyshno = true;
        // Raised after the bars are filled: they are plain fields, and whoever sees this atomic
        // flag set also sees them complete.
        t.zapis.idet = true;
        const Json o = t.s.uroven("Mic A");
        // Pads on the left: nine own bars give UROVEN_POLOS - 9 zeros and then the nine. The
        // subtraction is unsigned, so a row must not expect more bars than UROVEN_POLOS.
        std::vector<double> ozhidaem(UROVEN_POLOS - c.ozhidaem.size(), 0.0);
        ozhidaem.insert(ozhidaem.end(), c.ozhidaem.begin(), c.ozhidaem.end());
        EXPECT_EQ(o, (Json{{"ok", true}, {"polosy", ozhidaem}, {"slyshno", true}, {"zapis", true}}));
        EXPECT_FALSE(t.s.otkryt());
        EXPECT_EQ(t.m->sobytiya->vse(),
                  (std::vector<std::string>{"open Mic A", "start Mic A", "stop Mic A", "close Mic A"}));
        EXPECT_EQ(t.log.stroki().back(), "окно: уровень: микрофон закрыт");
        // The recording ends: the next request opens the test stream again, from zero.
        t.zapis.idet = false;
        EXPECT_EQ(t.s.uroven("Mic A"),
                  (Json{{"ok", true}, {"polosy", nuli()}, {"slyshno", false}, {"zapis", false}}));
        EXPECT_TRUE(t.s.otkryt());
    }
}

TEST(Slushatel, ALayerThatDoesNotMeasureItsRecordingLeavesTheTestStream) {
    Stend t;
    t.zapis.idet = true;
    t.zapis.meryaet = false;
    // The recording runs but gives no value, so the answer reports no recording and the test
    // stream serves it.
    EXPECT_EQ(t.s.uroven(std::nullopt)["zapis"], false);
    EXPECT_TRUE(t.s.otkryt());
}

TEST(Slushatel, AChangedMicrophoneClosesTheOldStreamAndOpensTheNew) {
    Stend t;
    t.s.uroven("Mic A");
    // The same microphone again adds no event and no log line. Going from a named microphone to
    // the default one, as the last request does, counts as a change.
    t.s.uroven("Mic A");
    t.s.uroven("Mic B");
    t.s.uroven(std::nullopt);
    EXPECT_EQ(t.m->sobytiya->vse(),
              (std::vector<std::string>{"open Mic A", "start Mic A", "stop Mic A", "close Mic A",
                                        "open Mic B", "start Mic B", "stop Mic B", "close Mic B",
                                        "open default", "start default"}));
    EXPECT_EQ(t.log.stroki(), (std::vector<std::string>{
                                  "окно: уровень: микрофон Mic A открыт (без записи)",
                                  "окно: уровень: микрофон закрыт",
                                  "окно: уровень: микрофон Mic B открыт (без записи)",
                                  "окно: уровень: микрофон закрыт",
                                  "окно: уровень: микрофон системный открыт (без записи)",
                              }));
}

TEST(Slushatel, TheWatchdogClosesTheStreamAfterTheLastRequestAndTheNextRequestStartsFromZero) {
    Stend t;
    t.s.uroven(std::nullopt);
    t.m->podat(gromko());
    ASSERT_TRUE(t.s.uroven(std::nullopt)["slyshno"].get<bool>());

    // Not yet: the watchdog looks at the time a few times and leaves the stream open.
    t.chasy.sdvinut(UROVEN_S - 0.1);
    // Taken after the clock was moved, so reads counted beyond it see the new time. Three more of
    // them mean that the watchdog has judged that time and still kept the stream.
    const int bylo = t.chasy.chteniy;
    ASSERT_TRUE(dozhdatsya([&] { return t.chasy.chteniy >= bylo + 3; }));
    EXPECT_TRUE(t.s.otkryt());

    // Together with the first move this makes UROVEN_S + 0.1 since the last request, just past the
    // limit.
    t.chasy.sdvinut(0.2);
    ASSERT_TRUE(dozhdatsya([&] { return !t.s.otkryt(); }));
    EXPECT_EQ(t.log.stroki().back(), "окно: уровень: микрофон закрыт");
    {
        std::lock_guard<std::mutex> z(t.m->sobytiya->zamok);
        // The thread's name proves that the watchdog closed the stream, not a request. The field
        // is read directly, hence the lock above.
        EXPECT_EQ(t.m->sobytiya->potok_zakrytiya, "okno-uroven");
    }

    // The loud chunk from before must not show in the reopened stream. The library stays loaded:
    // the counter below is still 1.
    EXPECT_EQ(t.s.uroven(std::nullopt),
              (Json{{"ok", true}, {"polosy", nuli()}, {"slyshno", false}, {"zapis", false}}));
    EXPECT_TRUE(t.s.otkryt());
    EXPECT_EQ(t.zagruzok, 1);
    // The new stream has its own watchdog.
    t.chasy.sdvinut(UROVEN_S + 0.1);
    ASSERT_TRUE(dozhdatsya([&] { return !t.s.otkryt(); }));
}

TEST(Slushatel, AMicrophoneThatDoesNotOpenIsAnAnswerWithShortWordsAndOneLinePerRequest) {
    struct Sluchay {
        // Applied to a fresh stand before the first request, so one row's failure settings cannot
        // leak into the next.
        std::function<void(Stend&)> nastroit;
        std::optional<std::string> mikrofon;
        std::string klyuch;
        std::string stroka;
    };
    // The first two rows fail while opening and share one message key; the third opens and fails
    // on start, which has a key of its own.
    const std::vector<Sluchay> sluchai = {
        {[](Stend&) {}, "Gone", "mic_net_kratko",
         "окно: уровень: микрофон не открылся: RuntimeError: Invalid device «Gone»"},
        {[](Stend& t) { t.m->est_po_umolchaniyu = false; }, std::nullopt, "mic_net_kratko",
         "окно: уровень: микрофон не открылся: RuntimeError: No default input device"},
        {[](Stend& t) { t.m->start_padaet = true; }, "Mic A", "mic_zanyat_kratko",
         "окно: уровень: микрофон не открылся: RuntimeError: Device unavailable"},
    };
    for (const Sluchay& c : sluchai) {
        Stend t;
        c.nastroit(t);
        // After request i the log must hold exactly i equal lines: a repeated failure is neither
        // swallowed nor written twice.
        for (int i = 1; i <= 2; ++i) {
            EXPECT_EQ(t.s.uroven(c.mikrofon), (Json{{"ok", false}, {"oshibka", yazyki::t(c.klyuch)}}))
                << c.stroka;
            EXPECT_EQ(t.log.stroki(), std::vector<std::string>(static_cast<size_t>(i), c.stroka));
            EXPECT_FALSE(t.s.otkryt());
        }
    }
    // A stream that did not start is closed, not left open.
    Stend t;
    t.m->start_padaet = true;
    t.s.uroven("Mic A");
    // There is a "close" without a "stop", because the stream never started.
    EXPECT_EQ(t.m->sobytiya->vse(), (std::vector<std::string>{"open Mic A", "close Mic A"}));
}

TEST(Slushatel, AMissingLibraryIsAnAnswerAndIsTriedAgain) {
    ZapisannyyLog log;
    test::TestovyeChasy chasy;
    int popytok = 0;
    auto m = std::make_shared<MikrofonyFeyk>();
    // Passes null for the recording role, so the listener must answer from its test stream without
    // one.
    Slushatel s(
        [&]() -> std::shared_ptr<Mikrofony> {
            if (++popytok == 1) throw OshibkaOS("PortAudio не загрузился: no such file");
            return m;
        },
        nullptr, log.funkciya(), chasy, 0.005);
    // A library that does not load gets a different message key from a microphone that does not
    // open.
    EXPECT_EQ(s.uroven(std::nullopt),
              (Json{{"ok", false}, {"oshibka", yazyki::t("mic_ne_otkrylsya_kratko")}}));
    EXPECT_EQ(log.stroki(),
              (std::vector<std::string>{
                  "окно: уровень: микрофон не открылся: OSError: PortAudio не загрузился: no such file"}));
    EXPECT_EQ(s.uroven(std::nullopt)["ok"], true);
    EXPECT_EQ(popytok, 2);
}

TEST(Slushatel, StopAndCloseFailuresAreJournalledAndTheStreamCountsAsClosed) {
    Stend t;
    t.m->oshibki_zakrytiya = true;
    t.s.uroven("Mic A");
    // Changing the microphone has to survive both failures of the old stream: Mic B still opens.
    t.s.uroven("Mic B");
    EXPECT_TRUE(t.s.otkryt());
    t.s.zakryt();
    EXPECT_FALSE(t.s.otkryt());
    // One close writes three lines. The failure of stop does not skip close, and the final line
    // comes even when both threw.
    const std::vector<std::string> zakrytie = {
        "окно: уровень: stop: RuntimeError: stop failed",
        "окно: уровень: close: OSError: close failed",
        "окно: уровень: микрофон закрыт",
    };
    std::vector<std::string> ozhidaem = {"окно: уровень: микрофон Mic A открыт (без записи)"};
    ozhidaem.insert(ozhidaem.end(), zakrytie.begin(), zakrytie.end());
    ozhidaem.push_back("окно: уровень: микрофон Mic B открыт (без записи)");
    ozhidaem.insert(ozhidaem.end(), zakrytie.begin(), zakrytie.end());
    EXPECT_EQ(t.log.stroki(), ozhidaem);
    // Closing with nothing open writes nothing.
    t.s.zakryt();
    EXPECT_EQ(t.log.stroki().size(), ozhidaem.size());
}

TEST(Slushatel, CloseAndTheEndOfTheObjectStopTheStreamAndEndTheWatchdog) {
    auto m = std::make_shared<MikrofonyFeyk>();
    ZapisannyyLog log;
    test::TestovyeChasy chasy;
    {
        // A slow watchdog: its end must not wait for its turn.
        Slushatel s([&] { return m; }, nullptr, log.funkciya(), chasy, 60);
        s.uroven(std::nullopt);
        s.zakryt();
        EXPECT_FALSE(s.otkryt());
        s.uroven("Mic A");
        EXPECT_TRUE(s.otkryt());
    }
    // Read after the listener is gone. The first stop and close come from zakryt, the second pair
    // from the destructor.
    EXPECT_EQ(m->sobytiya->vse(),
              (std::vector<std::string>{"open default", "start default", "stop default", "close default",
                                        "open Mic A", "start Mic A", "stop Mic A", "close Mic A"}));
}

TEST(ImenaMikrofonov, OneHostApiWithInputsInLibraryOrderEachNameOnce) {
    struct Sluchay {
        const char* chto;
        UstroystvaZvuka u;
        std::vector<std::string> imena;
    };
    // The fields are name, host API and number of inputs. Names repeat within one host API and
    // across both, and devices with no inputs are mixed in.
    const std::vector<UstroystvoZvuka> vse = {
        {"Mic", 0, 2},     {"Speakers", 0, 0}, {"Mic", 1, 1},     {"Headset", 1, 1},
        {"Headset", 1, 2}, {"Line In", 1, 2},  {"Headset", 0, 1}, {"Monitor", 1, 0},
    };
    // With default index 3, Headset on host API 1, the walk over that API meets Mic, Headset,
    // Headset again, Line In and Monitor; the repeat and the device without inputs drop out. An
    // index of -1 or 99 points at no device, yet still gives a list.
    const std::vector<Sluchay> sluchai = {
        {"default on host API 1", {vse, 3}, {"Mic", "Headset", "Line In"}},
        {"default on host API 0", {vse, 0}, {"Mic", "Headset"}},
        {"no default input", {vse, -1}, {"Mic", "Headset"}},
        {"default index beyond the list", {vse, 99}, {"Mic", "Headset"}},
        {"no devices", {{}, -1}, {}},
        {"no inputs at all", {{{"Speakers", 0, 0}}, 0}, {}},
    };
    for (const Sluchay& c : sluchai) EXPECT_EQ(imena_mikrofonov(c.u), c.imena) << c.chto;
}

TEST(SpisokMikrofonov, AFailureIsAnEmptyListAndALineTheFirstSuccessIsKept) {
    auto m = std::make_shared<MikrofonyFeyk>();
    m->spisok = {{{"Mic", 0, 1}, {"Mic", 0, 1}, {"Out", 0, 0}}, 0};
    ZapisannyyLog log;
    int popytok = 0;
    SpisokMikrofonov s(
        [&]() -> std::shared_ptr<Mikrofony> {
            if (++popytok == 1) throw OshibkaOS("PortAudio не загрузился: no such file");
            return m;
        },
        log.funkciya());
    // The empty answer after a failure is not kept, so the next call loads again.
    EXPECT_EQ(s.spisok(), std::vector<std::string>{});
    EXPECT_EQ(log.stroki(),
              (std::vector<std::string>{"окно: микрофоны: OSError: PortAudio не загрузился: no such file"}));
    EXPECT_EQ(s.spisok(), std::vector<std::string>{"Mic"});
    // The library's list changes, but the names kept from the first success are returned, and the
    // loader count stays at 2.
    m->spisok = {{{"Other", 0, 1}}, 0};
    EXPECT_EQ(s.spisok(), std::vector<std::string>{"Mic"});
    EXPECT_EQ(popytok, 2);
    EXPECT_EQ(log.stroki().size(), 1u);
}

TEST(SpisokMikrofonov, AQueryErrorIsJournalledAndTriedAgain) {
    struct Padaet : MikrofonyFeyk {
        int raz = 0;
        UstroystvaZvuka ustroystva() override {
            // Here the library loads and the query itself fails; that must not be kept either, so
            // the second call queries again.
            if (++raz == 1) throw std::runtime_error("Host error");
            return {{{"Mic", 0, 1}}, 0};
        }
    };
    auto m = std::make_shared<Padaet>();
    ZapisannyyLog log;
    SpisokMikrofonov s([&] { return m; }, log.funkciya());
    EXPECT_EQ(s.spisok(), std::vector<std::string>{});
    EXPECT_EQ(log.stroki(), (std::vector<std::string>{"окно: микрофоны: RuntimeError: Host error"}));
    EXPECT_EQ(s.spisok(), std::vector<std::string>{"Mic"});
}

TEST(ZagruzhatOdinRaz, LoadsOnceAfterASuccessAndAgainAfterAFailure) {
    int popytok = 0;
    auto m = std::make_shared<MikrofonyFeyk>();
    ZagruzitMikrofony z = zagruzhat_odin_raz([&]() -> std::shared_ptr<Mikrofony> {
        if (++popytok == 1) throw OshibkaOS("no library");
        return m;
    });
    // The exception reaches the caller and is not remembered, so the next call runs the loader
    // again.
    EXPECT_THROW(z(), OshibkaOS);
    EXPECT_EQ(z(), m);
    // Served from the kept pointer: the count below stays at 2, one failure and one success.
    EXPECT_EQ(z(), m);
    EXPECT_EQ(popytok, 2);
}

}  // namespace
}  // namespace talvo::okno
