#include "yadro/ochered.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fixtury.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::prochitat;
using test::VremennayaPapka;
using test::zapisat;

struct OcheredTest : ::testing::Test {
    VremennayaPapka papka;
    Ochered o{papka.put()};
    fs::path p(const std::string& imya) { return o.papka() / imya; }
};

TEST_F(OcheredTest, MakesFolderAndBrak) {
    EXPECT_TRUE(fs::is_directory(papka / "ochered"));
    EXPECT_TRUE(fs::is_directory(papka / "ochered" / "brak"));
}

TEST_F(OcheredTest, AppendWritesCounterFirstAndTheRecordingWhole) {
    EXPECT_EQ(o.dobavit("RIFF-a"), 1);
    EXPECT_EQ(o.dobavit("RIFF-b"), 2);
    EXPECT_EQ(prochitat(p("nomer")), "2");  // no line feed
    EXPECT_EQ(prochitat(p("00000001.wav")), "RIFF-a");
    EXPECT_EQ(o.wav(2), "RIFF-b");
    EXPECT_FALSE(fs::exists(p("00000002.wav.part")));
    EXPECT_EQ(o.nomera(), (std::vector<Nomer>{1, 2}));
#if !defined(_WIN32)  // Windows gives access through the folder's rights, not a file's mode
    struct stat st {};
    ASSERT_EQ(::stat(p("00000001.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(OcheredTest, CounterAndPresentNumbersBothKeepNewNumbersAbove) {
    zapisat(p("nomer"), "41");
    EXPECT_EQ(o.dobavit("x"), 42);
    o.vstavleno(42);
    EXPECT_EQ(o.dobavit("y"), 43) << "an emptied queue never gives a number out again";
    zapisat(p("00000050.wav"), "z");
    zapisat(p("nomer"), "41");
    EXPECT_EQ(o.dobavit("w"), 51);
}

TEST(OcheredSchetchik, BadCountersReadAsZero) {
    for (const char* s : {"", "abc", "-5", "4 2", "1e3", "0x10", " \n", "99999999999999999999999"})
        EXPECT_EQ(schetchik_iz(s), 0) << '"' << s << '"';
    EXPECT_EQ(schetchik_iz(" 17\n"), 17);
    EXPECT_EQ(schetchik_iz("007"), 7);
}

TEST_F(OcheredTest, DamagedCounterStillKeepsPresentNumbers) {
    zapisat(p("nomer"), "abc");
    zapisat(p("00000003.wav"), "x");
    EXPECT_EQ(o.dobavit("y"), 4);
}

TEST_F(OcheredTest, OnlyExactEightDigitWavNamesBelong) {
    std::vector<std::string> chuzhie = {"0000007.wav",  "00000007.wav.part", "000000007.wav", "0000000a.wav",
                                        "00000000.wav", "00000007.txt",      "nomer"};
#if !defined(_WIN32)  // a Windows folder cannot hold both 00000007.WAV and 00000007.wav
    chuzhie.push_back("00000007.WAV");
#endif
    for (const auto& imya : chuzhie) zapisat(p(imya), "x");
    zapisat(p("brak/00000009.wav"), "x");
    EXPECT_TRUE(o.nomera().empty());
    zapisat(p("00000007.wav"), "x");
    EXPECT_EQ(o.nomera(), (std::vector<Nomer>{7}));
    EXPECT_EQ(nomer_fayla("99999999.wav"), 99999999);
    EXPECT_EQ(imya_nomera(7), "00000007");
}

TEST_F(OcheredTest, CounterPastEightDigitsRefusesInsteadOfHidingTheRecording) {
    zapisat(p("nomer"), "99999999");
    EXPECT_THROW(o.dobavit("x"), fs::filesystem_error);
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_EQ(prochitat(p("nomer")), "99999999");
}

TEST_F(OcheredTest, FailedAppendQueuesNothing) {
    fs::create_directory(p("00000001.wav.part"));  // the part file cannot be created
    EXPECT_THROW(o.dobavit("x"), fs::filesystem_error);
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_EQ(prochitat(p("nomer")), "1") << "the counter moved on: only a gap in the numbers";
    fs::remove(p("00000001.wav.part"));
    EXPECT_EQ(o.dobavit("y"), 2);
}

// Several recordings appended at once take consecutive numbers in the order given, each whole under
// its name, the counter at the last; the listener hears each. A part that cannot be written stops the
// append there: the numbers before it are queued, none after it, and no part is left behind.
TEST_F(OcheredTest, ManyAppendedAtOnceKeepTheirOrder) {
    std::vector<Nomer> slyshno;
    o.slushat(Slushatel{[&](Nomer s) { slyshno.push_back(s); }, {}});
    o.dobavit("RIFF-0");
    std::vector<std::string> wavs;
    for (int i = 1; i <= 20; ++i) wavs.push_back("RIFF-" + std::to_string(i));
    const std::vector<Nomer> v = o.dobavit(wavs);
    ASSERT_EQ(v.size(), 20u);
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i], static_cast<Nomer>(i + 2));
        EXPECT_EQ(o.wav(v[i]), wavs[i]);
    }
    EXPECT_EQ(prochitat(p("nomer")), "21");
    EXPECT_EQ(slyshno.size(), 21u);
    EXPECT_EQ(slyshno.back(), 21);
    EXPECT_TRUE(o.dobavit(std::vector<std::string>{}).empty());

    fs::create_directories(p("00000023.wav.part") / "zanyato");  // the second part cannot be created
    EXPECT_THROW(o.dobavit(std::vector<std::string>{"a", "b", "c"}), fs::filesystem_error);
    fs::remove_all(p("00000023.wav.part"));
    EXPECT_EQ(o.nomera().back(), 22);
    EXPECT_EQ(o.wav(22), "a");
    for (const auto& f : fs::directory_iterator(o.papka()))
        EXPECT_NE(f.path().extension(), ".part") << f.path();
    EXPECT_EQ(slyshno.back(), 22);
    EXPECT_EQ(o.dobavit("d"), 25);
}

TEST_F(OcheredTest, AttemptsCountUpAndCarryNothingOld) {
    const Nomer s = o.dobavit("x");
    EXPECT_EQ(o.popytki(s), Popytki{});
    EXPECT_EQ(o.ne_ushlo(s, 100.5, "HTTP 503", true), 1);
    EXPECT_EQ(prochitat(p("00000001.try")),
              R"({"n": 1, "next_at": 100.5, "prichina": "HTTP 503", "vhod": true})");
    EXPECT_EQ(o.ne_ushlo(s, 0.0, "сеть"), 2);
    EXPECT_EQ(prochitat(p("00000001.try")), R"({"n": 2, "next_at": 0.0, "prichina": "сеть"})");
    EXPECT_FALSE(o.popytki(s).vhod);
}

TEST_F(OcheredTest, LongReasonsAreCutByCharacters) {
    const Nomer s = o.dobavit("x");
    std::string dlinnaya;
    for (int i = 0; i < 600; ++i) dlinnaya += "ж";
    o.ne_ushlo(s, 0, dlinnaya);
    EXPECT_EQ(*o.popytki(s).prichina, std::string(dlinnaya, 0, 400)) << "200 characters of two bytes";
    o.v_brak(s, dlinnaya);
    EXPECT_EQ(prochitat(p("brak/00000001.why")), std::string(dlinnaya, 0, 1000));
}

TEST(OcheredPopytki, DamagedAttemptFilesReadAsNoAttempts) {
    for (const char* s : {"", "{", "[]", "null", R"({"n": "2", "next_at": 1})", R"({"n": -1, "next_at": 1})",
                          R"({"n": 1.5, "next_at": 1})", R"({"next_at": 1})", R"({"n": 1})",
                          R"({"n": 1, "next_at": "soon"})", "\xff\xfe"})
        EXPECT_FALSE(popytki_iz_json(s).has_value()) << s;
    auto p = popytki_iz_json(R"({"n": 3, "next_at": 5, "prichina": "x", "vhod": true, "extra": 1})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->n, 3);
    EXPECT_EQ(p->next_at, 5.0);
    EXPECT_TRUE(p->vhod);
}

TEST_F(OcheredTest, DamagedTryCountsAsNoAttemptsAndIsRewrittenWhole) {
    const Nomer s = o.dobavit("x");
    zapisat(p("00000001.try"), "{broken");
    EXPECT_EQ(o.popytki(s), Popytki{});
    EXPECT_EQ(o.ne_ushlo(s, 1, "r"), 1);
}

TEST(OcheredTekst, TextFileParser) {
    for (const char* s : {"", "{}", R"({"text": 5, "prishlo": 1})", "[\"a\"]", "{\"text\": \"a\"", "\"a\""})
        EXPECT_FALSE(tekst_iz_json(s).has_value()) << s;
    EXPECT_EQ(tekst_iz_json(R"({"text": "", "prishlo": 1.5})"), (Tekst{"", 1.5}));
    EXPECT_EQ(tekst_iz_json(R"({"text": "a"})"), (Tekst{"a", 0.0})) << "a damaged time keeps the text";
}

TEST_F(OcheredTest, TextIsWrittenThenTryDeleted) {
    const Nomer s = o.dobavit("x");
    o.ne_ushlo(s, 9, "r");
    o.polozhit_tekst(s, "привет \"мир\"\n", 1700000000.25);
    EXPECT_EQ(prochitat(p("00000001.txt")), R"({"text": "привет \"мир\"\n", "prishlo": 1700000000.25})");
    EXPECT_FALSE(fs::exists(p("00000001.try")));
    EXPECT_EQ(o.tekst(s), (Tekst{"привет \"мир\"\n", 1700000000.25}));
    zapisat(p("00000001.txt"), "garbage");
    EXPECT_FALSE(o.tekst(s)) << "a damaged text means the recording is sent again";
}

TEST_F(OcheredTest, WakingLoginWaitersKeepsCountAndReportsOnce) {
    const Nomer a = o.dobavit("a"), b = o.dobavit("b"), c = o.dobavit("c");
    o.ne_ushlo(a, 500, "вход: консоли нет (EOF)", true);
    o.ne_ushlo(a, 600, "вход: консоли нет (EOF)", true);
    o.ne_ushlo(b, 500, "HTTP 503");
    o.ne_ushlo(c, 0.0, "вход", true);  // already due: not reported
    EXPECT_EQ(o.razbudit_vhod(), (std::vector<Nomer>{a}));
    EXPECT_EQ(prochitat(p("00000001.try")),
              R"j({"n": 2, "next_at": 0.0, "prichina": "вход: консоли нет (EOF)"})j");
    EXPECT_EQ(o.popytki(b).next_at, 500.0);
    EXPECT_TRUE(o.razbudit_vhod().empty());
}

TEST_F(OcheredTest, InsertedRemovesEverythingAndToleratesMissingFiles) {
    const Nomer s = o.dobavit("x");
    o.vstavleno(s);  // no .try, no .txt ever written
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_NO_THROW(o.vstavleno(s));
    const Nomer t = o.dobavit("y");
    o.polozhit_tekst(t, "a", 1);
    o.ne_ushlo(t, 1, "вставка");
    o.vstavleno(t);
    EXPECT_FALSE(fs::exists(p("00000002.txt")));
    EXPECT_FALSE(fs::exists(p("00000002.try")));
    EXPECT_FALSE(fs::exists(p("00000002.wav")));
}

// A process killed in the middle of the clean-up after an insertion must not find the recording
// again without its text (it would be sent and inserted a second time): the .wav goes first. A .txt
// that cannot be deleted (here a folder in its place) stops the clean-up after the recording is gone.
TEST_F(OcheredTest, CleanUpDeletesTheRecordingBeforeItsText) {
    const Nomer s = o.dobavit("x");
    o.ne_ushlo(s, 1, "r");
    fs::create_directories(p("00000001.txt") / "zanyato");
    EXPECT_THROW(o.vstavleno(s), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(p("00000001.wav")));
    EXPECT_TRUE(o.nomera().empty()) << "nothing left to send or insert";
    fs::remove_all(p("00000001.txt"));
    o.polozhit_tekst(s, "a", 1);  // the side files of a recording killed while cleaning up
    o.ne_ushlo(s, 1, "r");
    o.dobavit("y");
    o.polozhit_tekst(2, "b", 1);
    test::ZapisannyyLog zhurnal;
    Ochered snova(papka.put(), zhurnal.funkciya());
    std::vector<std::string> vstavlennye;
    EXPECT_EQ(snova.ubrat_ostatki([&](const Tekst& t) { vstavlennye.push_back(t.text); }),
              (std::vector<std::string>{"00000001.try", "00000001.txt"}));
    EXPECT_EQ(vstavlennye, std::vector<std::string>{"a"}) << "the text inserted before the kill is told";
    EXPECT_EQ(snova.nomera(), std::vector<Nomer>{2});
    EXPECT_EQ(snova.tekst(2)->text, "b") << "a recording's own text stays";
}

TEST_F(OcheredTest, RejectedLeavesTheQueueForGood) {
    const Nomer s = o.dobavit("RIFF");
    o.ne_ushlo(s, 1, "r");
    o.v_brak(s, "HTTP 413 too_long");
    EXPECT_TRUE(o.nomera().empty());
    EXPECT_EQ(prochitat(p("brak/00000001.wav")), "RIFF");
    EXPECT_EQ(prochitat(p("brak/00000001.why")), "HTTP 413 too_long");
    EXPECT_FALSE(fs::exists(p("00000001.try")));
    EXPECT_EQ(o.dobavit("next"), 2);
}

TEST_F(OcheredTest, StateIsAFunctionOfFilesAcrossInstances) {
    const Nomer s = o.dobavit("x");
    o.ne_ushlo(s, 77, "r", true);
    o.dobavit("y");
    o.polozhit_tekst(2, "готово", 5);
    Ochered snova(papka.put());  // a process started again
    EXPECT_EQ(snova.nomera(), (std::vector<Nomer>{1, 2}));
    EXPECT_EQ(snova.popytki(1).n, 1);
    EXPECT_TRUE(snova.popytki(1).vhod);
    EXPECT_EQ(snova.tekst(2)->text, "готово");
    EXPECT_EQ(snova.dobavit("z"), 3);
}

// A process killed while writing leaves half-written files; the next start (holding the folder's
// lock) removes them and nothing else.
TEST_F(OcheredTest, LeftoversOfAKilledWriterAreRemovedAndOnlyThose) {
    o.dobavit("x");
    o.polozhit_tekst(1, "готово", 5);
    const std::string moy = ".tmp" + std::to_string(::getpid());
    for (const char* imya :
         {"00000002.wav.part", "00000001.try.tmp99999", "nomer.tmp12", "00000001.txt.tmp7"})
        zapisat(p(imya), "обрывок");
    zapisat(o.papka() / "brak" / "00000005.why.tmp31", "обрывок");
    zapisat(p("00000001.try" + moy), "пишется сейчас");  // this process's own write in progress
    test::ZapisannyyLog zhurnal;
    Ochered snova(papka.put(), zhurnal.funkciya());
    EXPECT_EQ(snova.ubrat_ostatki(),
              (std::vector<std::string>{"00000001.try.tmp99999", "00000001.txt.tmp7", "00000002.wav.part",
                                        "00000005.why.tmp31", "nomer.tmp12"}));
    EXPECT_TRUE(fs::exists(p("00000001.try" + moy)));
    EXPECT_EQ(snova.nomera(), std::vector<Nomer>{1});
    EXPECT_EQ(snova.tekst(1)->text, "готово");
    EXPECT_TRUE(fs::exists(p("nomer")));
    EXPECT_TRUE(zhurnal.est("очередь: убраны недописанные файлы прошлого запуска: 00000001.try.tmp99999, "));
    EXPECT_TRUE(snova.ubrat_ostatki().empty());
}

// What one listing of the folder tells of every recording agrees with reading its files one by one,
// whatever state the files put it in.
TEST_F(OcheredTest, EveryRecordingWithWhatItsSideFilesSay) {
    struct Sluchay {
        const char* imya;
        std::optional<std::string> txt, tr;  // the files' contents; none: no file
        Svedeniya ozhidaem;
    };
    const Sluchay sluchai[] = {
        {"only the recording", std::nullopt, std::nullopt, {}},
        {"sending backs off",
         std::nullopt,
         R"({"n": 2, "next_at": 1700000005.5, "prichina": "x"})",
         {false, 2, 1700000005.5, false}},
        {"waiting for a login",
         std::nullopt,
         R"({"n": 1, "next_at": 600, "prichina": "", "vhod": true})",
         {false, 1, 600, true}},
        {"a text waits", R"({"text": "да", "prishlo": 1})", std::nullopt, {true, 0, 0, false}},
        {"insertion backs off",
         R"({"text": "да", "prishlo": 1})",
         R"({"n": 1, "next_at": 9})",
         {true, 1, 9, false}},
        {"a damaged text is no text", "{обрыв", std::nullopt, {}},
        {"a damaged attempt is none", std::nullopt, "[]", {}},
    };
    Nomer seq = 0;
    for (const Sluchay& c : sluchai) {
        seq = o.dobavit("wav");
        if (c.txt) zapisat(o.put(seq, ".txt"), *c.txt);
        if (c.tr) zapisat(o.put(seq, ".try"), *c.tr);
    }
    zapisat(p("00000050.try"), R"({"n": 1, "next_at": 9})");  // a side file without its recording
    o.v_brak(o.dobavit("wav"), "HTTP 413");                   // out of the queue
    const auto vse = o.svedeniya();
    ASSERT_EQ(vse.size(), std::size(sluchai));
    seq = 0;
    for (const Sluchay& c : sluchai) {
        ++seq;
        EXPECT_EQ(vse.at(seq), c.ozhidaem) << c.imya;
        EXPECT_EQ(o.svedeniya(seq), c.ozhidaem) << c.imya;
    }
}

// The queue tells its listener of each appended recording and of every login, after the change is on
// disk; an empty listener hears nothing more.
TEST_F(OcheredTest, TheListenerHearsAppendsAndLogins) {
    std::vector<std::string> slyshno;
    o.slushat(Slushatel{
        [&](Nomer s) { slyshno.push_back("+" + std::to_string(s) + (o.est(s) ? "" : "?")); },
        [&](const std::vector<Nomer>& v) { slyshno.push_back("вход " + std::to_string(v.size())); }});
    o.dobavit("a");
    o.ne_ushlo(o.dobavit("b"), 600, "вход", true);
    o.razbudit_vhod();
    o.razbudit_vhod();
    o.slushat({});
    o.dobavit("c");
    EXPECT_EQ(slyshno, (std::vector<std::string>{"+1", "+2", "вход 1", "вход 0"}));
}

}  // namespace
}  // namespace talvo
