#include "zvuk/wav.h"

#include <gtest/gtest.h>

#include <numbers>

#include <cmath>

#include "fixtury.h"

namespace talvo {
namespace {

int otschet(const std::string& wav, size_t i) {
    return static_cast<int16_t>(static_cast<unsigned char>(wav[44 + 2 * i]) |
                                (static_cast<unsigned char>(wav[45 + 2 * i]) << 8));
}

TEST(SloyWav, CanonicalHeaderReadsBack) {
    const std::string pcm = test::pcm_iz({1, -1, 32767, -32768});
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
    std::string w = pcm_v_wav(test::pcm_iz({5, 6}));
    // Insert an odd-sized LIST chunk (with its pad byte) before "data".
    w.insert(36, std::string("LIST\x03\x00\x00\x00"
                             "abc\x00",
                             12));
    EXPECT_EQ(prochitat_wav(w).otschetov(), 2);
}

TEST(SloyWav, BadFilesGiveAReason) {
    const std::string dobryy = pcm_v_wav(test::pcm_iz({1, 2, 3}));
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
    EXPECT_EQ(
        otschet(ZVUK_STOP(), 200),
        static_cast<int>(std::trunc(32767 * 0.22 * std::sin(2 * std::numbers::pi * 880 * 200 / 22050.0))));
    int maks = 0;
    for (size_t i = 0; i < 2204; ++i) maks = std::max(maks, std::abs(otschet(ZVUK_STOP(), i)));
    EXPECT_LE(maks, static_cast<int>(32767 * 0.22));
}

}  // namespace
}  // namespace talvo
