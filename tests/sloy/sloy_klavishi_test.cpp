#include "sloy/sloy_klavishi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtury.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

TEST(KlavishiImena, NormalizaciyaISinonimy) {
    yazyki::PoRusski ru;
    struct Sluchay {
        const char* imya;
        int vk;
    };
    for (const Sluchay& s : std::vector<Sluchay>{{"F9", 120},
                                                 {"  f9 ", 120},
                                                 {"Right-Alt", 165},
                                                 {" right   alt ", 165},
                                                 {"AltGr", 165},
                                                 {"alt-gr", 165},
                                                 {"Alt_Gr", 165},
                                                 {"Правый Alt", 165},
                                                 {"PrtSc", 44},
                                                 {"apps", 93},
                                                 {"f24", 135},
                                                 {"F1", 112}}) {
        auto k = klavisha_po_imeni(s.imya);
        ASSERT_TRUE(k) << s.imya;
        EXPECT_EQ(k->first, s.vk) << s.imya;
    }
    EXPECT_EQ(klavisha_po_imeni("altgr")->second, yazyki::imya_klavishi("right alt", "правый Alt"));
    EXPECT_FALSE(klavisha_po_imeni("f-9"));  // "f 9" is no key
    EXPECT_FALSE(klavisha_po_imeni("f25"));
    EXPECT_EQ(normalizovat("  Right--ALT  "), "right alt");
}

TEST(KlavishiImena, PravyyAltNazvanKakNaKlaviature) {
    // Right Alt is shown by the label its keyboards give it: AltGr where it types characters, the
    // Han/Yeong key where Korean keyboards have that; the stored name stays "right alt".
    const std::filesystem::path prezhnyaya = yazyki::papka();
    yazyki::zadat_papku(std::filesystem::path(TALVO_ISHODNIK) / "src" / "yazyki");
    struct Sluchay {
        const char* kod;
        std::string imya;
    };
    for (const Sluchay& s : std::vector<Sluchay>{{"de", "AltGr"},
                                                 {"fr", "AltGr"},
                                                 {"es", "AltGr"},
                                                 {"it", "AltGr"},
                                                 {"pt", "AltGr"},
                                                 {"tr", "AltGr"},
                                                 {"ko", "한/영 (오른쪽 Alt)"},
                                                 {"en", "Right Alt"},
                                                 {"ru", "Правый Alt"}}) {
        yazyki::ustanovit(s.kod, test::sreda_iz({}), false);
        const auto k = klavisha_po_imeni("right alt");
        ASSERT_TRUE(k) << s.kod;
        EXPECT_EQ(k->first, 165) << s.kod;
        EXPECT_EQ(k->second, s.imya) << s.kod;
        EXPECT_EQ(klavisha_po_imeni("AltGr")->second, s.imya) << s.kod;
    }
    yazyki::ustanovit("ru", test::sreda_iz({}), false);
    yazyki::zadat_papku(prezhnyaya);
}

TEST(KlavishiImena, PrichinyOtkaza) {
    yazyki::PoRusski ru;
    EXPECT_EQ(prichina_zanyatosti("Escape"), yazyki::t("sl_esc"));
    EXPECT_EQ(prichina_zanyatosti("q"), yazyki::t("sl_pechataet"));
    EXPECT_EQ(prichina_zanyatosti("ж"), yazyki::t("sl_pechataet"));
    EXPECT_EQ(prichina_zanyatosti("Hyper"), yazyki::t("sl_net_klavishi", {{"imya", "Hyper"}}));
    EXPECT_EQ(prichina_zanyatosti("F10"), yazyki::t("sl_f10"));  // in the table, still refused when chosen
    EXPECT_FALSE(prichina_zanyatosti("F13"));
    EXPECT_FALSE(prichina_zanyatosti("right ctrl"));
    for (const auto& [imya, klyuch] : SLUZHEBNYE) EXPECT_FALSE(yazyki::t(klyuch).empty()) << klyuch;
}

struct Schet {
    std::vector<std::string> s;
    std::shared_ptr<KlavishaLogika> logika(const std::string& rezhim) {
        return std::make_shared<KlavishaLogika>([this] { s.push_back("nazhata"); },
                                                [this] { s.push_back("otpushchena"); }, rezhim);
    }
};

TEST(KlavishaLogika, DerzhatIPereklyuchatel) {
    Schet d;
    auto l = d.logika(DERZHAT);
    l->sobytie("up");  // held before the client started: no release
    for (auto tip : {"down", "down", "down", "up", "down", "up"}) l->sobytie(tip);
    EXPECT_EQ(d.s, (std::vector<std::string>{"nazhata", "otpushchena", "nazhata", "otpushchena"}));
    l->sobytie("down");
    EXPECT_TRUE(l->derzhu());
    l->sbrosit();
    l->sobytie("up");
    EXPECT_EQ(d.s.size(), 5u);

    Schet p;
    auto t = p.logika(PEREKLYUCHATEL);
    for (auto tip : {"down", "down", "up", "down", "up"}) t->sobytie(tip);
    EXPECT_EQ(p.s, (std::vector<std::string>{"nazhata", "nazhata"}));
    EXPECT_FALSE(t->derzhu());

    Schet drugoe;
    auto x = drugoe.logika("x11");  // any other mode holds
    x->sobytie("down");
    x->sobytie("up");
    EXPECT_EQ(drugoe.s, (std::vector<std::string>{"nazhata", "otpushchena"}));
}

TEST(KlavishaLogika, VyzovVneZamka) {
    // A callback that asks the logic again must not deadlock.
    std::shared_ptr<KlavishaLogika> l;
    bool derzhal = false;
    l = std::make_shared<KlavishaLogika>([&] { derzhal = l->derzhu(); }, [] {});
    l->sobytie("down");
    EXPECT_TRUE(derzhal);
}

struct Hook {
    Schet schet;
    std::vector<std::string>& s = schet.s;
    bool zapis = false;
    std::unique_ptr<Perehvat> p;
    Hook(int vk, const std::string& rezhim) {
        p = std::make_unique<Perehvat>(
            vk, schet.logika(rezhim), [this] { s.push_back("otmena"); }, [this] { return zapis; },
            [this] { s.push_back("maska"); });
    }
    bool operator()(bool vniz, int vk, int skan = 0, bool vnedreno = false) {
        return (*p)(vniz, vk, skan, vnedreno);
    }
};

TEST(Perehvat, F9GlotaetsyaVsegda) {
    Hook h(120, DERZHAT);
    EXPECT_FALSE(h(true, 120));
    EXPECT_FALSE(h(true, 120));
    EXPECT_FALSE(h(true, 120));
    EXPECT_FALSE(h(false, 120));
    EXPECT_EQ(h.s, (std::vector<std::string>{"nazhata", "otpushchena"}));
    EXPECT_TRUE(h(true, 120, 0, true));  // injected passes untouched
    EXPECT_TRUE(h(true, 65));
}

TEST(Perehvat, PravyyAltPereklyuchatel) {
    Hook h(165, PEREKLYUCHATEL);
    EXPECT_TRUE(h(true, 165));
    EXPECT_TRUE(h(true, 165));                   // repeat
    EXPECT_TRUE(h(true, VK_LCTRL, SKAN_ALTGR));  // AltGr's synthetic Ctrl keeps it lone
    EXPECT_TRUE(h(false, 165));
    EXPECT_EQ(h.s, (std::vector<std::string>{"maska", "nazhata"}));
    h.s.clear();
    EXPECT_TRUE(h(true, 165));
    EXPECT_TRUE(h(true, 81));
    EXPECT_TRUE(h(false, 81));
    EXPECT_TRUE(h(false, 165));
    EXPECT_TRUE(h.s.empty());
}

TEST(Perehvat, PravyyAltDerzhatSochetanieOtmenyaet) {
    Hook h(165, DERZHAT);
    h(true, 165);
    h(true, 69);
    h(false, 69);
    h(false, 165);
    EXPECT_EQ(h.s, (std::vector<std::string>{"nazhata", "otmena"}));
    EXPECT_FALSE(h.p->vnizu());
}

TEST(Perehvat, EscTolkoVokrugZapisi) {
    Hook h(120, DERZHAT);
    EXPECT_TRUE(h(true, VK_ESC));
    EXPECT_TRUE(h(false, VK_ESC));
    h.zapis = true;
    EXPECT_FALSE(h(true, VK_ESC));
    h.zapis = false;  // cancelled: repeats and the release are still swallowed
    EXPECT_FALSE(h(true, VK_ESC));
    EXPECT_FALSE(h(false, VK_ESC));
    EXPECT_TRUE(h(true, VK_ESC));
    EXPECT_EQ(h.s, (std::vector<std::string>{"otmena"}));
}

TEST(Perehvat, ZamenaZabyvaetModifikator) {
    Hook h(165, DERZHAT);
    h(true, 165);
    h.p->zamenit(120, h.schet.logika(DERZHAT));
    EXPECT_FALSE(h.p->vnizu());
    EXPECT_TRUE(h(false, 165));
    EXPECT_FALSE(h(true, 120));
    EXPECT_EQ(h.s, (std::vector<std::string>{"nazhata", "nazhata"}));
}

}  // namespace
}  // namespace talvo
