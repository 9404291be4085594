// The Windows layer's rules with substitute system pieces: they run on every machine.
#include "sloy/windows/sloy_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "fixtury.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"
#include "zvuk/wav.h"

namespace talvo {
namespace {

using test::TestovyeChasy;
using test::ZapisannyyLog;

// Waits, by bounded polling, until the condition holds; false when it never did.
template <class F>
bool dozhdatsya(F uslovie) {
    for (int i = 0; i < 500; ++i) {
        if (uslovie()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return uslovie();
}

struct Sluh : SluhKlaviatury {
    Reshenie reshenie;
    std::optional<std::string> otvet;
    std::vector<int> proby;
    void slushat(Reshenie r) override { reshenie = std::move(r); }
    std::optional<std::string> derzhit_drugaya(int vk) override {
        proby.push_back(vk);
        return otvet;
    }
};

struct Vvod : VvodKlaviatury {
    std::mutex zamok;
    std::vector<KlavishaSobytie> klavishi;
    std::vector<std::string> teksty;
    // Like the system: every sent key is shown to the hook on the sending thread before the send returns.
    SluhKlaviatury::Reshenie* huk = nullptr;
    void nazhat(const std::vector<KlavishaSobytie>& k) override {
        for (const KlavishaSobytie& e : k)
            if (huk) (*huk)(!e.second, e.first, 0, true);  // (key, released)
        std::lock_guard<std::mutex> z(zamok);
        klavishi.insert(klavishi.end(), k.begin(), k.end());
    }
    void napechatat(const std::string& t) override {
        std::lock_guard<std::mutex> z(zamok);
        teksty.push_back(t);
    }
};

struct Bufer : BuferObmena {
    std::optional<std::string> tekst = std::string("staroe");
    std::vector<std::string> zapisi;
    std::optional<std::string> prochitat() override { return tekst; }
    bool zapisat(const std::string& t) override {
        zapisi.push_back(t);
        tekst = t;
        return true;
    }
    bool ochistit() override {
        tekst = "";
        return true;
    }
};

// Windows by number; a window in `poslushnye` comes to the front when asked.
struct Okna : PerednieOkna {
    std::optional<Okno> pered;
    std::set<Okno> zhivye;
    std::set<Okno> poslushnye;
    std::vector<Okno> prosby;
    std::optional<Okno> speredi() override { return pered; }
    bool zhivo(Okno o) override { return zhivye.count(o) != 0; }
    void sdelat_perednim(Okno o) override {
        prosby.push_back(o);
        if (poslushnye.count(o)) pered = o;
    }
};

struct Prava : PravaProcessov {
    long long speredi = 0;
    long long svoy = 100;
    std::map<long long, std::optional<bool>> povyshennye;
    long long pid_speredi() override { return speredi; }
    long long svoy_pid() override { return svoy; }
    std::optional<bool> povyshen(long long pid) override {
        auto it = povyshennye.find(pid);
        return it == povyshennye.end() ? std::optional<bool>(false) : it->second;
    }
};

struct ReestrVPamyati : Reestr {
    std::map<std::string, std::string> znacheniya;
    int zapisey = 0;
    std::optional<std::string> prochitat(const std::string& k, const std::string& i) override {
        auto it = znacheniya.find(k + "\\" + i);
        if (it == znacheniya.end()) return std::nullopt;
        return it->second;
    }
    void zapisat(const std::string& k, const std::string& i, const std::string& z) override {
        ++zapisey;
        znacheniya[k + "\\" + i] = z;
    }
    void udalit(const std::string& k, const std::string& i) override { znacheniya.erase(k + "\\" + i); }
};

// The click player: moves the test clock by the click's length, or blocks until let go.
struct Proigryvatel : ProigryvatelZvuka {
    TestovyeChasy* chasy = nullptr;
    double dlitelnost = 0.05;
    bool zhdat_razresheniya = false;
    std::mutex zamok;
    std::condition_variable cv;
    bool mozhno = false;
    std::atomic<int> sygrano{0};
    void igrat(const std::string&) override {
        if (zhdat_razresheniya) {
            std::unique_lock<std::mutex> z(zamok);
            cv.wait_for(z, std::chrono::seconds(10), [&] { return mozhno; });
        } else if (chasy) {
            chasy->sdvinut(dlitelnost);
        }
        ++sygrano;
    }
    void otpustit() {
        {
            std::lock_guard<std::mutex> z(zamok);
            mozhno = true;
        }
        cv.notify_all();
    }
};

struct Potok : PotokZvuka {
    bool stop_padaet = false;
    bool close_padaet = false;
    int* zakryto = nullptr;
    std::function<void()> pri_starte;
    void start() override {
        if (pri_starte) pri_starte();
    }
    void stop() override {
        if (stop_padaet) throw std::runtime_error("Unanticipated host error");
    }
    void zakryt() override {
        ++*zakryto;
        if (close_padaet) throw std::runtime_error("Bad stream pointer");
    }
    double zaderzhka() override { return 1.0 / 64; }
};

struct Mikrofon : Mikrofony {
    Blok blok;
    std::optional<std::string> ustroystvo;
    Potok* potok = nullptr;  // while the layer holds it
    int zakryto = 0;
    std::function<void(Potok&)> nastroit;
    bool ne_otkryvaetsya = false;
    std::unique_ptr<PotokZvuka> otkryt(const std::optional<std::string>& u, Blok b) override {
        if (ne_otkryvaetsya) throw std::runtime_error("Invalid device");
        ustroystvo = u;
        blok = std::move(b);
        auto p = std::make_unique<Potok>();
        p->zakryto = &zakryto;
        if (nastroit) nastroit(*p);
        potok = p.get();
        return p;
    }
};

void srazu(const std::string&, std::function<void()> f) {
    f();
}

struct Stend {
    TestovyeChasy chasy;
    ZapisannyyLog zhurnal;
    std::vector<std::string> uvedomleniya;
    std::shared_ptr<Sluh> sluh = std::make_shared<Sluh>();
    std::shared_ptr<Vvod> vvod = std::make_shared<Vvod>();
    std::shared_ptr<Bufer> bufer = std::make_shared<Bufer>();
    std::shared_ptr<Okna> okna = std::make_shared<Okna>();
    std::shared_ptr<Prava> prava = std::make_shared<Prava>();
    std::shared_ptr<ReestrVPamyati> reestr = std::make_shared<ReestrVPamyati>();
    std::shared_ptr<Proigryvatel> proigryvatel = std::make_shared<Proigryvatel>();
    std::shared_ptr<Mikrofon> mikrofon = std::make_shared<Mikrofon>();

    ChastiWindows chasti(bool fon_srazu = true) {
        ChastiWindows c;
        c.sluh = sluh;
        c.vvod = vvod;
        c.bufer = bufer;
        c.okna = okna;
        c.prava = prava;
        c.reestr = reestr;
        c.proigryvatel = proigryvatel;
        proigryvatel->chasy = &chasy;
        c.zagruzit_mikrofony = [m = mikrofon] { return m; };
        if (fon_srazu) c.v_fone = srazu;
        c.chasy = &chasy;
        c.programma = "C:\\Program Files\\Talvo\\talvo-desktop.exe";
        return c;
    }
    std::unique_ptr<WindowsSloy> sloy(const std::string& hotkey = "f9",
                                      const std::string& rezhim = PEREKLYUCHATEL, bool fon_srazu = true) {
        auto s = std::make_unique<WindowsSloy>(chasti(fon_srazu), hotkey, "bufer", rezhim);
        s->zadat_zhurnal(zhurnal.funkciya());
        s->zadat_uvedomit([this](const std::string& t) { uvedomleniya.push_back(t); });
        return s;
    }
};

std::string rech(size_t otschetov) {
    std::vector<int> v(otschetov);
    for (size_t i = 0; i < otschetov; ++i) v[i] = (i % 40 < 20) ? 3000 : -3000;
    return test::pcm_iz(v);
}

// ---- Microphone ----------------------------------------------------------------------------------

TEST(WindowsSloyZapis, KusokSrezaetShchelchokNachala) {
    yazyki::PoRusski ru;
    // The start click lasts 0.05 s from t = 1000: writing starts 0.02 s after its end, at 1000.07.
    // Each row: how long after that the block arrives, its samples, its capture timing (age d: a
    // capture time of 5 on a stream clock at 5 + d), and how many samples are kept.
    constexpr double d_chast = 1.0 / 32 + 1.0 / 65536;  // 500.24 samples before the moment
    struct Sluchay {
        const char* chto;
        double pozzhe;
        size_t otschetov;
        std::optional<VremyaBloka> vremya;
        size_t ostalos;
    };
    const std::vector<Sluchay> sluchai = {
        {"partly before the moment: ceil of the samples before it are cut", 0, 800,
         VremyaBloka{5, 5 + d_chast}, 800 - 501},
        {"wholly before the moment: dropped", 0, 400, VremyaBloka{5, 5.05}, 0},
        {"after the moment: whole", 0.1, 800, VremyaBloka{5, 5.01}, 800},
        {"no capture time: length and latency give the age", 0.04684375, 800, VremyaBloka{0, 7}, 800 - 301},
        {"a stream clock gone backwards: length and latency", 0.04684375, 800, VremyaBloka{5, 4}, 800 - 301},
        {"no timing at all: captured now", 0, 800, std::nullopt, 800},
    };
    for (const Sluchay& s : sluchai) {
        Stend st;
        auto sloy = st.sloy();
        std::vector<size_t> peredano;
        sloy->zadat_pri_kuske([&](const std::string& b) { peredano.push_back(b.size() / 2); });
        // A block delivered while the device opens, before the writing moment, is never kept.
        st.mikrofon->nastroit = [&](Potok& p) {
            p.pri_starte = [&] { st.mikrofon->blok(rech(800), std::nullopt); };
        };
        sloy->zapis_start();
        ASSERT_DOUBLE_EQ(st.chasy.monotonno(), 1000.07) << s.chto;
        EXPECT_TRUE(sloy->zapis_idet());
        EXPECT_TRUE(peredano.empty()) << s.chto;
        st.chasy.sdvinut(s.pozzhe);
        st.mikrofon->blok(rech(s.otschetov), s.vremya);
        // The recording role tells the same through the layer's questions.
        const ZapisSloya& zapis = *sloy;
        EXPECT_TRUE(zapis.zapis_idet());
        EXPECT_EQ(zapis.uroven_zapisi(), sloy->uroven()) << s.chto;
        if (s.ostalos == 0) {
            EXPECT_TRUE(peredano.empty()) << s.chto;
        } else {
            EXPECT_EQ(peredano, std::vector<size_t>{s.ostalos}) << s.chto;
        }
        EXPECT_FALSE(st.zhurnal.est("щелчок начала")) << s.chto;
    }
}

TEST(WindowsSloyZapis, ShchelchokZapazdyvaetPishuSrazu) {
    yazyki::PoRusski ru;
    Stend st;
    auto sloy = st.sloy("f9", PEREKLYUCHATEL, false);  // the click plays on its own thread
    st.proigryvatel->zhdat_razresheniya = true;        // a sleeping Bluetooth output
    std::vector<size_t> peredano;
    sloy->zadat_pri_kuske([&](const std::string& b) { peredano.push_back(b.size() / 2); });
    sloy->zapis_start();
    EXPECT_TRUE(st.zhurnal.est("щелчок начала не доиграл за 0.1 с — пишу, не дожидаясь"));
    EXPECT_DOUBLE_EQ(st.chasy.monotonno(), 1000.0);  // no tail slept
    st.mikrofon->blok(rech(800), std::nullopt);      // captured at the writing moment: kept whole
    EXPECT_EQ(peredano, std::vector<size_t>{800});
    st.proigryvatel->otpustit();
    EXPECT_TRUE(dozhdatsya([&] { return st.proigryvatel->sygrano.load() == 1; }));
}

TEST(WindowsSloyZapis, MikrofonNeOtkrylsya) {
    yazyki::PoRusski ru;
    Stend st;
    auto sloy = st.sloy();
    st.mikrofon->ne_otkryvaetsya = true;
    try {
        sloy->zapis_start();
        FAIL() << "raised nothing";
    } catch (const OshibkaOS& e) {
        EXPECT_EQ(std::string(e.what()), slova_mikrofona("Invalid device", sloy->imya()));
    }
    EXPECT_TRUE(st.zhurnal.est("микрофон не открылся: RuntimeError: Invalid device"));
    EXPECT_FALSE(sloy->zapis_idet());
}

TEST(WindowsSloyZapis, ObryvPriOstanovke) {
    yazyki::PoRusski ru;
    struct Sluchay {
        double sekund;
        bool wav;
    };
    for (const Sluchay& s : {Sluchay{5, true}, Sluchay{0.1, false}}) {
        Stend st;
        auto sloy = st.sloy();
        st.mikrofon->nastroit = [](Potok& p) { p.stop_padaet = true; };
        sloy->zapis_start();
        st.chasy.sdvinut(0.1);
        st.mikrofon->blok(rech(static_cast<size_t>(s.sekund * RATE)), std::nullopt);
        if (s.wav) {
            const Wav w = prochitat_wav(sloy->zapis_stop());
            EXPECT_EQ(w.otschetov(), static_cast<long long>(s.sekund * RATE));
            EXPECT_EQ(sloy->vzyat_posledniy_obryv(), yazyki::t("sl_obryv"));
        } else {
            try {
                sloy->zapis_stop();
                FAIL() << "raised nothing";
            } catch (const OshibkaOS& e) {
                EXPECT_EQ(std::string(e.what()),
                          yazyki::t("sl_obryv_v_nachale", {{"klavisha", sloy->imya()}}));
            }
            EXPECT_FALSE(sloy->vzyat_posledniy_obryv());
        }
        EXPECT_TRUE(st.zhurnal.est("микрофон: stop: RuntimeError: Unanticipated host error"));
        EXPECT_EQ(st.mikrofon->zakryto, 1);
        EXPECT_FALSE(sloy->zapis_idet());
    }
}

TEST(WindowsSloyZapis, OtmenaVybrasyvaetZapisannoe) {
    yazyki::PoRusski ru;
    Stend st;
    auto sloy = st.sloy();
    st.mikrofon->nastroit = [](Potok& p) {
        p.stop_padaet = true;
        p.close_padaet = true;
    };
    sloy->zapis_start();
    st.chasy.sdvinut(0.1);
    st.mikrofon->blok(rech(RATE), std::nullopt);
    sloy->zapis_otmena();
    EXPECT_FALSE(sloy->zapis_idet());
    EXPECT_TRUE(st.zhurnal.est("микрофон: stop при отмене: RuntimeError: Unanticipated host error"));
    EXPECT_TRUE(st.zhurnal.est("микрофон: close при отмене: RuntimeError: Bad stream pointer"));
    EXPECT_THROW(sloy->zapis_stop(), ZapisKorotkaya);  // nothing of it is left
}

// ---- Keys ----------------------------------------------------------------------------------------

// App mode's callbacks: a press starts the recording, a release stops it; both leave a mark.
struct Prilozhenie {
    std::mutex zamok;
    std::vector<std::string> sobytiya;
    void zapomnit(const std::string& s) {
        std::lock_guard<std::mutex> z(zamok);
        sobytiya.push_back(s);
    }
    std::vector<std::string> vse() {
        std::lock_guard<std::mutex> z(zamok);
        return sobytiya;
    }
    void podklyuchit(WindowsSloy& sloy) {
        sloy.klavisha(
            [this, &sloy] {
                try {
                    sloy.zapis_start();
                    zapomnit("start");
                } catch (const std::exception&) {
                    zapomnit("start ne vyshel");
                }
            },
            [this, &sloy] {
                sloy.zapis_otmena();
                zapomnit("stop");
            });
    }
};

void nazhat(Sluh& sluh, int vk) {
    sluh.reshenie(true, vk, 0, false);
    sluh.reshenie(false, vk, 0, false);
}

TEST(WindowsSloyKlavisha, PereklyuchatelSleditZaZapisyu) {
    yazyki::PoRusski ru;
    // Each step: "press" (F9 down and up), "limit" (the recording ends without the key), "no mic"
    // (the next microphone start fails).
    struct Sluchay {
        std::vector<std::string> shagi;
        std::vector<std::string> ozhidaem;
    };
    const std::vector<Sluchay> sluchai = {
        {{"press", "press"}, {"start", "stop"}},
        {{"press", "limit", "press"}, {"start", "start"}},
        {{"no mic", "press", "mic", "press"}, {"start ne vyshel", "start"}},
    };
    for (const Sluchay& s : sluchai) {
        Stend st;
        auto sloy = st.sloy();
        Prilozhenie p;
        p.podklyuchit(*sloy);
        size_t zhdu = 0;
        for (const std::string& shag : s.shagi) {
            if (shag == "press") {
                nazhat(*st.sluh, 120);
                ++zhdu;
                ASSERT_TRUE(dozhdatsya([&] { return p.vse().size() == zhdu; }));
            } else if (shag == "limit") {
                sloy->zapis_otmena();
            } else {
                st.mikrofon->ne_otkryvaetsya = shag == "no mic";
            }
        }
        EXPECT_EQ(p.vse(), s.ozhidaem);
    }
}

// A lone right Alt sends the mask key from inside the hook's decision; the system asks the hook about
// that injected key again on the same thread, which must not wait for the decision it is inside of.
TEST(WindowsSloyKlavisha, MaskaIzHukaNeZhdyotSamaSebya) {
    yazyki::PoRusski ru;
    Stend st;
    auto sloy = st.sloy("right alt");
    Prilozhenie p;
    p.podklyuchit(*sloy);
    st.vvod->huk = &st.sluh->reshenie;
    auto nazhatie = std::async(std::launch::async, [&] { nazhat(*st.sluh, 165); });
    ASSERT_EQ(nazhatie.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the hook waits for itself";
    ASSERT_TRUE(dozhdatsya([&] { return p.vse().size() == 1; }));
    EXPECT_EQ(p.vse(), std::vector<std::string>{"start"});
    std::lock_guard<std::mutex> z(st.vvod->zamok);
    EXPECT_EQ(st.vvod->klavishi.size(), 2u) << "the mask key down and up";
}

TEST(WindowsSloyKlavisha, PerenaznachitDerzhitStaruyuPriOshibke) {
    yazyki::PoRusski ru;
    Stend st;
    auto sloy = st.sloy();
    sloy->perenaznachit("f7", std::nullopt);  // before the hook: only stored
    EXPECT_EQ(sloy->hotkey(), "f7");
    Prilozhenie p;
    p.podklyuchit(*sloy);
    try {
        sloy->perenaznachit("hyper", std::nullopt);
        FAIL() << "raised nothing";
    } catch (const OshibkaOS& e) {
        EXPECT_EQ(std::string(e.what()), yazyki::t("sl_net_v_raskladke", {{"imya", "hyper"}}));
    }
    try {
        sloy->perenaznachit("f8", "vsegda");
        FAIL() << "raised nothing";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "режим клавиши «vsegda»: pereklyuchatel или derzhat");
    }
    EXPECT_EQ(sloy->hotkey(), "f7");
    EXPECT_EQ(sloy->rezhim(), PEREKLYUCHATEL);
    nazhat(*st.sluh, 118);  // F7 still starts
    ASSERT_TRUE(dozhdatsya([&] { return p.vse().size() == 1; }));

    // To hold mode on F8 while the toggle recording runs: it keeps running.
    sloy->perenaznachit("f8", DERZHAT);
    EXPECT_TRUE(sloy->zapis_idet());
    EXPECT_TRUE(st.sluh->reshenie(true, 118, 0, false));   // F7 is an ordinary key again
    EXPECT_FALSE(st.sluh->reshenie(true, 119, 0, false));  // F8 is swallowed and held
    EXPECT_EQ(sloy->logika()->derzhu(), true);
    EXPECT_FALSE(st.sluh->reshenie(false, 119, 0, false));
    ASSERT_TRUE(dozhdatsya([&] { return p.vse().size() == 3; }));
    EXPECT_EQ(p.vse(), (std::vector<std::string>{"start", "start", "stop"}));
}

TEST(WindowsSloyKlavisha, PravyyAltMaskaIEsc) {
    yazyki::PoRusski ru;
    Stend st;
    auto sloy = st.sloy("right alt");
    Prilozhenie p;
    p.podklyuchit(*sloy);
    std::atomic<int> otmen{0};
    sloy->zadat_otmena([&] { ++otmen; });
    // A lone right Alt: let through both ways, the mask key goes just before its release passes.
    EXPECT_TRUE(st.sluh->reshenie(true, VK_RALT, 0x38, false));
    EXPECT_TRUE(st.vvod->klavishi.empty());
    EXPECT_TRUE(st.sluh->reshenie(false, VK_RALT, 0x38, false));
    EXPECT_EQ(st.vvod->klavishi, (std::vector<KlavishaSobytie>{{VK_MASKA, false}, {VK_MASKA, true}}));
    ASSERT_TRUE(dozhdatsya([&] { return p.vse().size() == 1; }));
    // Esc during the recording: swallowed, cancel posted once.
    EXPECT_FALSE(st.sluh->reshenie(true, VK_ESC, 1, false));
    EXPECT_FALSE(st.sluh->reshenie(true, VK_ESC, 1, false));
    EXPECT_FALSE(st.sluh->reshenie(false, VK_ESC, 1, false));
    EXPECT_TRUE(dozhdatsya([&] { return otmen.load() == 1; }));
    // AltGr for a character: no toggle, no mask.
    st.vvod->klavishi.clear();
    EXPECT_TRUE(st.sluh->reshenie(true, VK_RALT, 0x38, false));
    EXPECT_TRUE(st.sluh->reshenie(true, 'E', 0x12, false));
    EXPECT_TRUE(st.sluh->reshenie(false, VK_RALT, 0x38, false));
    EXPECT_TRUE(st.vvod->klavishi.empty());
    EXPECT_EQ(p.vse().size(), 1u);
}

TEST(WindowsSloyKlavisha, ZanyataNeProbuetModifikatory) {
    yazyki::PoRusski ru;
    const std::string drugaya = yazyki::t("sl_derzhit_drugaya");
    struct Sluchay {
        const char* imya;
        std::optional<std::string> otvet;
        std::vector<int> proby;
    };
    const std::vector<Sluchay> sluchai = {
        {"right ctrl", std::nullopt, {}},     // a modifier cannot be probed
        {"F9", std::nullopt, {}},             // the current key is ours
        {"Escape", yazyki::t("sl_esc"), {}},  // refused without asking the system
        {"hyper", yazyki::t("sl_net_klavishi", {{"imya", "hyper"}}), {}},
        {"f8", drugaya, {119}},  // another program holds it
        {"pause", drugaya, {19}},
    };
    for (const Sluchay& s : sluchai) {
        Stend st;
        st.sluh->otvet = drugaya;
        auto sloy = st.sloy();
        EXPECT_EQ(sloy->klavisha_zanyata(s.imya), s.otvet) << s.imya;
        EXPECT_EQ(st.sluh->proby, s.proby) << s.imya;
    }
}

TEST(WindowsSloyKlavisha, ImyaIPodskazka) {
    yazyki::PoRusski ru;
    Stend st;
    auto sloy = st.sloy("AltGr");
    EXPECT_EQ(sloy->imya(), yazyki::imya_klavishi("right alt", "правый Alt"));
    EXPECT_EQ(sloy->podskazka(), yazyki::t("podskazka_nazhmite", {{"klavisha", sloy->imya()}}));
    sloy->perenaznachit("scroll lock", DERZHAT);
    EXPECT_EQ(sloy->podskazka(), yazyki::t("podskazka_derzhite", {{"klavisha", sloy->imya()}}));
    sloy->perenaznachit("f9", std::nullopt);
    EXPECT_EQ(sloy->imya(), yazyki::imya_klavishi("f9", "F9"));
    EXPECT_EQ(WindowsSloy(st.chasti(), "f9", "bufer", "inogda").rezhim(), PEREKLYUCHATEL);
}

// ---- Windows in front ----------------------------------------------------------------------------

TEST(WindowsSloyOkna, OknoAdminaTriOtveta) {
    yazyki::PoRusski ru;
    const std::string admin = yazyki::t("sl_okno_admina");
    struct Sluchay {
        const char* chto;
        long long speredi;
        std::map<long long, std::optional<bool>> povyshennye;
        std::optional<std::string> otvet;
    };
    const std::vector<Sluchay> sluchai = {
        {"no window in front", 0, {{0, true}}, std::nullopt},
        {"the client's own window", 100, {{100, false}}, std::nullopt},
        {"the client itself is elevated", 7, {{100, true}, {7, true}}, std::nullopt},
        {"an elevated process", 7, {{7, true}}, admin},
        {"a token the client may not read", 7, {{7, std::nullopt}}, admin},
        {"an ordinary process", 7, {{7, false}}, std::nullopt},
    };
    for (const Sluchay& s : sluchai) {
        Stend st;
        st.prava->speredi = s.speredi;
        st.prava->povyshennye = s.povyshennye;
        EXPECT_EQ(st.sloy()->okno_admina(), s.otvet) << s.chto;
    }
}

TEST(WindowsSloyOkna, VstavitVZadannoeOkno) {
    yazyki::PoRusski ru;
    // The recording began in window 7; window 3 is in front now.
    struct Sluchay {
        const char* chto;
        std::set<Okno> zhivye;
        std::set<Okno> poslushnye;
        std::optional<std::string> slova;  // nothing: pasted with Ctrl+V
        std::string posledniy;
        Okno v_konce_speredi;
    };
    const std::vector<Sluchay> sluchai = {
        {"closed", {3}, {3}, yazyki::t("sl_okno_zakryto"), "tolko_bufer", 3},
        {"does not come back", {3, 7}, {3}, yazyki::t("sl_okno_ne_vernulos"), "tolko_bufer", 3},
        {"comes back, and the other one after", {3, 7}, {3, 7}, std::nullopt, "bufer", 3},
    };
    for (const Sluchay& s : sluchai) {
        Stend st;
        st.okna->pered = 3;
        st.okna->zhivye = s.zhivye;
        st.okna->poslushnye = s.poslushnye;
        auto sloy = st.sloy();
        sloy->vstavit_v("привет 😀", 7);
        EXPECT_EQ(sloy->vstavka()->posledniy(), s.posledniy) << s.chto;
        EXPECT_EQ(st.okna->pered, s.v_konce_speredi) << s.chto;
        if (s.slova) {
            EXPECT_EQ(st.uvedomleniya, std::vector<std::string>{*s.slova}) << s.chto;
            EXPECT_EQ(st.bufer->tekst, "привет 😀") << s.chto;
            EXPECT_TRUE(st.vvod->klavishi.empty()) << s.chto;  // no Ctrl+V into the wrong window
        } else {
            EXPECT_TRUE(st.uvedomleniya.empty()) << s.chto;
            EXPECT_EQ(st.bufer->zapisi, (std::vector<std::string>{"привет 😀", "staroe"})) << s.chto;
            EXPECT_EQ(st.vvod->klavishi, CTRL_V) << s.chto;
        }
        // The reason lived only for that insertion.
        st.uvedomleniya.clear();
        st.okna->pered = 7;
        st.okna->zhivye.insert(7);
        sloy->vstavit("ещё");
        EXPECT_EQ(sloy->vstavka()->posledniy(), "bufer") << s.chto;
    }
}

TEST(WindowsSloyOkna, OknoZapisiIAdminVovremyaVstavki) {
    yazyki::PoRusski ru;
    Stend st;
    st.okna->pered = 42;
    st.prava->speredi = 9;
    st.prava->povyshennye = {{9, true}};
    auto sloy = st.sloy();
    sloy->zapis_start();
    EXPECT_EQ(sloy->okno_v_fokuse(), Okno{42});
    st.okna->pered = 5;
    EXPECT_EQ(sloy->okno_zapisi(), Okno{42});
    sloy->vstavit("текст");
    EXPECT_EQ(sloy->vstavka()->posledniy(), "tolko_bufer");
    EXPECT_EQ(st.uvedomleniya, std::vector<std::string>{yazyki::t("sl_okno_admina")});
    EXPECT_TRUE(st.vvod->klavishi.empty());
}

// ---- Start at login ------------------------------------------------------------------------------

TEST(WindowsSloyAvtozapusk, ZnachenieVRun) {
    const std::string klyuch = std::string(WindowsSloy::RUN) + "\\Talvo";
    const std::string put = "\"C:\\Program Files\\Talvo\\talvo-desktop.exe\"";
    struct Sluchay {
        const char* chto;
        bool sobrana;
        std::optional<std::string> bylo;
        std::optional<bool> vkl;
        std::optional<std::string> stalo;
        bool otvet;
    };
    const std::vector<Sluchay> sluchai = {
        {"built, on", true, std::nullopt, true, put, true},
        {"built, on over another program's path", true, "\"D:\\old.exe\"", true, put, true},
        {"built, off", true, put, false, std::nullopt, false},
        {"built, off when it was off", true, std::nullopt, false, std::nullopt, false},
        {"built, asked", true, put, std::nullopt, put, true},
        {"run from source, on: only asked", false, std::nullopt, true, std::nullopt, false},
        {"run from source, on when it points here", false, put, true, put, true},
        {"run from source, on when it points elsewhere", false, "\"D:\\old.exe\"", true, "\"D:\\old.exe\"",
         false},
    };
    for (const Sluchay& s : sluchai) {
        Stend st;
        if (s.bylo) st.reestr->znacheniya[klyuch] = *s.bylo;
        ChastiWindows c = st.chasti();
        c.sobrana = s.sobrana;
        WindowsSloy sloy(std::move(c));
        EXPECT_TRUE(sloy.mozhno_avtozapusk());
        EXPECT_EQ(sloy.avtozapusk(s.vkl), s.otvet) << s.chto;
        EXPECT_EQ(st.reestr->prochitat(WindowsSloy::RUN, "Talvo"), s.stalo) << s.chto;
        if (!s.sobrana) {
            EXPECT_EQ(st.reestr->zapisey, 0) << s.chto;
        }
    }
}

// ---- Clicks --------------------------------------------------------------------------------------

TEST(WindowsSloyZvuk, ShchelchkiIIhOshibki) {
    yazyki::PoRusski ru;
    Stend st;
    auto sloy = st.sloy("f9", PEREKLYUCHATEL, false);
    const auto gotovo = [](const std::shared_future<void>& f, std::chrono::seconds s) {
        return f.valid() && f.wait_for(s) == std::future_status::ready;
    };
    EXPECT_TRUE(gotovo(sloy->zvuk(ZVUK_STOP(), true), std::chrono::seconds(0)));  // played in this thread
    EXPECT_TRUE(gotovo(sloy->zvuk(ZVUK_START(), false), std::chrono::seconds(10)));
    EXPECT_EQ(st.proigryvatel->sygrano.load(), 2);
    sloy->zadat_zvuki(false);
    EXPECT_FALSE(sloy->zvuk(ZVUK_START(), true).valid());
    EXPECT_EQ(st.proigryvatel->sygrano.load(), 2);

    struct Lomaetsya : ProigryvatelZvuka {
        void igrat(const std::string&) override { throw OshibkaOS("PlaySound не сыграл"); }
    };
    ChastiWindows c = st.chasti();
    c.proigryvatel = std::make_shared<Lomaetsya>();
    WindowsSloy drugoy(std::move(c));
    drugoy.zadat_zhurnal(st.zhurnal.funkciya());
    EXPECT_TRUE(gotovo(drugoy.zvuk(ZVUK_START(), true), std::chrono::seconds(0)));
    EXPECT_TRUE(st.zhurnal.est("звук: OSError: PlaySound не сыграл"));
}

TEST(WindowsSloyOtkrytie, SedmayaPopytkaOtkryvaet) {
    struct Sluchay {
        int zanyato;  // attempts refused before the holder lets go
        bool otkryto;
        int popytok;
        double proshlo;
    };
    for (const Sluchay& s :
         {Sluchay{0, true, 1, 0}, Sluchay{6, true, 7, 0.3}, Sluchay{20, false, 10, 0.45}}) {
        TestovyeChasy chasy;
        int popytok = 0;
        const bool vyshlo = otkryt_s_popytkami([&] { return ++popytok > s.zanyato; }, chasy);
        EXPECT_EQ(vyshlo, s.otkryto);
        EXPECT_EQ(popytok, s.popytok);
        EXPECT_NEAR(chasy.monotonno() - 1000.0, s.proshlo, 1e-9);
    }
}

}  // namespace
}  // namespace talvo
