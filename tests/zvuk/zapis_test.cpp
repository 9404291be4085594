#include "zvuk/zapis.h"

#include <gtest/gtest.h>

#include <numbers>

#include <cmath>

#include "fixtury.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

std::string postoyanno(int x, size_t n) {
    return test::pcm_iz(std::vector<int>(n, x));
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
    for (size_t i = 0; i < ton32.size(); ++i)
        ton32[i] = static_cast<int>(std::lround(20000 * std::sin(2 * std::numbers::pi * i / 32.0)));
    try {
        zapis_v_wav(test::pcm_iz(ton32), KOROTKO_S, "Микрофон молчит");
        ADD_FAILURE();
    } catch (const MikrofonMolchit& e) {
        EXPECT_STREQ(e.what(), "Микрофон молчит");
    }
    std::vector<int> pochti(16000, 7);
    EXPECT_THROW(zapis_v_wav(test::pcm_iz(pochti), KOROTKO_S, "x"), MikrofonMolchit);
    pochti[32 * 100] = -8;
    EXPECT_NO_THROW(zapis_v_wav(test::pcm_iz(pochti), KOROTKO_S, "x"));
}

TEST(SloyMikrofon, PortAudioTextsToWords) {
    yazyki::ustanovit(Json("ru"));
    const std::string pref = yazyki::t("pref_mikrofon");
    const std::vector<std::pair<std::string, std::string>> sluchai = {
        {"Error querying device -1", "mic_net"},
        {"No default input device", "mic_net"},
        {"[Errno -9996] Invalid device", "mic_net"},
        {"Invalid number of channels (-9998)", "mic_net"},
        {"Device unavailable", "mic_zanyat"},
        {"error -9985", "mic_zanyat"},
        {"EXCLUSIVE mode", "mic_zanyat"},
        {"Unanticipated host error", "mic_ne_otkrylsya"},
    };
    for (const auto& [tekst, klyuch] : sluchai) {
        EXPECT_EQ(slova_mikrofona(tekst, "F9"), yazyki::t(klyuch, {{"klavisha", "F9"}})) << tekst;
        EXPECT_EQ(slova_mikrofona(tekst, ""), yazyki::t(klyuch + "_kratko")) << tekst;
        EXPECT_EQ(slova_mikrofona(tekst, "F9").rfind(pref, 0), 0u);
    }
    EXPECT_NE(slova_mikrofona("no input device", "F9").find("F9"), std::string::npos);
}

}  // namespace
}  // namespace talvo
