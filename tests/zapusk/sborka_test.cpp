#include "zapusk/sborka.h"
#include "zapusk/run.h"
#include "zapusk/vstavka.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtury.h"
#include "set/otpravka.h"
#include "set/potok.h"
#include "sloy/sloy_vstavka.h"
#include "sloy/zaglushka.h"
#include "ui/trey.h"
#include "yadro/dvizhok.h"
#include "yadro/nastroyki.h"
#include "yadro/ochered.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"
#include "zvuk/szhatie.h"
#include "zvuk/wav.h"

namespace talvo {
namespace {

// A layer that records what it was asked to do and can refuse or fail on demand.
class SloyProba : public Sloy {
  public:
    void klavisha(std::function<void()>, std::function<void()>) override {}
    void zapis_start() override {}
    std::string zapis_stop() override { return {}; }
    void vstavit(const std::string& tekst) override {
        if (oshibka) std::rethrow_exception(oshibka);
        vstavki.push_back(tekst);
    }
    bool mozhno_vstavit_v() const override { return true; }
    void vstavit_v(const std::string& tekst, Okno okno) override {
        if (oshibka) std::rethrow_exception(oshibka);
        v_okna.emplace_back(tekst, okno);
    }
    std::optional<std::string> vstavlyat_nekuda() override { return nekuda; }

    std::optional<std::string> nekuda;
    std::exception_ptr oshibka;
    std::vector<std::string> vstavki;
    std::vector<std::pair<std::string, Okno>> v_okna;
};

struct Sluchay {
    const char* imya;
    std::optional<std::string> nekuda;  // the layer's reason
    std::optional<Okno> okno;           // the recording's window
    bool chuzhoe = false;               // the window in front is not a person's
    std::exception_ptr oshibka;         // the layer's insertion fails
    bool istoriya_padaet = false;
    // Expected:
    const char* vid;           // failure kind, "" for success
    std::string beda_vstavki;  // the insertion trouble afterwards ("" none)
    long long vstavok;         // insertions counted by the state
};

std::vector<Sluchay> sluchai() {
    const std::string pref = yazyki::t("pref_vstavka") + ": ";
    return {
        {"sloy_otkazal", std::string("экран заблокирован"), std::nullopt, false, nullptr, false, "NeSeychas",
         "", 0},
        {"chuzhoe_okno_vperedi", std::nullopt, std::nullopt, true, nullptr, false, "NeSeychas", "", 0},
        {"okno_zapisi_izvestno", std::nullopt, Okno{42}, true, nullptr, false, "", "", 1},
        {"vstavka_upala", std::nullopt, std::nullopt, false,
         std::make_exception_ptr(std::runtime_error("xclip исчез")), false, "RuntimeError",
         pref + yazyki::t("vs_ne_udalas"), 0},
        {"vstavka_upala_so_slovami", std::nullopt, std::nullopt, false,
         std::make_exception_ptr(Vremennaya("клавиатура занята", std::nullopt,
                                            std::string("клавиатура занята другой программой"))),
         false, "Vremennaya", pref + "клавиатура занята другой программой", 0},
        {"dostavleno_no_posle_oshibka", std::nullopt, std::nullopt, false,
         std::make_exception_ptr(PosleVstavki("буфер не вернулся")), false, "PosleVstavki",
         pref + "буфер не вернулся", 1},
        {"istoriya_ne_zapisalas", std::nullopt, std::nullopt, false, nullptr, true, "PosleVstavki", "", 1},
        {"vse_horosho", std::nullopt, std::nullopt, false, nullptr, false, "", "", 1},
    };
}

TEST(VstavkaYadra, PravilaPoSluchayam) {
    for (const Sluchay& s : sluchai()) {
        SCOPED_TRACE(s.imya);
        SloyProba sloy;
        sloy.nekuda = s.nekuda;
        sloy.oshibka = s.oshibka;
        Sostoyanie sost;
        sost.beda("vstavka", "прежняя беда");
        std::vector<std::string> istoriya;
        ChastiVstavki c;
        c.sloy = &sloy;
        c.sost = &sost;
        c.v_istoriyu = [&](const std::string& t) {
            if (s.istoriya_padaet) throw std::runtime_error("диск полон");
            istoriya.push_back(t);
        };
        c.okno = [&](const std::string&) { return s.okno; };
        c.chuzhoe_perednee = [&] { return s.chuzhoe; };
        Vstavit vstavit = funkciya_vstavki(c);

        std::string vid;
        std::string tekst_oshibki;
        try {
            vstavit("привет");
        } catch (const std::exception& e) {
            vid = vid_oshibki(e);
            tekst_oshibki = e.what();
        }
        EXPECT_EQ(vid, s.vid);
        EXPECT_EQ(sost.vstavki().first, s.vstavok);
        auto bedy = sost.bedy();
        if (std::string(s.vid) == "NeSeychas") {
            // Nothing was tried: the earlier trouble stays, the layer was not asked to insert.
            EXPECT_EQ(bedy["vstavka"], "прежняя беда");
            EXPECT_TRUE(sloy.vstavki.empty() && sloy.v_okna.empty());
            EXPECT_EQ(tekst_oshibki, s.nekuda.value_or(yazyki::t("vs_ne_okno")));
        } else {
            EXPECT_EQ(bedy.count("vstavka") ? bedy["vstavka"] : "", s.beda_vstavki);
        }
        if (s.okno && s.vstavok) {
            EXPECT_EQ(sloy.v_okna, (std::vector<std::pair<std::string, Okno>>{{"привет", 42}}));
        }
        if (s.istoriya_padaet) {
            EXPECT_EQ(tekst_oshibki, "История не записалась (RuntimeError: диск полон)");
            EXPECT_EQ(sloy.vstavki, std::vector<std::string>{"привет"});
        }
        if (std::string(s.vid).empty() || (s.oshibka && s.vstavok)) {
            EXPECT_EQ(istoriya, std::vector<std::string>{"привет"})
                << "a delivered text is kept in the history";
        }
    }
}

// A history that cannot be written after a good insertion: the engine counts the recording as
// delivered, cleans it up, and never inserts it again.
TEST(VstavkaYadra, IstoriyaUpalaZapisNeVstavlyaetsyaDvazhdy) {
    test::VremennayaPapka papka;
    Ochered ochered(papka.put());
    ochered.dobavit(pcm_v_wav(std::string(3200, '\1')));
    SloyProba sloy;
    Sostoyanie sost;
    ChastiVstavki c;
    c.sloy = &sloy;
    c.sost = &sost;
    c.v_istoriyu = [](const std::string&) { throw std::runtime_error("диск полон"); };
    test::TestovyeChasy chasy;
    test::ZapisannyyLog zhurnal;
    Dvizhok d(
        ochered, [](Nomer, const std::string&) { return std::string("текст"); }, funkciya_vstavki(c), 3,
        OTSTUPY, TIK, chasy, zhurnal.funkciya());
    for (int i = 0; i < 5; ++i) {
        d.shag();
        ASSERT_TRUE(d.zhdat_otpravki(10));
    }
    EXPECT_EQ(sloy.vstavki, std::vector<std::string>{"текст"});
    EXPECT_TRUE(ochered.nomera().empty());
    EXPECT_TRUE(zhurnal.est("История не записалась (RuntimeError: диск полон)"));
}

TEST(VstavkaYadra, OknoZapisiPoTekstu) {
    test::VremennayaPapka papka;
    Ochered ochered(papka.put());
    const std::string wav = pcm_v_wav(std::string(3200, '\1'));
    for (int i = 0; i < 3; ++i) ochered.dobavit(wav);
    ochered.polozhit_tekst(1, "раз", 1);
    ochered.polozhit_tekst(2, "два", 1);
    const OknaZapisey okna = {{1, 11}, {2, 22}};
    EXPECT_EQ(okno_dlya_teksta(ochered, okna, "два"), Okno{22});
    EXPECT_EQ(okno_dlya_teksta(ochered, okna, "раз"), Okno{11});
    EXPECT_EQ(okno_dlya_teksta(ochered, okna, "три"), std::nullopt);  // #3 has no text: the search ends
    EXPECT_EQ(okno_dlya_teksta(ochered, {}, "раз"), std::nullopt);
    EXPECT_EQ(okno_dlya_teksta(ochered, {{2, 22}}, "раз"), std::nullopt);  // its recording has no window
}

TEST(Sborka, SpisokNomerov) {
    EXPECT_EQ(spisok_nomerov({}), "[]");
    EXPECT_EQ(spisok_nomerov({7, 8}), "[7, 8]");
}

// The background starter: the engine once, and the login keeper only after a first login that found
// no connection (or when the login wants to ask again), however often it is called.
TEST(Fon, ZapuskaetOdinRaz) {
    struct PervyyVhod {
        std::exception_ptr pervyy;
        int storozhey;
    };
    const std::vector<PervyyVhod> vhody = {
        {std::make_exception_ptr(SvyaziNet("нет сети")), 1},
        {std::make_exception_ptr(VhodOtkaz("неверный пароль")), 0},
        {nullptr, 0},
    };
    for (const auto& s : vhody) {
        test::VremennayaPapka papka;
        auto y = std::make_shared<Yadro>();
        y->vhod =
            std::make_unique<Vhod>(papka.put(), [](const std::optional<std::string>&) { return Para{}; });
        y->ochered = std::make_unique<Ochered>(papka.put());
        y->sost = std::make_shared<Sostoyanie>();
        y->dvizhok = std::make_unique<Dvizhok>(
            *y->ochered, [](Nomer, const std::string&) { return std::string(); }, [](const std::string&) {});
        int potokov = 0;
        Fon fon(y, s.pervyy, std::make_shared<Stop>(), {}, [&](std::function<void()>) { ++potokov; });
        EXPECT_FALSE(fon.zapushchen());
        fon();
        fon();
        EXPECT_TRUE(fon.zapushchen());
        EXPECT_EQ(potokov, s.storozhey);
    }
}

// A layer that can start at login and answers as told.
class SloyAvtozapuska : public Zaglushka {
  public:
    bool mozhno_avtozapusk() const override { return true; }
    bool avtozapusk(std::optional<bool> vkl) override {
        vyzovy.push_back(vkl);
        if (oshibka) throw OshibkaOS("нет папки");
        return vkl.value_or(false);
    }
    std::vector<std::optional<bool>> vyzovy;
    bool oshibka = false;
};

TEST(Sborka, AvtozapuskPosleVhodaPoNastroyke) {
    struct Nastroyka {
        Json znachenie;  // null: the setting is absent
        bool vkl;
        const char* stroka;
    };
    for (const Nastroyka& c :
         {Nastroyka{nullptr, true, "автозапуск: включён"}, Nastroyka{true, true, "автозапуск: включён"},
          Nastroyka{false, false, "автозапуск: выключен"}}) {
        SCOPED_TRACE(c.znachenie.dump());
        Nastroyki nastr;
        if (!c.znachenie.is_null()) nastr.postavit("avtozapusk", c.znachenie);
        SloyAvtozapuska sloy;
        test::ZapisannyyLog log;
        avtozapusk_posle_vhoda(sloy, nastr, log.funkciya());
        ASSERT_EQ(sloy.vyzovy.size(), 1u);
        EXPECT_EQ(sloy.vyzovy[0], std::optional<bool>(c.vkl));
        EXPECT_EQ(log.stroki(), std::vector<std::string>{c.stroka});
    }
}

TEST(Sborka, AvtozapuskOshibkaVZhurnale) {
    Nastroyki nastr;
    SloyAvtozapuska sloy;
    sloy.oshibka = true;
    test::ZapisannyyLog log;
    avtozapusk_posle_vhoda(sloy, nastr, log.funkciya());
    EXPECT_EQ(log.stroki(), std::vector<std::string>{"автозапуск: OSError: нет папки"});

    Zaglushka bez;  // a layer without start at login: nothing to do, nothing said
    test::ZapisannyyLog tiho;
    avtozapusk_posle_vhoda(bez, nastr, tiho.funkciya());
    EXPECT_TRUE(tiho.stroki().empty());
}

}  // namespace
}  // namespace talvo
