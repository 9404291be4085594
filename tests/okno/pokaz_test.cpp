// How the window page is put on the screen: the order of the ways with every one of them handed in, so
// that the Windows ways are exercised here too.
#include "okno/pokaz.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "yadro/utf8.h"

namespace talvo {
namespace {

// Checks how a page address gets in front of the person, and the smaller rules that choice rests
// on. A Mashina turns plain values into the callbacks of SposobyPokaza and records what they are
// asked, so a table row can compare the returned sentence together with its side effects. Those
// callbacks point back at their Mashina, which has to stay in place while pokazat runs. The later
// tests feed made-up titles, registry keys, environment variables and desktop windows to single
// rules, and the last one steps a tracker by hand.
const std::string ADRES = "http://127.0.0.1:4100/sekret/#istoriya";

// Where the journal points when nothing could show the page: the address file, its path joined the way
// this system joins paths.
std::string v_adresnom_fayle() {
    // The folder repeats the dom that the tests hand over; changing one without the other breaks
    // the comparisons. The separator comes from path's operator/, so a literal slash here would
    // fail on Windows.
    return "браузер не открылся — адрес в " +
           utf8::iz_puti(std::filesystem::path("/doma/klient") / okno::FAYL);
}

// One machine: what exists on it, and what showing did there.
struct Mashina {
    bool windows = false;
    bool nashe = false;        // a window of ours is open
    bool process = false;      // the window process started earlier still runs
    std::string versiya;       // the web-view runtime
    std::string edge;          // msedge.exe
    bool otkryvaetsya = true;  // the link opener opens

    std::vector<std::vector<std::string>> zapushcheno = {};
    std::vector<std::string> otkryto = {};
    // Stays empty until zapomnit is called, which lets a row tell "no pid was kept" from any pid
    // value.
    std::optional<long long> zapomnen = std::nullopt;

    // Takes the six inputs in the order used by the table and leaves the three records empty. The
    // first three are neighbouring bools, so swapping them still compiles and quietly changes the
    // case.
    Mashina(bool w, bool n, bool p, std::string v, std::string e, bool o)
        : windows(w), nashe(n), process(p), versiya(std::move(v)), edge(std::move(e)), otkryvaetsya(o) {}

    // The callbacks capture this, so the result must not be used after the Mashina is moved or
    // destroyed. The tests call it on the row itself and use the result within the same
    // expression.
    okno::SposobyPokaza sposoby() {
        okno::SposobyPokaza s;
        s.windows = windows;
        s.podnyat_nashe = [this] { return nashe; };
        s.process_okna_zhiv = [this] { return process; };
        s.webview2_versiya = [this] { return versiya; };
        s.edge_put = [this] { return edge; };
        // The fixed pid 4321 comes back in the expected sentence "процесс окна pid 4321" and in
        // zapomnen.
        s.zapustit = [this](const std::vector<std::string>& k) {
            zapushcheno.push_back(k);
            return 4321LL;
        };
        s.zapomnit = [this](long long pid) { zapomnen = pid; };
        s.programma = "/opt/talvo/talvo-desktop";
        // Records the address before answering, so an opener that fails still counts as one
        // attempt, as the "nothing opens" rows expect.
        s.otkryt = [this](const std::string& a) {
            otkryto.push_back(a);
            return otkryvaetsya;
        };
        s.dom = "/doma/klient";
        return s;
    }
};

// The first six rows walk down the Windows order. Each leaves some later way available, down to
// the last of them, so the result proves precedence and not mere absence: the first has a window,
// a process, the runtime, Edge and a live page all at once. The Linux rows then show that the same
// abilities are ignored there.
TEST(OknoPokaz, PervyyPodkhodyashchiySposob) {
    const std::vector<std::string> okno_process = {"/opt/talvo/talvo-desktop", "okno", ADRES};
    const std::vector<std::string> edge_app = {"C:/Edge/msedge.exe", "--app=" + ADRES, "--new-window"};
    struct Sluchay {
        const char* chto;
        Mashina m;
        bool zhiva;
        std::string opisanie;
        std::vector<std::vector<std::string>> zapushcheno;
        int otkryto;
        // Set for the window process alone. Starting Edge gets the same 4321 back from zapustit,
        // yet that pid must not be kept.
        std::optional<long long> zapomnen;
    };
    const std::string net_adresa = v_adresnom_fayle();
    std::vector<Sluchay> sluchai = {
        {"an open window of ours comes forward before anything else",
         {true, true, true, "120.0", "C:/Edge/msedge.exe", true},
         true,
         "вперёд уже открытое окно",
         {},
         0,
         std::nullopt},
        {"a running window process shows itself",
         {true, false, true, "120.0", "C:/Edge/msedge.exe", true},
         true,
         "окно WebView2 уже запущено — покажется само",
         {},
         0,
         std::nullopt},
        {"a live page switches sections itself",
         {true, false, false, "120.0", "", true},
         true,
         "страница уже открыта — раздел ей",
         {},
         0,
         std::nullopt},
        {"with the runtime the window process is started and kept",
         {true, false, false, "120.0.2210.91", "C:/Edge/msedge.exe", true},
         false,
         "WebView2 120.0.2210.91: процесс окна pid 4321",
         {okno_process},
         0,
         4321},
        {"without the runtime Edge as an app window",
         {true, false, false, "", "C:/Edge/msedge.exe", true},
         false,
         "WebView2 нет — Edge --app",
         {edge_app},
         0,
         std::nullopt},
        {"without Edge the default browser",
         {true, false, false, "", "", true},
         false,
         "браузер по умолчанию",
         {},
         1,
         std::nullopt},
        {"nothing opens on Windows",
         {true, false, false, "", "", false},
         false,
         net_adresa,
         {},
         1,
         std::nullopt},
        {"Linux never raises, starts the window process or Edge",
         {false, true, false, "120.0", "C:/Edge/msedge.exe", true},
         false,
         "браузер (xdg-open)",
         {},
         1,
         std::nullopt},
        {"Linux with a live page opens no new tab",
         {false, false, false, "", "", true},
         true,
         "страница уже открыта — раздел ей",
         {},
         0,
         std::nullopt},
        {"nothing opens on Linux",
         {false, false, false, "", "", false},
         false,
         net_adresa,
         {},
         1,
         std::nullopt},
    };
    // The reference is not const because sposoby() is not a const method and its callbacks write
    // into c.m, which the checks below then read.
    for (Sluchay& c : sluchai) {
        SCOPED_TRACE(c.chto);
        EXPECT_EQ(okno::pokazat(c.m.sposoby(), ADRES, c.zhiva), c.opisanie);
        EXPECT_EQ(c.m.zapushcheno, c.zapushcheno);
        EXPECT_EQ(c.m.otkryto, std::vector<std::string>(static_cast<std::size_t>(c.otkryto), ADRES));
        EXPECT_EQ(c.m.zapomnen, c.zapomnen);
    }
}

// Just the platform and the folder are set here. Without a live page the choice must fall through
// to the address file; with one it must stop before any way is needed.
TEST(OknoPokaz, BezSposobovTolkoAdresnyyFayl) {
    okno::SposobyPokaza s;
    s.windows = true;
    s.dom = "/doma/klient";
    EXPECT_EQ(okno::pokazat(s, ADRES, false), v_adresnom_fayle());
    EXPECT_EQ(okno::pokazat(s, ADRES, true), "страница уже открыта — раздел ей");
}

TEST(OknoPokaz, LinuxZhivayaStranicaSsylkaIliAdresnyyFayl) {
    struct Sluchay {
        bool zhiva;
        bool otkrylos;
        std::string otvet;
        int vyzovov;
    };
    for (const Sluchay& c : std::vector<Sluchay>{{true, true, "страница уже открыта — раздел ей", 0},
                                                 {false, true, "браузер (xdg-open)", 1},
                                                 {false, false, v_adresnom_fayle(), 1}}) {
        int vyzovov = 0;
        // pokaz_linux returns a callable that takes the address and whether a page is live. The
        // opener captures the loop's counter by reference, so the callable is used within the same
        // turn.
        auto p = okno::pokaz_linux(
            [&](const std::string& adres) {
                ++vyzovov;
                EXPECT_EQ(adres, "http://127.0.0.1:1/s/#vhod");
                return c.otkrylos;
            },
            "/doma/klient");
        EXPECT_EQ(p("http://127.0.0.1:1/s/#vhod", c.zhiva), c.otvet);
        EXPECT_EQ(vyzovov, c.vyzovov);
    }
}

TEST(OknoPokaz, NasheZaglavie) {
    // Accepted is the exact name, or the name followed by a spaced hyphen or em dash, even with
    // nothing after it. "Talvo -" fails for want of the closing space, and case and leading text
    // count too.
    const std::vector<std::pair<std::string, bool>> sluchai = {
        {"Talvo", true},
        {"Talvo - Microsoft Edge", true},
        {"Talvo — Chromium", true},
        {"Talvo — ", true},
        {"Talvo2", false},
        {"Talvo -", false},
        {"Talvo-Edge", false},
        {"talvo", false},
        {"TALVO", false},
        {" Talvo", false},
        {"My Talvo", false},
        {"", false},
        {"Talvo – Edge", false},  // an en dash is not the browser's separator
    };
    for (const auto& [zaglavie, nashe] : sluchai)
        EXPECT_EQ(okno::nashe_zaglavie(zaglavie), nashe) << zaglavie;
}

TEST(OknoPokaz, KomandaIArgumentyOkna) {
    const auto k = okno::komanda_okna("http://127.0.0.1:4100/s/", "/opt/talvo/talvo-desktop");
    EXPECT_EQ(k, (std::vector<std::string>{"/opt/talvo/talvo-desktop", "okno", "http://127.0.0.1:4100/s/"}));
    // What the window process is started with passes its own check.
    EXPECT_TRUE(okno::argumenty_okna_verny({k.begin() + 1, k.end()}));
    const std::vector<std::pair<std::vector<std::string>, bool>> sluchai = {
        {{"okno", "http://127.0.0.1:"}, true},
        {{"okno"}, false},
        {{"okno", "http://127.0.0.1:4100/s/", "--version"}, false},
        {{"okno", "http://localhost:4100/s/"}, false},
        {{"okno", "https://127.0.0.1:4100/s/"}, false},
        {{"okno", "http://127.0.0.10/"}, false},
        {{"okno", " http://127.0.0.1:4100/s/"}, false},
        {{"app", "http://127.0.0.1:4100/s/"}, false},
        {{}, false},
    };
    for (const auto& [args, verno] : sluchai)
        EXPECT_EQ(okno::argumenty_okna_verny(args), verno) << args.size();
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

TEST(OknoPokaz, RuntimeVersionFromTheFirstClientKeyThatHasOne) {
    using Klyuchi = std::vector<std::pair<std::string, std::string>>;  // "M:key" or "U:key" → pv
    const std::string wow =
        "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + std::string(okno::WEBVIEW2);
    const std::string mash = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + std::string(okno::WEBVIEW2);
    const std::vector<std::pair<Klyuchi, std::string>> sluchai = {
        {{}, ""},
        {{{"M:" + wow, "120.0.1"}, {"M:" + mash, "119.0"}}, "120.0.1"},
        {{{"M:" + wow, "0.0.0.0"}, {"M:" + mash, ""}, {"U:" + mash, "118.5"}}, "118.5"},
        {{{"U:" + wow, "121.0"}}, ""},  // the user's key has no WOW6432Node branch to look at
    };
    for (const auto& [klyuchi, ozhid] : sluchai) {
        // Stands in for the registry: the bool picks the machine or the user branch, and nullopt
        // is a missing key. It also checks that no value but pv is asked for.
        const okno::ChitatReestr chitat = [&](bool mashina, const std::string& k,
                                              const std::string& imya) -> std::optional<std::string> {
            EXPECT_EQ(imya, "pv");
            for (const auto& [gde, pv] : klyuchi)
                if (gde == (mashina ? "M:" : "U:") + k) return pv;
            return std::nullopt;
        };
        EXPECT_EQ(okno::webview2_versiya(chitat), ozhid);
    }
}

TEST(OknoPokaz, EdgeUnderProgramFilesX86ThenProgramFiles) {
    // A file "exists" when its path starts with papka. "C:/PF" is also the start of "C:/PF86", so
    // the check with "C:/PF" leaves the x86 variable unset to keep the two folders apart.
    const auto est_tolko = [](std::string papka) {
        return [papka](const std::filesystem::path& p) { return utf8::iz_puti(p).rfind(papka, 0) == 0; };
    };
    const auto sreda = [](const std::optional<std::string>& x86) {
        return [x86](const std::string& imya) -> std::optional<std::string> {
            if (imya == "ProgramFiles(x86)") return x86;
            if (imya == "ProgramFiles") return std::string("C:/PF");
            return std::nullopt;
        };
    };
    const std::string v_x86 = okno::edge_put(sreda(std::string("C:/PF86")), est_tolko("C:/PF86"));
    EXPECT_EQ(v_x86, utf8::iz_puti(std::filesystem::path("C:/PF86") / "Microsoft" / "Edge" / "Application" /
                                   "msedge.exe"));
    EXPECT_EQ(okno::edge_put(sreda(std::nullopt), est_tolko("C:/PF")).rfind("C:/PF", 0), 0u)
        << "an unset variable is skipped";
    EXPECT_EQ(okno::edge_put(sreda(std::string("C:/PF86")), est_tolko("D:")), "");
}

TEST(OknoPokaz, OurWindowsAndThePersonsWindow) {
    const long long ya = 100;
    struct Sluchay {
        okno::OknoStola o;
        bool nashe, cheloveka;
    };
    // The two answers are not opposites: the client's own popup, the shell's windows, a hidden
    // window and a zero handle are neither ours nor the person's. "Talvo2" shows that a near match
    // of the title still belongs to the person.
    const std::vector<Sluchay> sluchai = {
        {{1, "Talvo", "Chrome_WidgetWin_1", 200, true, false}, true, false},
        {{2, "Talvo - Microsoft Edge", "Chrome_WidgetWin_1", 200, false, true}, true, false},
        {{3, "Talvo", "TalvoPopap", ya, true, false}, false, false},            // the client's own popup
        {{4, "Talvo", "Chrome_WidgetWin_1", 200, false, false}, false, false},  // hidden
        {{5, "Talvo2", "Notepad", 300, true, false}, false, true},
        {{6, "Документ — Блокнот", "Notepad", 300, true, false}, false, true},
        {{7, "", "Shell_TrayWnd", 300, true, false}, false, false},
        {{8, "", "#32768", 300, true, false}, false, false},
        {{9, "", "Progman", 300, true, false}, false, false},
        {{10, "Talvo", "TalvoTrey", ya, false, false}, false, false},
        {{0, "Блокнот", "Notepad", 300, true, false}, false, false},
    };
    for (const auto& s : sluchai) {
        EXPECT_EQ(okno::nashe_okno(s.o, ya), s.nashe) << s.o.ruchka;
        EXPECT_EQ(okno::okno_cheloveka(s.o, ya), s.cheloveka) << s.o.ruchka;
    }
}

TEST(OknoPokaz, TheTrackerRemembersOnlyThePersonsWindows) {
    std::vector<std::optional<okno::OknoStola>> vperedi = {
        okno::OknoStola{5, "Блокнот", "Notepad", 300, true, false},
        okno::OknoStola{7, "", "Shell_TrayWnd", 300, true, false},
        std::nullopt,
        okno::OknoStola{1, "Talvo", "Chrome_WidgetWin_1", 200, true, false},
    };
    // Guards i and zapomneno, since the callbacks run on the tracker's thread as well as on this
    // one.
    std::mutex zamok;
    size_t i = 0;
    std::vector<std::uintptr_t> zapomneno;
    {
        // A long pause: only the first look happens on the thread; the rest are driven here.
        okno::SledPrezhnego sled(
            [&]() -> std::optional<okno::OknoStola> {
                std::lock_guard<std::mutex> z(zamok);
                // There are four entries and five steps below, so at least one look ends here
                // whatever the tracker's thread has taken. The exception must stay inside the
                // tracker, or the test would fail.
                if (i >= vperedi.size()) throw std::runtime_error("окна нет");
                return vperedi[i++];
            },
            100,
            [&](std::uintptr_t r) {
                std::lock_guard<std::mutex> z(zamok);
                zapomneno.push_back(r);
            },
            3600);
        // The tracker goes at the end of this block, before zapomneno is read without the lock.
        for (int n = 0; n < 5; ++n) sled.shag();
    }
    EXPECT_EQ(zapomneno, (std::vector<std::uintptr_t>{5}))
        << "the shell, nothing and our window are passed over";
}

}  // namespace
}  // namespace talvo
