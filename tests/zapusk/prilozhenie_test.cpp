#include "zapusk/prilozhenie.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtury.h"
#include "set/otpravka.h"
#include "set/potok.h"
#include "sloy/sloy.h"
#include "sloy/sloy_klavishi.h"
#include "sloy/sloy_vstavka.h"
#include "sloy/zaglushka.h"
#include "ui/trey.h"
#include "vhod/vhod.h"
#include "yadro/dvizhok.h"
#include "yadro/nastroyki.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"
#include "zapusk/glavnyy.h"
#include "zapusk/yadro.h"
#include "zvuk/szhatie.h"
#include "zvuk/wav.h"

namespace talvo {
namespace {

// A layer with a microphone that answers as told.
class FakeSloy : public Sloy {
  public:
    void klavisha(std::function<void()> n, std::function<void()> o) override {
        if (klavisha_oshibka) throw std::runtime_error("занята");
        nazhata = std::move(n);
        otpushchena = std::move(o);
    }
    void zapis_start() override {
        ++startov;
        if (start_oshibka) std::rethrow_exception(start_oshibka);
    }
    std::string zapis_stop() override {
        ++stopov;
        if (stop_oshibka) std::rethrow_exception(stop_oshibka);
        return pcm_v_wav(std::string(3200, '\x01'));
    }
    void vstavit(const std::string& t) override { vstavleno.push_back(t); }
    std::optional<Okno> okno_v_fokuse() override { return fokus; }
    void zapis_otmena() override { ++otmen; }
    std::optional<std::string> vzyat_posledniy_obryv() override { return std::exchange(obryv, std::nullopt); }
    KlavishaLogika* logika() override { return logika_.get(); }
    void zadat_otmena(Obratnyy f) override { esc = std::move(f); }
    void zadat_pri_zvuke(Obratnyy f) override { zvuk = std::move(f); }
    std::optional<std::string> hotkey() const override { return "f9"; }
    std::optional<std::string> rezhim() const override { return rezhim_; }
    std::optional<int> bufer_pri_vyhode() override {
        ++otdano;
        if (otdat_oshibka) throw OshibkaOS("нет дисплея");
        return 4242;
    }

    std::exception_ptr start_oshibka, stop_oshibka;
    std::optional<std::string> obryv;
    std::optional<Okno> fokus;
    std::shared_ptr<KlavishaLogika> logika_;
    std::string rezhim_ = "x11";
    bool klavisha_oshibka = false, otdat_oshibka = false;
    int startov = 0, stopov = 0, otmen = 0, otdano = 0;
    std::vector<std::string> vstavleno;
    std::function<void()> nazhata, otpushchena, esc, zvuk;
};

class FakeBudilnik : public Budilnik {
  public:
    void postavit(double s, std::function<void()> f) override {
        sekundy = s;
        f_ = std::move(f);
    }
    void snyat() override { f_ = nullptr; }
    bool stoit() const { return static_cast<bool>(f_); }
    // Fires the alarm that was pending at the time it is taken, even when cleared since.
    std::function<void()> vzyat() { return f_; }
    double sekundy = 0;

  private:
    std::function<void()> f_;
};

struct Stend {
    test::VremennayaPapka papka;
    test::ZapisannyyLog log;
    Ochered ochered{papka.put()};
    Sostoyanie sost;
    FakeSloy sloy;
    FakeBudilnik budilnik;
    std::vector<std::string> sobytiya;
    std::map<Nomer, Okno> okna;
    bool bez_vhoda = false;
    Zapisyvatel z{sloy, ochered, sost, chasti(), budilnik, log.funkciya(), [this] { return bez_vhoda; }};

    ChastiZapisi chasti() {
        ChastiZapisi c;
        c.nachat_potok = [this] { sobytiya.push_back("nachat_potok"); };
        c.otmena_potok = [this] { sobytiya.push_back("otmena_potok"); };
        c.privyazat_potok = [this](const std::function<Nomer()>& f) {
            sobytiya.push_back("potok{");
            Nomer n = f();
            sobytiya.push_back("}potok " + std::to_string(n));
            return n;
        };
        c.nachat_szhatie = [this] { sobytiya.push_back("nachat_szhatie"); };
        c.otmena_szhatie = [this] { sobytiya.push_back("otmena_szhatie"); };
        c.privyazat_szhatie = [this](const std::function<Nomer()>& f) {
            sobytiya.push_back("szhatie{");
            Nomer n = f();
            sobytiya.push_back("}szhatie " + std::to_string(n));
            return n;
        };
        c.progret = [this] { sobytiya.push_back("progret"); };
        c.zapomnit_okno = [this](Nomer n, Okno o) { okna[n] = o; };
        return c;
    }
    std::optional<std::string> mikrofon() const {
        auto b = sost.bedy();
        auto it = b.find("mikrofon");
        if (it == b.end()) return std::nullopt;
        return it->second;
    }
};

TEST(Prilozhenie, NazhatieIOtpuskanieKladutVOcheredSPrivyazkoy) {
    Stend s;
    s.sost.beda("mikrofon", "старая беда");
    s.z.nazhata();
    EXPECT_TRUE(s.sost.zapis());
    EXPECT_FALSE(s.mikrofon());
    EXPECT_TRUE(s.budilnik.stoit());
    EXPECT_EQ(s.budilnik.sekundy, 540.0);  // nine minutes
    s.z.otpushchena();
    EXPECT_FALSE(s.sost.zapis());
    EXPECT_FALSE(s.budilnik.stoit());
    EXPECT_EQ(s.ochered.nomera(), std::vector<Nomer>{1});
    // The queue append happens inside the compressor's binding, inside the live session's binding.
    EXPECT_EQ(s.sobytiya, (std::vector<std::string>{"nachat_potok", "nachat_szhatie", "progret", "potok{",
                                                    "szhatie{", "}szhatie 1", "}potok 1"}));
    EXPECT_TRUE(s.log.est("#1 записано"));
    // A second release does nothing.
    s.z.otpushchena();
    EXPECT_EQ(s.sloy.stopov, 1);
}

TEST(Prilozhenie, PredelStavitZapisVOcheredIPozdneeOtpuskanieNichegoNeDelaet) {
    Stend s;
    s.z.nazhata();
    s.budilnik.vzyat()();
    EXPECT_FALSE(s.sost.zapis());
    EXPECT_EQ(s.ochered.nomera(), std::vector<Nomer>{1});
    EXPECT_EQ(s.mikrofon(), yazyki::t("predel_zapisi", {{"min", "9"}}));
    EXPECT_TRUE(s.log.est("запись остановлена: дольше 9 мин — записанное ушло"));
    s.z.otpushchena();
    EXPECT_EQ(s.sloy.stopov, 1);
    EXPECT_EQ(s.ochered.nomera(), std::vector<Nomer>{1});
}

TEST(Prilozhenie, PredelVRezhimeUderzhaniyaOtpuskaetKlavishuLogiki) {
    Stend s;
    s.sloy.logika_ = std::make_shared<KlavishaLogika>([&] { s.z.nazhata(); }, [&] { s.z.otpushchena(); });
    s.sloy.logika_->sobytie("down");
    ASSERT_TRUE(s.sost.zapis());
    s.budilnik.vzyat()();
    EXPECT_FALSE(s.sloy.logika_->derzhu());
    EXPECT_FALSE(s.sost.zapis());
    EXPECT_EQ(s.ochered.nomera(), std::vector<Nomer>{1});
    s.sloy.logika_->sobytie("up");  // the real release later
    EXPECT_EQ(s.sloy.stopov, 1);
}

TEST(Prilozhenie, PredelPrezhneyZapisiNichegoNeDelaet) {
    Stend s;
    s.z.nazhata();
    auto staryy = s.budilnik.vzyat();
    s.z.otpushchena();
    s.z.nazhata();
    staryy();
    EXPECT_TRUE(s.sost.zapis());
    EXPECT_EQ(s.sloy.stopov, 1);
    EXPECT_FALSE(s.mikrofon());
}

TEST(Prilozhenie, OknoNachalaZapisi) {
    Stend s;
    s.sloy.fokus = 41;
    s.z.nazhata();
    s.sloy.fokus = 42;  // another window has the focus by the release
    s.z.otpushchena();
    s.sloy.fokus.reset();  // a layer that cannot tell
    s.z.nazhata();
    s.z.otpushchena();
    s.sloy.fokus = 43;
    s.z.nazhata();
    s.z.otmena();
    const std::vector<Nomer> nomera = s.ochered.nomera();
    ASSERT_EQ(nomera.size(), 2u);
    EXPECT_EQ(s.okna, (std::map<Nomer, Okno>{{nomera[0], 41}}));
}

TEST(Prilozhenie, EscOtmenyaetZapisINichegoNeKladet) {
    Stend s;
    s.z.otmena();  // idle: nothing
    EXPECT_TRUE(s.log.stroki().empty());
    EXPECT_EQ(s.sloy.otmen, 0);
    s.z.nazhata();
    s.z.otmena();
    EXPECT_FALSE(s.sost.zapis());
    EXPECT_FALSE(s.budilnik.stoit());
    EXPECT_EQ(s.sloy.otmen, 1);
    EXPECT_TRUE(s.ochered.nomera().empty());
    EXPECT_EQ(s.sobytiya.back(), "otmena_szhatie");
    EXPECT_EQ(s.sobytiya[s.sobytiya.size() - 2], "otmena_potok");
    EXPECT_TRUE(s.log.est("запись отменена (Esc) — ничего не ушло"));
    s.z.otpushchena();
    EXPECT_EQ(s.sloy.stopov, 0);
}

TEST(Prilozhenie, OshibkiOstanovki) {
    const std::string pref = yazyki::t("pref_mikrofon");
    struct Sluchay {
        std::exception_ptr oshibka;
        std::optional<std::string> beda;
        std::string stroka;
    } sluchai[] = {
        {std::make_exception_ptr(ZapisKorotkaya("запись короче 0.3 с")), std::nullopt, "запись короче 0.3 с"},
        {std::make_exception_ptr(MikrofonMolchit("микрофон молчит")), "микрофон молчит", "микрофон молчит"},
        {std::make_exception_ptr(std::runtime_error("сломалось")), pref + ": сломалось",
         "запись не сохранена: RuntimeError: сломалось"},
    };
    for (const auto& c : sluchai) {
        Stend s;
        s.sloy.stop_oshibka = c.oshibka;
        s.z.nazhata();
        s.z.otpushchena();
        EXPECT_FALSE(s.sost.zapis()) << c.stroka;
        EXPECT_TRUE(s.ochered.nomera().empty()) << c.stroka;
        EXPECT_EQ(s.mikrofon(), c.beda) << c.stroka;
        EXPECT_TRUE(s.log.est(c.stroka)) << c.stroka;
        EXPECT_EQ(s.sobytiya.back(), "otmena_szhatie") << c.stroka;
    }
}

TEST(Prilozhenie, ObryvPokazyvaetsyaIStiraetsya) {
    Stend s;
    s.sloy.obryv = "микрофон пропал на 2 с";
    s.z.nazhata();
    s.z.otpushchena();
    EXPECT_EQ(s.ochered.nomera(), std::vector<Nomer>{1});
    EXPECT_EQ(s.mikrofon(), "микрофон пропал на 2 с");
    EXPECT_TRUE(s.log.est("микрофон пропал на 2 с"));
    EXPECT_FALSE(s.sloy.obryv);
    EXPECT_EQ(s.sobytiya.back(), "}potok 1");  // bound: nothing cancelled
}

TEST(Prilozhenie, MikrofonNeOtkrylsya) {
    Stend s;
    s.sloy.start_oshibka = std::make_exception_ptr(std::runtime_error("нет устройства"));
    s.z.nazhata();
    EXPECT_FALSE(s.sost.zapis());
    EXPECT_FALSE(s.budilnik.stoit());
    const std::string slova = yazyki::t("pref_mikrofon") + ": нет устройства";
    EXPECT_EQ(s.mikrofon(), slova);
    EXPECT_TRUE(s.log.est(slova));
    EXPECT_EQ(s.sobytiya, (std::vector<std::string>{"nachat_potok", "nachat_szhatie", "progret",
                                                    "otmena_potok", "otmena_szhatie"}));
}

TEST(Prilozhenie, BezVhodaNichegoNeZapisyvaetsya) {
    Stend s;
    s.bez_vhoda = true;
    s.z.nazhata();
    EXPECT_EQ(s.sloy.startov, 0);
    EXPECT_TRUE(s.sobytiya.empty());
    EXPECT_FALSE(s.sost.zapis());
    EXPECT_TRUE(s.log.est("без входа: запись не начата — «Сначала войдите», окно Talvo → вход"));
    EXPECT_TRUE(
        s.log.est("без входа: окна Talvo нет (сервер окна не встал) — войти негде, перезапустите Talvo"));
}

TEST(Prilozhenie, ProMikrofon) {
    const std::string pref = yazyki::t("pref_mikrofon");
    EXPECT_EQ(pro_mikrofon(std::runtime_error("шум")), pref + ": шум");
    const std::string uzhe = utf8::bez_registra(pref) + ": не открылся";
    EXPECT_EQ(pro_mikrofon(std::runtime_error(uzhe)), uzhe);
    EXPECT_EQ(pro_mikrofon(std::runtime_error("")), pref + ": RuntimeError");
}

TEST(Prilozhenie, DlitelnostTeksta) {
    test::VremennayaPapka papka;
    Ochered o(papka.put());
    Nomer a = o.dobavit(pcm_v_wav(std::string(2 * RATE, '\0')));      // 1 s
    Nomer b = o.dobavit(pcm_v_wav(std::string(2 * RATE * 3, '\0')));  // 3 s
    o.polozhit_tekst(b, "два", 0);
    EXPECT_EQ(dlitelnost_teksta(o, "два"), std::nullopt);  // the first number has no text yet
    o.polozhit_tekst(a, "раз", 0);
    EXPECT_EQ(dlitelnost_teksta(o, "раз"), 1.0);
    EXPECT_EQ(dlitelnost_teksta(o, "два"), 3.0);
    EXPECT_EQ(dlitelnost_teksta(o, "три"), std::nullopt);
}

TEST(Prilozhenie, BudilnikSrabatyvaetIMozhetSnyatSebyaSam) {
    BudilnikPotok b;
    std::mutex m;
    std::condition_variable cv;
    bool bylo = false;
    b.postavit(0.001, [&] {
        b.snyat();
        std::lock_guard<std::mutex> z(m);
        bylo = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> z(m);
    EXPECT_TRUE(cv.wait_for(z, std::chrono::seconds(30), [&] { return bylo; }));
}

// A core for app mode without an engine: the fake layer, a queue, state and history in a fresh folder.
struct YadroProby {
    test::VremennayaPapka papka;
    test::ZapisannyyLog log;
    Yadro y;
    FakeSloy& sloy;
    Sostoyanie& sost;
    explicit YadroProby(std::unique_ptr<FakeSloy> s = std::make_unique<FakeSloy>())
        : sloy(*s), sost(*(y.sost = std::make_shared<Sostoyanie>())) {
        y.vhod = std::make_unique<Vhod>(papka.put(), SprositParol{}, "linux");
        y.ochered = std::make_unique<Ochered>(papka.put());
        y.istoriya = std::make_unique<Istoriya>(papka.put(), 10, log.funkciya());
        y.sloy = std::move(s);
    }
};

TEST(Prilozhenie, AppBezTreyaRabotaetVKonsoli) {
    YadroProby t;
    auto& log = t.log;
    auto& sost = t.sost;
    auto& sloy = t.sloy;
    Nastroyki nastr;
    sloy.rezhim_ = PEREKLYUCHATEL;
    sloy.klavisha_oshibka = true;
    Argumenty args;
    args.platform = "linux";
    bool fon = false, zhdal = false;
    app(
        args, nastr, t.y, [&] { fon = true; }, log.funkciya(), {},
        [&] {
            EXPECT_TRUE(fon);
            EXPECT_EQ(sloy.otdano, 0);  // the clipboard stays with the client while it runs
            zhdal = true;
        });
    EXPECT_TRUE(zhdal);
    EXPECT_EQ(sloy.otdano, 1);  // Ctrl+C: the person's clipboard outlives the client
    EXPECT_TRUE(log.est("клавиша f9: переключатель, Esc — отмена"));
    EXPECT_TRUE(log.est("клавиша: занята"));
    EXPECT_EQ(sost.bedy()["klavisha"], yazyki::t("pref_klavisha") + ": занята");
    EXPECT_TRUE(log.est("держите F9 и говорите; выход — меню трея или Ctrl+C"));
    EXPECT_TRUE(log.est("трея нет ("));
    EXPECT_TRUE(log.est("), работаю в консоли"));
    ASSERT_TRUE(sloy.esc);
    ASSERT_TRUE(sloy.zvuk);
    sost.beda("mikrofon", "x");
    sloy.zvuk();
    EXPECT_EQ(sost.bedy().count("mikrofon"), 0u);
}

// A tray that runs its start action and quits as the person would from its menu.
class FakeTrey : public TreySistemy {
  public:
    explicit FakeTrey(ParametryTreya p, std::vector<std::string>& sobytiya)
        : p_(std::move(p)), s_(sobytiya) {}
    std::string gde() const override { return "lotok"; }
    void run(std::function<void()> pri_starte) override {
        s_.push_back("run");
        pri_starte();
        p_.vstavit("ещё раз");
        p_.bufer_pri_vyhode();
        p_.pri_vyhode();
        s_.push_back("vyhod");
    }
    ParametryTreya p_;
    std::vector<std::string>& s_;
};

TEST(Prilozhenie, AppOtdayotPotokTreyu) {
    YadroProby t;
    Nastroyki nastr;
    Argumenty args;
    args.platform = "linux";
    std::vector<std::string> sobytiya;
    ParametryTreya dano;
    app(
        args, nastr, t.y, [&] { sobytiya.push_back("fon"); }, t.log.funkciya(),
        [&](ParametryTreya p) {
            dano = p;
            return std::make_unique<FakeTrey>(std::move(p), sobytiya);
        },
        [&] { sobytiya.push_back("konsol"); });
    EXPECT_EQ(sobytiya, (std::vector<std::string>{"run", "fon", "vyhod"}))
        << "the tray starts the background work and holds the thread until its Exit; no console wait";
    EXPECT_TRUE(t.log.est("трей: lotok"));
    EXPECT_FALSE(t.log.est("работаю в консоли"));
    EXPECT_EQ(dano.sost, &t.sost);
    EXPECT_EQ(dano.hotkey, "f9");
    EXPECT_FALSE(dano.pokazat_okno) << "no window server yet: no window items";
    EXPECT_EQ(t.sloy.vstavleno, std::vector<std::string>{"ещё раз"}) << "insert-again goes through the layer";
    EXPECT_EQ(t.sloy.otdano, 1) << "the clipboard is handed over once, at the tray's Exit";
}

TEST(Prilozhenie, BuferPriVyhodeNeOtdalsya) {
    FakeSloy sloy;
    sloy.otdat_oshibka = true;
    testing::internal::CaptureStderr();
    otdat_bufer(sloy);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sloy.otdano, 1);
    EXPECT_EQ(err.rfind("буфер при выходе: OSError: нет дисплея", 0), 0u) << err;
    Zaglushka zaglushka;  // a layer without a clipboard: nothing to hand over, nothing said
    testing::internal::CaptureStderr();
    otdat_bufer(zaglushka);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Prilozhenie, AppNaWindowsBezVhodaNeZapisyvaet) {
    YadroProby t;
    auto& log = t.log;
    auto& sloy = t.sloy;
    Nastroyki nastr;
    Argumenty args;
    args.platform = "windows";
    app(
        args, nastr, t.y, {}, log.funkciya(), {}, [] {},
        [](const std::string&) { return std::optional<std::string>(); });
    ASSERT_TRUE(sloy.nazhata);
    sloy.nazhata();
    EXPECT_EQ(sloy.startov, 0);
    EXPECT_TRUE(log.est("без входа: запись не начата"));
}

// The Windows installer's language goes into the settings once: only for `app`, only over an empty
// setting, only one of the 19 codes, and never one that equals the system's language.
TEST(Prilozhenie, YazykUstanovshchikaTolkoDlyaAppIPustoyNastroyki) {
    struct Sluchay {
        std::string komanda, nastroyka;
        std::optional<std::string> ustanovki;
        std::string ozhidaem;  // the setting afterwards
        int chteniy;           // how often the registry was read
    } sluchai[] = {
        {"app", "", "de", "de", 1},       {"app", "", "xx", "", 1},
        {"app", "", std::nullopt, "", 1}, {"app", "", yazyki::sistemnyy(test::sreda_iz({}), true), "", 1},
        {"app", "fr", "de", "fr", 1},     {"run", "", "de", "", 0},
    };
    for (const auto& s : sluchai) {
        test::VremennayaPapka papka;
        Nastroyki n(Json{{"yazyk", s.nastroyka}});
        test::ZapisannyyLog log;
        int chteniy = 0;
        yazyk_pri_starte(n, log.funkciya(), test::sreda_iz({}), s.komanda, papka.put(), true, [&] {
            ++chteniy;
            return s.ustanovki;
        });
        EXPECT_EQ(n.stroka("yazyk"), s.ozhidaem) << s.komanda << " " << s.ustanovki.value_or("-");
        EXPECT_EQ(chteniy, s.chteniy) << s.komanda;
        const bool vzyat = s.ozhidaem != s.nastroyka;
        EXPECT_EQ(log.est("язык: из установщика — de"), vzyat);
        EXPECT_EQ(std::filesystem::exists(papka.put() / "nastroyki.json"), vzyat)
            << "saved for the next start";
    }
    yazyki::ustanovit(Json(""), test::sreda_iz({}));
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

TEST(Prilozhenie, OtdatPeredneeVybiraetPervoeOknoCheloveka) {
    using os::OknoStola;
    const long long ya = 77;
    auto okno = [](std::uintptr_t h, const char* zaglavie, const char* klass, long long pid, bool vidno) {
        OknoStola o;
        o.ruchka = h;
        o.zaglavie = zaglavie;
        o.klass = klass;
        o.pid = pid;
        o.vidno = vidno;
        return o;
    };
    const std::vector<OknoStola> vse = {
        okno(1, "", "Progman", 5, true),           // the desktop
        okno(2, "Talvo", "TalvoTrey", ya, true),   // the client's own
        okno(3, "Спрятано", "Notepad", 6, false),  // hidden
        okno(4, "", "Edit", 6, true),              // no title
        okno(5, "Блокнот", "Notepad", 6, true),    // the first person's window
        okno(6, "Другое", "Notepad", 8, true),
    };
    struct Sluchay {
        const char* chto;
        std::optional<OknoStola> vperedi;
        std::vector<OknoStola> okna;
        std::vector<std::uintptr_t> vyvedeno;
    };
    const std::vector<Sluchay> sluchai = {
        {"nothing in front", std::nullopt, vse, {5}},
        {"the task bar in front", okno(9, "", "Shell_TrayWnd", 4, true), vse, {5}},
        {"the client's own console in front", okno(2, "Talvo", "TalvoTrey", ya, true), vse, {5}},
        {"a person's window in front already", okno(6, "Другое", "Notepad", 8, true), vse, {}},
        {"no person's window anywhere", std::nullopt, {vse[0], vse[1], vse[2], vse[3]}, {}},
    };
    for (const Sluchay& s : sluchai) {
        std::vector<std::uintptr_t> vyvedeno;
        const bool otdano = otdat_perednee(
            ya, [&] { return s.vperedi; }, [&] { return s.okna; },
            [&](std::uintptr_t h) {
                vyvedeno.push_back(h);
                return true;
            });
        EXPECT_EQ(vyvedeno, s.vyvedeno) << s.chto;
        EXPECT_EQ(otdano, !s.vyvedeno.empty()) << s.chto;
    }
}

}  // namespace
}  // namespace talvo
