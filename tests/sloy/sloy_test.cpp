#include "sloy/sloy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

#include "fixtury.h"
#include "os/imya_potoka.h"
#include "yadro/json_formy.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

std::string pcm_iz(const std::vector<int>& otschety) {
    std::string s;
    for (int x : otschety) {
        s += static_cast<char>(x & 0xFF);
        s += static_cast<char>((x >> 8) & 0xFF);
    }
    return s;
}

std::string postoyanno(int x, size_t n) { return pcm_iz(std::vector<int>(n, x)); }

int otschet(const std::string& wav, size_t i) {
    return static_cast<int16_t>(static_cast<unsigned char>(wav[44 + 2 * i]) |
                                (static_cast<unsigned char>(wav[45 + 2 * i]) << 8));
}

TEST(SloyWav, CanonicalHeaderReadsBack) {
    const std::string pcm = pcm_iz({1, -1, 32767, -32768});
    const std::string w = pcm_v_wav(pcm);
    ASSERT_EQ(w.size(), 44u + 8);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(w.substr(44), pcm);
    const Wav r = prochitat_wav(w);
    EXPECT_EQ(r.kanaly, 1);
    EXPECT_EQ(r.rate, 16000);
    EXPECT_EQ(r.bity, 16);
    EXPECT_EQ(r.dannye, pcm);
    EXPECT_EQ(r.otschetov(), 4);
    EXPECT_EQ(prochitat_wav(pcm_v_wav("", 22050)).rate, 22050);
}

TEST(SloyWav, ReaderSkipsOtherChunksAndPadding) {
    std::string w = pcm_v_wav(pcm_iz({5, 6}));
    // Insert an odd-sized LIST chunk (with its pad byte) before "data".
    w.insert(36, std::string("LIST\x03\x00\x00\x00" "abc\x00", 12));
    EXPECT_EQ(prochitat_wav(w).otschetov(), 2);
}

TEST(SloyWav, BadFilesGiveAReason) {
    const std::string dobryy = pcm_v_wav(pcm_iz({1, 2, 3}));
    auto s_bajtom = [&](size_t i, char c) {
        std::string w = dobryy;
        w[i] = c;
        return w;
    };
    const std::vector<std::pair<std::string, std::string>> sluchai = {
        {"", "RIFF"},
        {"RIFF\0\0\0\0WAVX", "RIFF"},
        {dobryy.substr(0, 20), "обрезан"},
        {dobryy.substr(0, 44 + 3), "'data' обрезан"},
        {s_bajtom(20, 3), "не PCM"},
        {s_bajtom(22, 0), "0 каналов"},
        {s_bajtom(34, 12), "12 бит"},
        {dobryy.substr(0, 36), "нет куска 'data'"},
        {dobryy.substr(0, 12) + dobryy.substr(36), "раньше 'fmt '"},
    };
    for (const auto& [w, chto] : sluchai) {
        try {
            prochitat_wav(w);
            ADD_FAILURE() << "accepted: " << chto;
        } catch (const PlohoyWav& e) {
            EXPECT_NE(std::string(e.what()).find(chto), std::string::npos) << e.what();
        }
    }
}

TEST(SloyUroven, BlocksSpanChunksAndBarsKeepTheirLength) {
    Uroven u;
    EXPECT_EQ(u.seychas().first, std::vector<double>(POLOS, 0.0));
    EXPECT_FALSE(u.dobavit(postoyanno(3276, 1599)));  // -20 dBFS
    EXPECT_EQ(u.seychas().first.back(), 0.0) << "no bar before the block is full";
    EXPECT_TRUE(u.dobavit(postoyanno(3276, 1) + "\x01"));  // an odd trailing byte is ignored
    const auto [polosy, slyshno] = u.seychas();
    EXPECT_EQ(polosy.size(), static_cast<size_t>(POLOS));
    EXPECT_NEAR(polosy.back(), 1.0, 1e-3);
    EXPECT_EQ(polosy.front(), 0.0);
    EXPECT_TRUE(slyshno);
}

TEST(SloyUroven, ThresholdIsHeardOnceAfterReset) {
    Uroven u;
    EXPECT_FALSE(u.dobavit(postoyanno(39, KUSOK)));
    EXPECT_FALSE(u.seychas().second);
    EXPECT_TRUE(u.dobavit(postoyanno(40, KUSOK))) << "rms exactly 40 is heard";
    EXPECT_FALSE(u.dobavit(postoyanno(40, KUSOK))) << "only the first time";
    u.sbros();
    EXPECT_FALSE(u.seychas().second);
    EXPECT_TRUE(u.dobavit(postoyanno(-40, KUSOK)));
}

TEST(SloyUroven, ZerosGiveZeroBarsAndAWiderMeterKeepsItsWidth) {
    Uroven u;
    u.zadat_polosy(20);
    u.dobavit(postoyanno(0, KUSOK * 3));
    EXPECT_EQ(u.seychas().first, std::vector<double>(20, 0.0));
    u.dobavit(postoyanno(100, KUSOK));  // -50.3 dBFS
    EXPECT_NEAR(u.seychas().first.back(), (20 * std::log10(100.0 / 32768) + 55) / 35, 1e-9);
}

TEST(SloyZapis, TooShortAndSilenceRules) {
    try {
        zapis_v_wav(postoyanno(1000, 4799), KOROTKO_S, "тишина");
        ADD_FAILURE();
    } catch (const ZapisKorotkaya& e) {
        EXPECT_STREQ(e.what(), "запись 0.30 с — короче 0.3 с, не шлём");
    }
    EXPECT_EQ(zapis_v_wav(postoyanno(1000, 4800), KOROTKO_S, "").size(), 44u + 9600);
    // A loud tone with a period of 32 samples whose every 32nd sample is 0 counts as silence.
    std::vector<int> ton32(16000);
    for (size_t i = 0; i < ton32.size(); ++i) ton32[i] = static_cast<int>(std::lround(20000 * std::sin(2 * M_PI * i / 32.0)));
    try {
        zapis_v_wav(pcm_iz(ton32), KOROTKO_S, "Микрофон молчит");
        ADD_FAILURE();
    } catch (const MikrofonMolchit& e) {
        EXPECT_STREQ(e.what(), "Микрофон молчит");
    }
    std::vector<int> pochti(16000, 7);
    EXPECT_THROW(zapis_v_wav(pcm_iz(pochti), KOROTKO_S, "x"), MikrofonMolchit);
    pochti[32 * 100] = -8;
    EXPECT_NO_THROW(zapis_v_wav(pcm_iz(pochti), KOROTKO_S, "x"));
}

TEST(SloyTon, ClicksHaveTheirLengthAndStartAndEndSilent) {
    const Wav s = prochitat_wav(ZVUK_START());
    const Wav p = prochitat_wav(ZVUK_STOP());
    EXPECT_EQ(s.rate, 22050);
    EXPECT_EQ(s.otschetov(), 1322);
    EXPECT_EQ(p.otschetov(), 2204);
    for (size_t nachalo : {0, 661}) {
        EXPECT_EQ(otschet(ZVUK_START(), nachalo), 0);
        EXPECT_EQ(otschet(ZVUK_START(), nachalo + 660), 0);
    }
    EXPECT_EQ(otschet(ZVUK_STOP(), 1101), 0);
    EXPECT_EQ(otschet(ZVUK_STOP(), 1102), 0);
    // Sample 200 of the first stop tone: full gain, truncated toward zero.
    EXPECT_EQ(otschet(ZVUK_STOP(), 200), static_cast<int>(std::trunc(32767 * 0.22 * std::sin(2 * M_PI * 880 * 200 / 22050.0))));
    int maks = 0;
    for (size_t i = 0; i < 2204; ++i) maks = std::max(maks, std::abs(otschet(ZVUK_STOP(), i)));
    EXPECT_LE(maks, static_cast<int>(32767 * 0.22));
}

TEST(SloyMikrofon, PortAudioTextsToWords) {
    yazyki::ustanovit(Json("ru"));
    const std::string pref = yazyki::t("pref_mikrofon");
    const std::vector<std::pair<std::string, std::string>> sluchai = {
        {"Error querying device -1", "mic_net"},   {"No default input device", "mic_net"},
        {"[Errno -9996] Invalid device", "mic_net"}, {"Invalid number of channels (-9998)", "mic_net"},
        {"Device unavailable", "mic_zanyat"},        {"error -9985", "mic_zanyat"},
        {"EXCLUSIVE mode", "mic_zanyat"},            {"Unanticipated host error", "mic_ne_otkrylsya"},
    };
    for (const auto& [tekst, klyuch] : sluchai) {
        EXPECT_EQ(slova_mikrofona(tekst, "F9"), yazyki::t(klyuch, {{"klavisha", "F9"}})) << tekst;
        EXPECT_EQ(slova_mikrofona(tekst, ""), yazyki::t(klyuch + "_kratko")) << tekst;
        EXPECT_EQ(slova_mikrofona(tekst, "F9").rfind(pref, 0), 0u);
    }
    EXPECT_NE(slova_mikrofona("no input device", "F9").find("F9"), std::string::npos);
}

TEST(SloyPorYadku, RunsInOrderOnItsThreadAndSurvivesAFailure) {
    test::ZapisannyyLog oshibki;
    std::vector<std::string> sdelano;
    std::promise<void> gotovo;
    {
        Postavit postavit = potok_po_poryadku("klavisha", oshibki.funkciya());
        for (int i = 0; i < 50; ++i) postavit([&, i] { sdelano.push_back(std::to_string(i)); });
        postavit([] { throw std::runtime_error("ключ сломался"); });
        postavit([&] { sdelano.push_back(imya_potoka()); });
        postavit([&] { gotovo.set_value(); });
    }
    ASSERT_EQ(gotovo.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(sdelano.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sdelano[static_cast<size_t>(i)], std::to_string(i));
    EXPECT_EQ(sdelano.back(), "klavisha");
    EXPECT_EQ(oshibki.stroki(), (std::vector<std::string>{"klavisha: RuntimeError: ключ сломался"}));
}

TEST(SloyZaglushka, FailFileGetsOneJsonLinePerInsertion) {
    test::VremennayaPapka papka;
    test::TestovyeChasy chasy(1700000000.5);
    Zaglushka z(papka / "out.jsonl", chasy);
    Sloy& s = z;
    s.vstavit("привет, мир");
    chasy.sdvinut(1);
    s.vstavit("две\nстроки \"в\" одной");
    EXPECT_EQ(test::prochitat(papka / "out.jsonl"),
              "{\"t\": 1700000000.5, \"text\": \"привет, мир\"}\n"
              "{\"t\": 1700000001.5, \"text\": \"две\\nстроки \\\"в\\\" одной\"}\n");
    EXPECT_EQ(z.vstavki(), (std::vector<std::string>{"привет, мир", "две\nстроки \"в\" одной"}));
    try {
        s.zapis_start();
        ADD_FAILURE();
    } catch (const NeRealizovano& e) {
        EXPECT_STREQ(e.what(), "заглушка: микрофона нет, запись — файлом (--wav)");
    }
    EXPECT_THROW(s.zapis_stop(), NeRealizovano);
    EXPECT_EQ(umeet<VstavitV>(s), nullptr) << "the stub offers no optional ability";
    EXPECT_EQ(umeet<PriKuske>(s), nullptr);
}

TEST(SloyZaglushka, WithoutAPathOnlyTheListAndAnUnwritableFileFails) {
    Zaglushka bez;
    bez.vstavit("a");
    EXPECT_EQ(bez.vstavki(), std::vector<std::string>{"a"});
    test::VremennayaPapka papka;
    Zaglushka plohaya(papka / "net" / "out.jsonl");
    EXPECT_THROW(plohaya.vstavit("b"), fs::filesystem_error);
    EXPECT_TRUE(plohaya.vstavki().empty()) << "what was not delivered is not listed";
}

TEST(SloyZaglushka, ParallelInsertionsNeverInterleave) {
    test::VremennayaPapka papka;
    Zaglushka z(papka / "out.jsonl");
    std::vector<std::thread> t;
    for (int k = 0; k < 4; ++k)
        t.emplace_back([&] {
            for (int i = 0; i < 50; ++i) z.vstavit(std::string(100, 'x'));
        });
    for (auto& x : t) x.join();
    const std::string vse = test::prochitat(papka / "out.jsonl");
    size_t strok = 0;
    for (size_t p = 0; (p = vse.find('\n', p)) != std::string::npos; ++p) ++strok;
    EXPECT_EQ(strok, 200u);
    for (size_t p = 0, q; (q = vse.find('\n', p)) != std::string::npos; p = q + 1)
        EXPECT_NO_THROW(json_razobrat(vse.substr(p, q - p)));
}

struct Probnyy : Sloy, VstavitV, PriKuske {
    std::string gde;
    void klavisha(std::function<void()>, std::function<void()>) override {}
    void zapis_start() override {}
    std::string zapis_stop() override { return ""; }
    void vstavit(const std::string& t) override { gde = "front:" + t; }
    void vstavit_v(const std::string& t, Okno o) override { gde = std::to_string(o) + ":" + t; }
    void zadat_pri_kuske(ObratnyyBayty) override {}
};

TEST(SloyUmeniya, AbilitiesAreFoundByAskingTheObject) {
    Probnyy p;
    Sloy& s = p;
    ASSERT_NE(umeet<VstavitV>(s), nullptr);
    umeet<VstavitV>(s)->vstavit_v("a", 42);
    EXPECT_EQ(p.gde, "42:a");
    EXPECT_EQ(umeet<VstavlyatNekuda>(s), nullptr);
}

TEST(SloyVybor, LayerChoiceByPlatformCommandAndSettings) {
    Nastroyki pusto;
    const fs::path home = "/tmp/h";
    auto v = vybrat_sloy(pusto, "linux", fs::path("out.jsonl"), true, home);
    EXPECT_EQ(v.vid, VyborSloya::Vid::Zaglushka) << "a Linux app with --fail gets the stub";
    EXPECT_EQ(vybrat_sloy(pusto, "linux", std::nullopt, false, home).vid, VyborSloya::Vid::Zaglushka);
    EXPECT_EQ(vybrat_sloy(pusto, "macos", std::nullopt, true, home).vid, VyborSloya::Vid::Zaglushka);
    v = vybrat_sloy(pusto, "linux", std::nullopt, true, home);
    EXPECT_EQ(v.vid, VyborSloya::Vid::Linux);
    EXPECT_EQ(v.hotkey, "f9");
    EXPECT_EQ(v.vstavka, "bufer");
    v = vybrat_sloy(pusto, "windows", fs::path("out.jsonl"), false, home);
    EXPECT_EQ(v.vid, VyborSloya::Vid::Windows) << "a Windows run still builds the Windows layer";
    EXPECT_EQ(v.hotkey, "right alt");
    EXPECT_FALSE(v.rezhim);
    EXPECT_FALSE(v.mikrofon);
    EXPECT_TRUE(v.zvuki);
    Nastroyki n(Json{{"hotkey", ""}, {"vstavka", "posimvolno"}, {"rezhim_klavishi", "derzhat"}, {"mikrofon", "USB"},
                     {"zvuki", false}});
    v = vybrat_sloy(n, "windows", std::nullopt, true, home);
    EXPECT_EQ(v.hotkey, "right alt");
    EXPECT_EQ(v.vstavka, "posimvolno");
    EXPECT_EQ(v.rezhim, "derzhat");
    EXPECT_EQ(v.mikrofon, "USB");
    EXPECT_FALSE(v.zvuki);
    EXPECT_TRUE(vybrat_sloy(Nastroyki(Json{{"zvuki", "false"}}), "windows", std::nullopt, true, home).zvuki)
        << "only a literal false switches the clicks off";
}

TEST(SloyVybor, BuildsThroughTheGivenConstructorsOrTheStub) {
    Nastroyki pusto;
    auto s = sloy_iz_nastroek(pusto, "linux", std::nullopt, false, "/tmp");
    EXPECT_NE(dynamic_cast<Zaglushka*>(s.get()), nullptr);
    EXPECT_THROW(sloy_iz_nastroek(pusto, "linux", std::nullopt, true, "/tmp"), NeRealizovano);
    StroiteliSloya st;
    std::string kluch;
    st.dlya_linux = [&](const VyborSloya& v) -> std::unique_ptr<Sloy> {
        kluch = v.hotkey;
        return std::make_unique<Probnyy>();
    };
    auto l = sloy_iz_nastroek(pusto, "linux", std::nullopt, true, "/tmp", st);
    EXPECT_NE(dynamic_cast<Probnyy*>(l.get()), nullptr);
    EXPECT_EQ(kluch, "f9");
    EXPECT_NE(dynamic_cast<Zaglushka*>(sloy_dlya_os(std::nullopt).get()), nullptr);
}

}  // namespace
}  // namespace talvo
