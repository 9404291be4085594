#include "sloy/linux/sloy_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "fixtury.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

using test::sreda_iz;

Which est_iz(std::set<std::string> est) {
    return [est](const std::string& i) -> std::optional<std::string> {
        if (est.count(i)) return "/usr/bin/" + i;
        return std::nullopt;
    };
}

TEST(LinuxSessiya, RezhimIInstrumenty) {
    EXPECT_EQ(rezhim(sreda_iz({{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}})), "wayland");
    EXPECT_EQ(rezhim(sreda_iz({{"XDG_SESSION_TYPE", "wayland"}})), "wayland");
    EXPECT_EQ(rezhim(sreda_iz({{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", ""}})), "x11");
    EXPECT_EQ(rezhim(sreda_iz({})), "net");

    auto v = vybrat(sreda_iz({{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}), est_iz({"wl-copy", "wl-paste"}));
    EXPECT_FALSE(v.klavisha);
    EXPECT_EQ(v.bufer, "wl");
    EXPECT_FALSE(v.klavishi);
    v = vybrat(sreda_iz({{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}), est_iz({"wl-copy", "ydotool"}));
    EXPECT_EQ(v.bufer, "x11");
    EXPECT_EQ(v.klavishi, "ydotool");
    v = vybrat(sreda_iz({{"XDG_SESSION_TYPE", "wayland"}}), est_iz({}));
    EXPECT_FALSE(v.bufer);
    v = vybrat(sreda_iz({{"DISPLAY", ":0"}}), est_iz({}));
    EXPECT_EQ(v.klavisha, "x11");
    EXPECT_EQ(v.bufer, "x11");
    EXPECT_EQ(v.klavishi, "xtest");
    v = vybrat(sreda_iz({}), est_iz({"wl-copy", "wl-paste", "ydotool"}));
    EXPECT_EQ(v.rezhim, "net");
    EXPECT_FALSE(v.bufer || v.klavishi || v.klavisha);
}

// Substitute desktop pieces that remember what was done.
struct TestBufer : BuferOS {
    std::optional<Soderzhimoe> soderzhimoe = Soderzhimoe::iz_teksta("staroe");
    bool vzyal = true;
    bool set_ok = true;
    std::optional<Soderzhimoe> get(double) override { return soderzhimoe; }
    bool set(const Soderzhimoe& s) override {
        if (set_ok) soderzhimoe = s;
        return set_ok;
    }
    bool clear() override {
        soderzhimoe = Soderzhimoe{};
        return true;
    }
    bool zhdat_zabora(double) override { return vzyal; }
};
struct TestKlavishi : KlavishiOS, ProverkaKlaviatury {
    TestBufer* b = nullptr;
    std::string okno;
    bool zanyata = false;
    bool proverka_padaet = false;
    void ctrl_v() override { okno += b->soderzhimoe->tekst; }
    void napechatat(const std::string& t) override { okno += "[" + t + "]"; }
    bool klaviatura_zanyata() override {
        if (proverka_padaet) throw std::runtime_error("BadWindow");
        return zanyata;
    }
};
struct TestSluh : SluhOS, LovitEsc {
    std::function<void(const std::string&)> sobytie;
    std::optional<std::string> otkaz;  // the grab fails with these words
    std::function<void()> pri_esc;     // set while Esc is taken
    void slushat(const std::string&, std::function<void(const std::string&)> s) override {
        if (otkaz) throw OshibkaOS(*otkaz);
        sobytie = std::move(s);
    }
    bool lovit_esc(std::function<void()> f) override {
        pri_esc = std::move(f);
        return true;
    }
    void otpustit_esc() override { pri_esc = nullptr; }
};
struct TestOkna : OknaOS {
    std::optional<unsigned long> fokus = 7;
    bool terminal = false;
    std::set<unsigned long> est_okna = {7, 8};
    bool vozvrashchaetsya = true;
    std::vector<unsigned long> vernuli;
    std::optional<unsigned long> v_fokuse() override { return fokus; }
    bool terminal_v_fokuse() override { return terminal; }
    bool est(unsigned long w) override { return est_okna.count(w) != 0; }
    bool vernut(unsigned long w) override {
        vernuli.push_back(w);
        if (vozvrashchaetsya) fokus = w;
        return vozvrashchaetsya;
    }
};
struct TestMikrofon : MikrofonOS, ZvukOS {
    std::string pcm;
    std::optional<std::string> o;
    std::function<void(const std::string&)> f;
    bool padaet = false;
    int shchelchkov = 0;
    int ostanovok = 0;
    void start() override {
        if (padaet) throw OshibkaOS("нет микрофона");
        if (f) f("kusok");
    }
    void zvuk(const std::string&, bool) override { ++shchelchkov; }
    std::string stop() override {
        ++ostanovok;
        return pcm;
    }
    std::optional<std::string> obryv() const override { return o; }
    void zadat_pri_kuske(std::function<void(const std::string&)> x) override { f = std::move(x); }
};

TEST(VstavkaLinux, BuferVozvrashchaetsyaINeZabrali) {
    yazyki::PoRusski ru;
    auto b = std::make_shared<TestBufer>();
    auto k = std::make_shared<TestKlavishi>();
    k->b = b.get();
    std::vector<std::string> slova;
    VstavkaLinux v("bufer", b, k, [&](const std::string& t) { slova.push_back(t); });
    v("привет");
    EXPECT_EQ(k->okno, "привет");
    EXPECT_EQ(b->soderzhimoe->tekst, "staroe");
    EXPECT_EQ(v.posledniy(), "bufer");
    b->vzyal = false;
    v("два");
    EXPECT_EQ(v.posledniy(), "tolko_bufer");
    EXPECT_EQ(slova, std::vector<std::string>{yazyki::t("sl_ne_zabrali")});
    v.zadat_sposob("posimvolno");
    v("три");
    EXPECT_EQ(k->okno, "приветдва[три]");
}

TEST(VstavkaLinux, BezNazhatiyTolkoBufer) {
    yazyki::PoRusski ru;
    auto b = std::make_shared<TestBufer>();
    std::vector<std::string> slova;
    VstavkaLinux v("bufer", b, nullptr, [&](const std::string& t) { slova.push_back(t); });
    v("текст");
    EXPECT_EQ(b->soderzhimoe->tekst, "текст");
    EXPECT_EQ(v.posledniy(), "tolko_bufer");
    EXPECT_EQ(slova, std::vector<std::string>{yazyki::t("sl_tolko_bufer")});
    b->set_ok = false;
    EXPECT_THROW(v("x"), OshibkaOS);
    VstavkaLinux nichego("bufer", nullptr, nullptr, nullptr);
    try {
        nichego("x");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "вставить нечем: ни нажатий, ни буфера обмена");
    }
}

TEST(VstavkaLinux, TerminalPechataet) {
    auto b = std::make_shared<TestBufer>();
    auto k = std::make_shared<TestKlavishi>();
    k->b = b.get();
    auto okna = std::make_shared<TestOkna>();
    okna->terminal = true;
    VstavkaLinux v("bufer", b, k, nullptr);
    v.zadat_okna(okna);
    v("ls");
    EXPECT_EQ(k->okno, "[ls]");
    EXPECT_EQ(v.posledniy(), "posimvolno");
    EXPECT_EQ(b->soderzhimoe->tekst, "staroe");  // the person's clipboard was never touched
    okna->terminal = false;
    v("x");
    EXPECT_EQ(k->okno, "[ls]x");
    EXPECT_EQ(v.posledniy(), "bufer");
}

TEST(VstavkaLinux, VOknoZapisi) {
    yazyki::PoRusski ru;
    struct Sluchay {
        const char* chto;
        std::optional<unsigned long> fokus;  // at insertion; the recording began in 7
        bool est;
        bool vozvrashchaetsya;
        std::string v_okne;  // what the window in front got
        std::string v_bufere;
        std::vector<std::string> slova;
    };
    const std::vector<Sluchay> sluchai = {
        {"то же окно", 7, true, true, "текст", "staroe", {}},
        {"окно вернулось", 8, true, true, "текст", "staroe", {}},
        {"окно закрыто", 8, false, true, "", "текст", {yazyki::t("sl_okno_zakryto")}},
        {"окно не вернулось", 8, true, false, "", "текст", {yazyki::t("sl_okno_ne_vernulos")}},
        {"фокуса нет, окно закрыто", std::nullopt, false, false, "", "текст", {yazyki::t("sl_okno_zakryto")}},
    };
    for (const Sluchay& c : sluchai) {
        auto b = std::make_shared<TestBufer>();
        auto k = std::make_shared<TestKlavishi>();
        k->b = b.get();
        auto okna = std::make_shared<TestOkna>();
        okna->fokus = c.fokus;
        if (!c.est) okna->est_okna.erase(7);
        okna->vozvrashchaetsya = c.vozvrashchaetsya;
        std::vector<std::string> slova;
        VstavkaLinux v("bufer", b, k, [&](const std::string& t) { slova.push_back(t); });
        v.zadat_okna(okna);
        v.v_okno("текст", 7);
        EXPECT_EQ(k->okno, c.v_okne) << c.chto;
        EXPECT_EQ(b->soderzhimoe->tekst, c.v_bufere) << c.chto;
        EXPECT_EQ(slova, c.slova) << c.chto;
        EXPECT_EQ(v.posledniy(), c.v_okne.empty() ? "tolko_bufer" : "bufer") << c.chto;
    }
}

TEST(VstavkaLinux, BezBuferaPechataet) {
    auto k = std::make_shared<TestKlavishi>();
    VstavkaLinux v("bufer", nullptr, k, nullptr);
    v("x");
    EXPECT_EQ(k->okno, "[x]");
    EXPECT_EQ(v.posledniy(), "posimvolno");
}

struct Sloy1 {
    std::shared_ptr<TestSluh> sluh = std::make_shared<TestSluh>();
    std::shared_ptr<TestMikrofon> mik = std::make_shared<TestMikrofon>();
    std::shared_ptr<TestBufer> bufer = std::make_shared<TestBufer>();
    std::shared_ptr<TestKlavishi> klav = std::make_shared<TestKlavishi>();
    std::unique_ptr<LinuxSloy> s;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> sobytiya;
    explicit Sloy1(std::optional<std::filesystem::path> home = std::nullopt, bool so_sluhom = true) {
        klav->b = bufer.get();
        ChastiLinux c;
        c.rezhim = "x11";
        if (so_sluhom) c.sluh = sluh;
        c.mikrofon = mik;
        c.bufer = bufer;
        c.klavishi = klav;
        s = std::make_unique<LinuxSloy>(c, "f9", "bufer", home);
        s->zadat_zvuki(false);
        s->zadat_uvedomit([](const std::string&) {});
        s->klavisha([this] { zapisat("nazhata"); }, [this] { zapisat("otpushchena"); });
    }
    void zapisat(const std::string& x) {
        std::lock_guard<std::mutex> z(m);
        sobytiya.push_back(x);
        cv.notify_all();
    }
    bool zhdat(size_t n) {
        std::unique_lock<std::mutex> z(m);
        return cv.wait_for(z, std::chrono::seconds(5), [&] { return sobytiya.size() >= n; });
    }
};

TEST(LinuxSloy, KlavishaIVstavlyatNekuda) {
    yazyki::PoRusski ru;
    Sloy1 t;
    EXPECT_EQ(t.s->podskazka(), yazyki::t("podskazka_derzhite", {{"klavisha", "F9"}}));
    t.sluh->sobytie("down");
    t.sluh->sobytie("down");
    EXPECT_EQ(t.s->vstavlyat_nekuda(), yazyki::t("lin_zhdu_otpustite", {{"klavisha", "F9"}}));
    t.sluh->sobytie("up");
    ASSERT_TRUE(t.zhdat(2));
    EXPECT_EQ(t.sobytiya, (std::vector<std::string>{"nazhata", "otpushchena"}));
    EXPECT_FALSE(t.s->vstavlyat_nekuda());
    t.klav->zanyata = true;
    EXPECT_EQ(t.s->vstavlyat_nekuda(), yazyki::t("lin_ekran_zablokirovan"));
    t.klav->proverka_padaet = true;
    EXPECT_FALSE(t.s->vstavlyat_nekuda());  // a failing test counts as free

    Sloy1 bez(std::nullopt, false);
    EXPECT_EQ(bez.s->podskazka(), yazyki::t("podskazka_toggle"));
}

TEST(LinuxSloy, KlavishaNeZahvachenaPodskazkaBezNee) {
    yazyki::PoRusski ru;
    auto sluh = std::make_shared<TestSluh>();
    sluh->otkaz = yazyki::t("sl_net_v_raskladke", {{"imya", "F13"}});
    ChastiLinux c;
    c.rezhim = "x11";
    c.sluh = sluh;
    c.mikrofon = std::make_shared<TestMikrofon>();
    LinuxSloy s(c, "f13", "bufer", std::nullopt);
    EXPECT_EQ(s.podskazka(), yazyki::t("podskazka_derzhite", {{"klavisha", "F13"}}));
    try {
        s.klavisha([] {}, [] {});
        FAIL();
    } catch (const OshibkaOS& e) {
        EXPECT_EQ(std::string(e.what()), *sluh->otkaz);
    }
    EXPECT_EQ(s.podskazka(), yazyki::t("podskazka_toggle"));
}

TEST(LinuxSloy, ToggleNeDerzhitKlavishu) {
    test::VremennayaPapka papka;
    Sloy1 t(papka.put());
    EXPECT_EQ(poslat(papka / SOKET, "toggle"), "ok zapis");
    EXPECT_FALSE(t.s->vstavlyat_nekuda());  // no key is held: texts go in
    EXPECT_EQ(poslat(papka / SOKET, "toggle"), "ok stop");
    ASSERT_TRUE(t.zhdat(2));  // the handlers have run before the layer goes
}

TEST(LinuxSloy, Shchelchki) {
    // (clicks on, the microphone opens) -> clicks heard at the start and at the stop
    for (auto [zvuki, otkrylsya, ozhid] :
         std::vector<std::tuple<bool, bool, int>>{{true, true, 2}, {false, true, 0}, {true, false, 0}}) {
        Sloy1 t;
        t.s->zadat_zvuki(zvuki);
        t.mik->padaet = !otkrylsya;
        t.mik->pcm = std::string(32000, '\x10');
        try {
            t.s->zapis_start();
            t.s->zapis_stop();
        } catch (const std::exception&) {
        }
        EXPECT_EQ(t.mik->shchelchkov, ozhid) << zvuki << otkrylsya;
        EXPECT_FALSE(t.sluh->pri_esc) << "Esc is taken only while a recording runs";
    }
}

TEST(LinuxSloy, EscOtmenyaet) {
    // Recorded through the key (held while Esc is pressed) or through `toggle` (no key held).
    for (bool klavishey : {true, false}) {
        Sloy1 t;
        std::atomic<int> otmen{0};
        t.s->zadat_otmena([&] {
            t.s->zapis_otmena();
            ++otmen;  // after everything the cancel did, for the test's thread to read
        });
        if (klavishey)
            t.sluh->sobytie("down");
        else
            t.s->toggle();
        ASSERT_TRUE(t.zhdat(1));
        EXPECT_FALSE(t.sluh->pri_esc);  // the test's handlers start nothing: no recording yet
        t.s->zapis_start();
        ASSERT_TRUE(t.sluh->pri_esc);
        const std::function<void()> esc = t.sluh->pri_esc;  // the listener calls its own copy too
        esc();
        for (int i = 0; i < 500 && otmen == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(otmen, 1);
        EXPECT_FALSE(t.s->zapis_idet());
        EXPECT_EQ(t.mik->ostanovok, 1);
        EXPECT_FALSE(t.sluh->pri_esc) << "Esc goes back to the windows";
        // A held key keeps its hold, so its release starts and stops nothing; `toggle` starts anew.
        EXPECT_EQ(t.s->logika()->derzhu(), klavishey);
        if (klavishey) t.sluh->sobytie("up");
        EXPECT_EQ(t.s->toggle(), "zapis");
        ASSERT_TRUE(t.zhdat(klavishey ? 3 : 2));  // the handlers have run before the layer goes
    }
}

TEST(LinuxSloy, ToggleCherezSoket) {
    test::VremennayaPapka papka;
    Sloy1 t(papka.put());
    const auto soket = papka / SOKET;
    struct stat st {};
    ASSERT_EQ(::stat(soket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(poslat(soket, "toggle"), "ok zapis");
    EXPECT_EQ(poslat(soket, "toggle"), "ok stop");
    ASSERT_TRUE(t.zhdat(2));
    EXPECT_EQ(t.sobytiya, (std::vector<std::string>{"nazhata", "otpushchena"}));
    EXPECT_EQ(poslat(soket, "  pozhar\n"), "нет команды 'pozhar'");
    EXPECT_EQ(poslat(soket, "\xff"), "нет команды '\xEF\xBF\xBD'");
}

TEST(LinuxSloy, SoketNeZapustilsyaKlavishaRabotaet) {
    yazyki::PoRusski ru;
    test::VremennayaPapka papka;
    struct Sluchay {
        std::string chto;
        std::filesystem::path home;
    };
    const std::vector<Sluchay> sluchai = {
        {"путь папки длиннее, чем позволяет сокет", papka / std::string(120, 'p')},
        {"папки нет", papka / "net" / "glubzhe"},
    };
    for (const auto& s : sluchai) {
        testing::internal::CaptureStdout();
        std::optional<Sloy1> t;
        EXPECT_NO_THROW(t.emplace(s.home)) << s.chto;
        const std::string zhurnal = testing::internal::GetCapturedStdout();
        EXPECT_NE(zhurnal.find("сокет управления выключен, команда toggle не работает: "), std::string::npos)
            << s.chto << ": " << zhurnal;
        // The key is still heard and still starts and ends a recording.
        ASSERT_TRUE(t->sluh->sobytie) << s.chto;
        t->sluh->sobytie("down");
        t->sluh->sobytie("up");
        ASSERT_TRUE(t->zhdat(2)) << s.chto;
        EXPECT_EQ(t->sobytiya, (std::vector<std::string>{"nazhata", "otpushchena"})) << s.chto;
        EXPECT_EQ(t->s->podskazka(), yazyki::t("podskazka_derzhite", {{"klavisha", "F9"}})) << s.chto;
        // Without a key listener the person is told that the command does not work, in their language.
        testing::internal::CaptureStdout();
        Sloy1 bez(s.home, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(bez.s->podskazka(), yazyki::t("lin_upravlenie_ne_zapushcheno")) << s.chto;
        EXPECT_NE(bez.s->podskazka(), yazyki::t("podskazka_toggle"));
    }
}

TEST(LinuxSloy, PoslatBezKlienta) {
    test::VremennayaPapka papka;
    const auto soket = papka / SOKET;
    try {
        poslat(soket, "toggle");
        FAIL();
    } catch (const SvyaziNet& e) {
        EXPECT_EQ(std::string(e.what()), "Talvo не запущен (нет " + soket.string() + ")");
    }
    test::zapisat(soket, "");  // a file left by a killed client, nobody listens
    EXPECT_THROW(poslat(soket, "toggle"), SvyaziNet);
}

TEST(LinuxSloy, TheRecordingsLevelComesFromItsChunksAndStartsAgainWithEachRecording) {
    yazyki::PoRusski ru;
    Sloy1 t;
    const ZapisSloya& zapis = *t.s;
    const std::string gromko = test::pcm_iz(std::vector<int>(KUSOK, 8000));
    t.s->zapis_start();
    EXPECT_TRUE(zapis.zapis_idet());
    t.mik->f(gromko);
    auto u = zapis.uroven_zapisi();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->first.size(), static_cast<size_t>(POLOS));
    EXPECT_GT(u->first.back(), 0.5);
    EXPECT_EQ(u->first.front(), 0.0);
    EXPECT_TRUE(u->second);
    t.s->zapis_otmena();
    EXPECT_FALSE(zapis.zapis_idet());
    t.s->zapis_start();
    EXPECT_EQ(zapis.uroven_zapisi(), std::make_pair(std::vector<double>(POLOS, 0.0), false));
    t.s->zapis_otmena();
}

TEST(LinuxSloy, ZapisStopObryv) {
    yazyki::PoRusski ru;
    Sloy1 t;
    std::vector<std::string> kuski;
    t.s->zadat_pri_kuske([&](const std::string& k) { kuski.push_back(k); });
    auto pcm_s = [](double sek) {
        std::string p(static_cast<size_t>(std::lround(sek * 16000)) * 2, '\0');
        for (size_t i = 0; i + 1 < p.size(); i += 2)
            p[i + 1] = static_cast<char>((i / 2) % 40 < 20 ? 0x10 : 0xF0);
        return p;
    };
    t.s->zapis_start();
    EXPECT_TRUE(t.s->zapis_idet());
    EXPECT_EQ(kuski, std::vector<std::string>{"kusok"});
    t.mik->pcm = pcm_s(0.2);
    t.mik->o = "Connection terminated (код 11)";
    try {
        t.s->zapis_stop();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), yazyki::t("lin_obryv_v_nachale"));
    }
    EXPECT_FALSE(t.s->zapis_idet());
    for (auto [sek, ozhid] :
         std::vector<std::pair<double, std::string>>{{2.6, "3"}, {2.5, "2"}, {0.4, "1"}}) {
        t.s->zapis_start();
        t.mik->pcm = pcm_s(sek);
        EXPECT_FALSE(t.s->zapis_stop().empty());
        EXPECT_EQ(t.s->vzyat_posledniy_obryv(), yazyki::t("lin_obryv", {{"sek", ozhid}})) << sek;
        EXPECT_FALSE(t.s->vzyat_posledniy_obryv());
    }
    t.mik->o.reset();
    t.mik->pcm = std::string(32000, '\0');
    t.s->zapis_start();
    EXPECT_THROW(t.s->zapis_stop(), MikrofonMolchit);
    t.mik->pcm = pcm_s(0.1);
    t.s->zapis_start();
    EXPECT_THROW(t.s->zapis_stop(), ZapisKorotkaya);
}

TEST(LinuxSloy, IzVyboraBezStola) {
    // Without a desktop the layer still builds: no key listener, nothing to insert with.
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    const char* x = std::getenv("XDG_SESSION_TYPE");
    const std::string sd = d ? d : "", sw = w ? w : "", sx = x ? x : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    VyborSloya v;
    v.vid = VyborSloya::Vid::Linux;
    auto s = linux_sloy(v);
    auto* l = dynamic_cast<LinuxSloy*>(s.get());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->rezhim(), "net");
    EXPECT_EQ(l->hotkey(), "f9");
    EXPECT_EQ(l->sluh(), nullptr);
    EXPECT_EQ(l->vstavka().sposob(), "bufer");
    l->zadat_uvedomit([](const std::string&) {});
    EXPECT_THROW(l->vstavit("x"), OshibkaOS);
    if (d) ::setenv("DISPLAY", sd.c_str(), 1);
    if (w) ::setenv("WAYLAND_DISPLAY", sw.c_str(), 1);
    if (x) ::setenv("XDG_SESSION_TYPE", sx.c_str(), 1);
}

TEST(LinuxSloy, MikrofonNet) {
    yazyki::PoRusski ru;
    ChastiLinux c;
    LinuxSloy s(c);
    s.zadat_zvuki(false);
    try {
        s.zapis_start();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), yazyki::t("pulse_net_libpulse"));
    }
    EXPECT_FALSE(s.zapis_idet());
}

// The microphone is made at its first recording or click, once. Until then nothing is loaded and clicks
// count as playable; a microphone that cannot be made is heard of once, and every key press then shows
// the substitute's trouble. The chunk callback set before it was made reaches it.
TEST(LinuxSloy, MikrofonPriPervomZapuske) {
    yazyki::PoRusski ru;
    struct Sluchay {
        bool sdelan;
        bool snachala_shchelchok;
    };
    for (const Sluchay sl :
         {Sluchay{true, false}, Sluchay{true, true}, Sluchay{false, false}, Sluchay{false, true}}) {
        SCOPED_TRACE(std::to_string(sl.sdelan) + std::to_string(sl.snachala_shchelchok));
        int sdelano = 0;
        std::vector<std::string> oshibki;
        auto test = std::make_shared<TestMikrofon>();
        auto m = std::make_shared<MikrofonPriPervomZapuske>(
            [&]() -> std::shared_ptr<MikrofonOS> {
                ++sdelano;
                if (!sl.sdelan) throw OshibkaOS("нет библиотеки libpulse-simple");
                return test;
            },
            [&](const std::exception& e) { oshibki.push_back(vid_i_tekst(e)); });
        ChastiLinux c;
        c.mikrofon = m;
        LinuxSloy s(c);
        std::vector<std::string> kuski;
        s.zadat_pri_kuske([&](const std::string& k) { kuski.push_back(k); });
        EXPECT_TRUE(s.mozhno_proigrat());
        EXPECT_EQ(m->stop(), "");
        EXPECT_EQ(m->obryv(), std::nullopt);
        EXPECT_EQ(sdelano, 0);
        if (sl.snachala_shchelchok) s.proigrat(true, true);
        for (int i = 0; i < 2; ++i) {
            if (sl.sdelan) {
                s.zapis_start();
                s.zapis_otmena();
                continue;
            }
            try {
                s.zapis_start();
                FAIL() << "запись без микрофона";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), yazyki::t("pulse_net_libpulse"));
            }
            EXPECT_FALSE(s.zapis_idet());
        }
        EXPECT_EQ(sdelano, 1);
        EXPECT_EQ(s.mozhno_proigrat(), sl.sdelan);
        if (sl.sdelan) {
            EXPECT_TRUE(oshibki.empty());
            EXPECT_EQ(kuski, (std::vector<std::string>{"kusok", "kusok"}));
            EXPECT_EQ(test->shchelchkov, (sl.snachala_shchelchok ? 1 : 0) + 2);
            EXPECT_EQ(test->ostanovok, 2);
        } else {
            EXPECT_EQ(oshibki,
                      std::vector<std::string>{vid_i_tekst(OshibkaOS("нет библиотеки libpulse-simple"))});
            EXPECT_TRUE(kuski.empty());
        }
    }
}

TEST(LinuxStol, ExecIAvtozapusk) {
    EXPECT_EQ(exec_desktop("/opt/talvo/talvo-desktop"), "/opt/talvo/talvo-desktop");
    EXPECT_EQ(exec_desktop("/opt/my apps/talvo"), "\"/opt/my apps/talvo\"");
    EXPECT_EQ(exec_desktop("/opt/100%/talvo"), "/opt/100%%/talvo");
    EXPECT_EQ(exec_desktop("/opt/a\\b"), "\"/opt/a\\\\\\\\b\"");  // escaped for the quotes, then for the file
    EXPECT_EQ(exec_desktop("/opt/$x"), "\"/opt/\\\\$x\"");

    test::VremennayaPapka papka;
    const Okruzhenie env{{"XDG_CONFIG_HOME", papka.put().string()}, {"HOME", "/nikuda"}};
    const auto fail = papka / "autostart" / AVTOZAPUSK;
    EXPECT_EQ(put_avtozapuska(env), fail);
    EXPECT_EQ(put_avtozapuska({{"HOME", "/home/ya"}}),
              std::filesystem::path("/home/ya/.config/autostart") / AVTOZAPUSK);
    EXPECT_FALSE(avtozapusk(true, env, false, "/usr/bin/talvo-desktop"));  // a run from source writes nothing
    EXPECT_FALSE(std::filesystem::exists(fail));
    EXPECT_TRUE(avtozapusk(true, env, true, "/opt/my apps/talvo"));
    const std::string tekst = test::prochitat(fail);
    EXPECT_EQ(tekst,
              "[Desktop Entry]\nType=Application\nName=Talvo\nComment=Диктовка: держите клавишу и говорите\n"
              "Exec=\"/opt/my apps/talvo\"\nTryExec=/opt/my "
              "apps/talvo\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    const auto vremya = std::filesystem::last_write_time(fail);
    EXPECT_TRUE(avtozapusk(true, env, true, "/opt/my apps/talvo"));
    EXPECT_EQ(std::filesystem::last_write_time(fail), vremya);
    EXPECT_TRUE(avtozapusk(std::nullopt, env, false, "/x"));  // only asks
    EXPECT_TRUE(avtozapusk(true, env, false, "/x"));          // an older file exists
    EXPECT_FALSE(avtozapusk(true, env, true, "/opt/a\nb") && test::prochitat(fail) != tekst);
    EXPECT_FALSE(avtozapusk(false, env, true, "/x"));
    EXPECT_FALSE(std::filesystem::exists(fail));
    EXPECT_FALSE(avtozapusk(false, env, true, "/x"));  // a missing file is fine
}

TEST(LinuxStol, OkruzhenieISsylki) {
    const Okruzhenie env{{"LD_LIBRARY_PATH", "/opt/talvo/lib"}, {"PATH", "/usr/bin"}};
    EXPECT_EQ(okruzhenie_dlya_detey(env, false), env);
    EXPECT_EQ(okruzhenie_dlya_detey(env, true).count("LD_LIBRARY_PATH"), 0u);
    Okruzhenie s_orig = env;
    s_orig["LD_LIBRARY_PATH_ORIG"] = "";
    EXPECT_EQ(okruzhenie_dlya_detey(s_orig, true).at("LD_LIBRARY_PATH"), "");
    int sprosili = 0;
    Which w = [&](const std::string&) -> std::optional<std::string> {
        ++sprosili;
        return std::nullopt;
    };
    EXPECT_FALSE(otkryt_ssylku("file:///etc/passwd", w));
    EXPECT_FALSE(otkryt_ssylku("https://a.test/x y", w));
    EXPECT_FALSE(otkryt_ssylku("https://", w));
    EXPECT_EQ(sprosili, 0);
    EXPECT_FALSE(otkryt_ssylku("https://a.test/", w));  // no xdg-open
    EXPECT_FALSE(uvedomit_stol("x", w));
    EXPECT_EQ(skazat_na_ekrane("привет", w, [](const std::string&) { return false; }), "stderr");
}

TEST(LinuxStol, Zapustit) {
    const Okruzhenie env = okruzhenie_processa();
    ItogProgrammy r = zapustit({"cat"}, env, "ввод", 5);
    EXPECT_EQ(r.kod, 0);
    EXPECT_EQ(r.vyvod, "ввод");
    r = zapustit({"sh", "-c", "exit 3"}, env, "", 5);
    EXPECT_EQ(r.kod, 3);
    r = zapustit({"net-takoy-programmy-talvo"}, env, "", 5);
    EXPECT_EQ(r.kod, 127);
    r = zapustit({"sleep", "10"}, env, "", 0.2);
    EXPECT_TRUE(r.prervan);
}

}  // namespace
}  // namespace talvo
