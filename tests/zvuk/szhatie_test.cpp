#include "zvuk/szhatie.h"

#include <gtest/gtest.h>

#include <numbers>

#include <cmath>
#include <cstring>
#include <random>

#include "fixtury.h"
#include "propusk.h"
#include "yadro/oshibki.h"
#include "zvuk/wav.h"

namespace talvo {
namespace {

// A sound the encoder has to work on: two tones and some noise.
std::string zvuk(long long otschetov, unsigned zerno = 1) {
    std::mt19937 g(zerno);
    std::normal_distribution<double> shum(0, 600);
    std::string s;
    s.reserve(static_cast<size_t>(otschetov) * 2);
    for (long long i = 0; i < otschetov; ++i) {
        const double x = 6000 * std::sin(2 * std::numbers::pi * 220 * i / 16000.0) +
                         3000 * std::sin(2 * std::numbers::pi * 1230 * i / 16000.0) + shum(g);
        const auto v = static_cast<int16_t>(std::clamp(x, -32768.0, 32767.0));
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
}

const OpusBiblioteka* opus() {
    try {
        return &biblioteka();
    } catch (const NetKodeka&) {
        return nullptr;
    }
}

#define NUZHEN_OPUS() \
    if (opus() == nullptr) TALVO_PROPUSK("libopus is not installed")

const OpusBiblioteka& net_opusa() {
    throw NetKodeka("libopus не найдена (libopus.so.0: нет такого файла)");
}

TEST(SzhatieCrc, CheckValueOfTheOggChecksum) {
    EXPECT_EQ(crc_ogg("123456789"), 0x89A1897Fu);
    EXPECT_EQ(crc_ogg(""), 0u);
}

TEST(SzhatieStranica, LacingOfPacketsAtMultiplesOf255) {
    const std::string s =
        sobrat_stranicu(0, 960, 7, 0, {std::string(255, 'a'), std::string(510, 'b'), "c", ""});
    EXPECT_EQ(static_cast<unsigned char>(s[26]), 7u);
    EXPECT_EQ(s.substr(27, 7), std::string("\xff\x00\xff\xff\x00\x01\x00", 7));
    const auto v = razobrat_ogg(s);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].granula, 960);
    EXPECT_EQ(v[0].serial, 7u);
    EXPECT_EQ(v[0].pakety, (std::vector<std::string>{std::string(255, 'a'), std::string(510, 'b'), "c", ""}));
    EXPECT_THROW(sobrat_stranicu(0, 0, 1, 0, {std::string(255 * 255, 'x')}), NetKodeka);
}

TEST(SzhatieStranica, ParserRejectsDamagedStreams) {
    const std::string a = sobrat_stranicu(2, 0, 9, 0, {"OpusHead"});
    const std::string b = sobrat_stranicu(0, 0, 9, 1, {"OpusTags"});
    auto s_bajtom = [](std::string x, size_t i, char c) {
        x[i] = c;
        return x;
    };
    // A packet continued onto the next page, built by hand.
    std::string nachalo = a + sobrat_stranicu(0, 0, 9, 1, {});
    nachalo[nachalo.size() - 1] = '\0';
    const std::vector<std::pair<std::string, std::string>> sluchai = {
        {"", "пустой поток"},
        {a.substr(0, 20), "заголовок страницы обрезан"},
        {s_bajtom(a, 0, 'o'), "нет OggS"},
        {s_bajtom(a, 4, 1), "версия 1"},
        {s_bajtom(a, 30, 'X'), "контрольная сумма"},
        {a.substr(0, a.size() - 1), "данные страницы обрезаны"},
        {a.substr(0, 27), "таблица долей обрезана"},
        {a + sobrat_stranicu(0, 0, 9, 2, {"x"}), "номер страницы 2"},
        {a + sobrat_stranicu(0, 0, 8, 1, {"x"}), "другой серийный номер"},
        {a + sobrat_stranicu(1, 0, 9, 1, {"x"}), "продолжение без начала"},
        {a + b + "OggS", "заголовок страницы обрезан"},
    };
    for (const auto& [potok, chto] : sluchai) {
        try {
            razobrat_ogg(potok);
            ADD_FAILURE() << "accepted: " << chto;
        } catch (const PlohoyOgg& e) {
            EXPECT_NE(std::string(e.what()).find(chto), std::string::npos) << e.what() << " / " << chto;
        }
    }
    EXPECT_EQ(razobrat_ogg(a + b).size(), 2u);
}

TEST(SzhatieStranica, PacketsContinuedAcrossPagesAreJoined) {
    // Page 0 ends with a 255 lacing value: the packet goes on in page 1 (flag 1).
    std::string p0 = "OggS";
    p0 += std::string("\0\0", 2) + std::string(8, '\0') + std::string("\x05\0\0\0", 4) +
          std::string(4, '\0') + std::string(4, '\0');
    p0 += '\x01';
    p0 += '\xff';
    p0 += std::string(255, 'a');
    std::string p1 = sobrat_stranicu(1, 5, 5, 1, {"bc"});
    const uint32_t crc = crc_ogg(p0);
    for (int i = 0; i < 4; ++i) p0[22 + static_cast<size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    const auto v = razobrat_ogg(p0 + p1);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(v[0].pakety.empty());
    EXPECT_EQ(v[1].pakety, std::vector<std::string>{std::string(255, 'a') + "bc"});
    EXPECT_THROW(razobrat_ogg(p0), PlohoyOgg) << "a stream that ends inside a packet";
    EXPECT_THROW(razobrat_ogg(p0 + sobrat_stranicu(0, 5, 5, 1, {"bc"})), PlohoyOgg)
        << "the continuation flag is missing";
}

TEST(SzhatieBiblioteka, MissingLibraryNamesTheLastTwoNotes) {
    try {
        zagruzit_opus({"/net/pervyy.so", "/net/vtoroy.so", "/net/tretiy.so"});
        ADD_FAILURE();
    } catch (const NetKodeka& e) {
        const std::string s = e.what();
        EXPECT_EQ(s.rfind("libopus не найдена (/net/vtoroy.so: ", 0), 0u) << s;
        EXPECT_NE(s.find("; /net/tretiy.so: "), std::string::npos) << s;
        EXPECT_EQ(s.find("pervyy"), std::string::npos) << s;
        EXPECT_EQ(s.back(), ')');
    }
    // A library that loads but has no encoder in it: the system's C library.
#if defined(_WIN32)
    const std::string chuzhaya = "msvcrt.dll";
    const std::string poslednee_imya = "opus.dll";
#else
    const std::string chuzhaya = "libc.so.6";
    const std::string poslednee_imya = "libopus.so";
#endif
    try {
        zagruzit_opus({chuzhaya});
        ADD_FAILURE();
    } catch (const NetKodeka& e) {
        EXPECT_EQ(e.what(), "libopus не найдена (" + chuzhaya + ": нет функций кодера opus)");
    }
    const auto k = kandidaty_opus();
    EXPECT_EQ(k.back(), poslednee_imya);
}

TEST(SzhatieKoder, PagesOfOneSecond) {
    NUZHEN_OPUS();
    Koder k(16000, BITRATE, *opus());
    k.dobavit(zvuk(16000));
    const int preskip = k.preskip();
    EXPECT_EQ(preskip, k.zaderzhka() * 3);
    const auto v = razobrat_ogg(k.zakryt());
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].flag, 2);
    EXPECT_EQ(v[0].granula, 0);
    ASSERT_EQ(v[0].pakety.size(), 1u);
    const std::string& golova = v[0].pakety[0];
    ASSERT_EQ(golova.size(), 19u);
    EXPECT_EQ(golova.substr(0, 8), "OpusHead");
    EXPECT_EQ(golova[8], 1);
    EXPECT_EQ(golova[9], 1);
    EXPECT_EQ(static_cast<unsigned char>(golova[10]) | (static_cast<unsigned char>(golova[11]) << 8),
              preskip);
    EXPECT_EQ(golova.substr(12, 4), std::string("\x80\x3e\0\0", 4));  // 16000
    EXPECT_EQ(golova.substr(16, 3), std::string(3, '\0'));
    EXPECT_EQ(v[1].pakety, std::vector<std::string>{std::string("OpusTags\x15\0\0\0", 12) + VENDOR +
                                                    std::string(4, '\0')});
    EXPECT_EQ(v[2].flag, 0);
    EXPECT_EQ(v[2].pakety.size(), 50u);
    EXPECT_EQ(v[2].granula, 48000);
    EXPECT_EQ(v[3].flag, 4);
    EXPECT_EQ(v[3].granula, preskip + 48000);
    EXPECT_EQ(v[3].pakety.size(), 1u) << "the padding frame";
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].nomer, i);
}

TEST(SzhatieKoder, LastPageIsNeverEmptySoItsGranuleNeverFalls) {
    NUZHEN_OPUS();
    Koder k(16000, BITRATE, *opus());
    ASSERT_LT(k.zaderzhka(), 320);
    k.dobavit(zvuk(15680));  // 49 frames; the lookahead needs one padding frame
    const int preskip = k.preskip();
    const auto v = razobrat_ogg(k.zakryt());
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2].flag, 4);
    EXPECT_EQ(v[2].pakety.size(), 50u);
    EXPECT_EQ(v[2].granula, preskip + 47040);
    EXPECT_EQ(static_cast<double>(v[2].granula - preskip) / 48000, 0.98);
    // 100 full frames and no lookahead left over: two pages of 50, granules rising.
    Koder d(16000, BITRATE, *opus());
    d.dobavit(zvuk(32000 - d.zaderzhka()));
    const auto w = razobrat_ogg(d.zakryt());
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[2].granula, 48000);
    EXPECT_EQ(w[3].pakety.size(), 50u);
    EXPECT_EQ(w[3].granula, d.preskip() + (32000 - d.zaderzhka()) * 3);
    EXPECT_GE(w[3].granula, w[2].granula);
}

TEST(SzhatieKoder, LastGranuleIsExactForEveryLength) {
    NUZHEN_OPUS();
    for (long long n : {1LL, 319LL, 320LL, 15680LL, 16000LL, 16001LL, 9'600'000LL}) {
        Koder k(16000, BITRATE, *opus());
        // Fed in uneven chunks, as the audio thread does.
        const std::string pcm = n > 100000 ? std::string(static_cast<size_t>(n) * 2, '\0') : zvuk(n);
        for (size_t i = 0; i < pcm.size(); i += 3202) k.dobavit(pcm.substr(i, 3202));
        const int preskip = k.preskip();
        const auto v = razobrat_ogg(k.zakryt());
        EXPECT_EQ(v.back().flag, 4);
        EXPECT_EQ(v.back().granula - preskip, n * 3) << n;
        EXPECT_EQ(static_cast<double>(v.back().granula - preskip) / 48000.0, static_cast<double>(n) / 16000.0)
            << n;
        long long paketov = 0;
        for (const auto& s : v) paketov += static_cast<long long>(s.pakety.size());
        EXPECT_EQ(paketov - 2, (n + k.zaderzhka() + 319) / 320) << "frames: the samples and the lookahead";
    }
}

TEST(SzhatieKoder, OtherRatesAndBadInput) {
    NUZHEN_OPUS();
    try {
        Koder k(22050, BITRATE, *opus());
        ADD_FAILURE();
    } catch (const NetKodeka& e) {
        EXPECT_STREQ(e.what(), "частота 22050 Гц — Opus её не берёт");
    }
    Koder k8(8000, BITRATE, *opus());
    k8.dobavit(std::string(8000 * 2, '\0'));
    const int preskip = k8.preskip();
    EXPECT_EQ(preskip, k8.zaderzhka() * 6);
    EXPECT_EQ(razobrat_ogg(k8.zakryt()).back().granula, preskip + 48000);
    k8.osvobodit();  // safe a second time
}

TEST(SzhatieWav, OnlyMono16BitIsCompressed) {
    NUZHEN_OPUS();
    std::string stereo = pcm_v_wav(std::string(3200, '\0'));
    stereo[22] = 2;
    std::string bit8 = pcm_v_wav(std::string(3200, '\0'));
    bit8[34] = 8;
    const std::vector<std::pair<std::string, std::string>> sluchai = {
        {stereo, "WAV 2 кан. 16 бит — жмём только моно 16 бит"},
        {bit8, "WAV 1 кан. 8 бит — жмём только моно 16 бит"},
        {"RIFF", "не WAV: нет заголовка RIFF/WAVE"},
        {pcm_v_wav(std::string(3200, '\0'), 22050), "частота 22050 Гц — Opus её не берёт"},
    };
    for (const auto& [wav, tekst] : sluchai) {
        try {
            wav_v_ogg(wav);
            ADD_FAILURE() << tekst;
        } catch (const NetKodeka& e) {
            EXPECT_EQ(e.what(), tekst);
        }
    }
    const auto [ogg, n] = wav_v_ogg(pcm_v_wav(zvuk(16000 * 10)));
    EXPECT_EQ(n, 160000);
    EXPECT_LT(ogg.size(), 320000u / 8) << "about a tenth of the WAV";
    EXPECT_EQ(otschetov(pcm_v_wav(zvuk(5))), 5);
    EXPECT_FALSE(otschetov("xx"));
}

TEST(SzhatieTelo, ReadyBodyOnlyWhenItsSamplesMatch) {
    NUZHEN_OPUS();
    test::TestovyeChasy chasy;
    const std::string wav = pcm_v_wav(zvuk(16000 * 2));  // 62.5 KB
    const Telo t = telo(wav, std::make_pair(std::string(3000, 'o'), 32000LL), biblioteka, chasy);
    EXPECT_EQ(t.telo, std::string(3000, 'o'));
    EXPECT_EQ(t.tip, "audio/ogg");
    EXPECT_EQ(t.zhurnal, "тело ogg 2.9 КБ (wav 63 КБ, сжато по ходу записи)");
    const Telo z = telo(wav, std::make_pair(std::string(3000, 'o'), 31999LL), biblioteka, chasy);
    EXPECT_EQ(z.tip, "audio/ogg");
    EXPECT_NE(z.telo, std::string(3000, 'o'));
    EXPECT_NE(z.zhurnal.find("сжатие после стопа 0 мс)"), std::string::npos) << z.zhurnal;
    EXPECT_EQ(razobrat_ogg(z.telo).back().granula % 3, (razobrat_ogg(z.telo).back().granula - 32000 * 3) % 3);
    const Telo bez = telo(wav, std::nullopt, biblioteka, chasy);
    EXPECT_EQ(bez.tip, "audio/ogg");
}

TEST(SzhatieTelo, WithoutTheLibraryOrForAnotherFormTheWavGoes) {
    const std::string wav = pcm_v_wav(std::string(32000, '\0'));
    const Telo t = telo(wav, std::nullopt, net_opusa);
    EXPECT_EQ(t.telo, wav);
    EXPECT_EQ(t.tip, "audio/wav");
    EXPECT_EQ(t.zhurnal,
              "тело wav 31 КБ (ogg нет: NetKodeka: libopus не найдена (libopus.so.0: нет такого файла))");
    const Telo s = telo(pcm_v_wav(std::string(32000, '\0'), 22050), std::nullopt, net_opusa);
    EXPECT_EQ(s.tip, "audio/wav");
}

TEST(SzhatieSzhimatel, EncodesInTheBackgroundAndCancels) {
    NUZHEN_OPUS();
    Szhimatel s(16000);
    const std::string pcm = zvuk(16000);
    for (size_t i = 0; i < pcm.size(); i += 640) s.kusok(pcm.substr(i, 640));
    s.konec();
    const Gotovoe r = s.zhdat(30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, 16000);
    EXPECT_EQ(razobrat_ogg(r->first).back().granula - (razobrat_ogg(r->first).front().pakety[0][10] & 0xFF) -
                  ((razobrat_ogg(r->first).front().pakety[0][11] & 0xFF) << 8),
              48000);
    Szhimatel o(16000);
    o.kusok(pcm);
    o.otmena();
    EXPECT_FALSE(o.zhdat(30));
    EXPECT_EQ(o.oshibka(), "");
    Szhimatel plohoy(22050);
    plohoy.konec();
    EXPECT_FALSE(plohoy.zhdat(30));
    EXPECT_EQ(plohoy.oshibka(), "NetKodeka: частота 22050 Гц — Opus её не берёт");
}

TEST(SzhatieZapisi, BoundResultsAreTakenOnceAndOnlyTheNewestKept) {
    NUZHEN_OPUS();
    test::ZapisannyyLog log;
    Zapisi z(16000, log.funkciya());
    Nomer sleduyushchiy = 0;
    const std::string pcm = zvuk(3200);
    for (int i = 0; i < 9; ++i) {
        z.nachat();
        z.kusok(pcm);
        const Nomer dano = z.privyazat([&] { return ++sleduyushchiy; });
        EXPECT_EQ(dano, sleduyushchiy);
    }
    EXPECT_FALSE(z.vzyat(1)) << "the ninth binding dropped the first";
    const Gotovoe dva = z.vzyat(2);
    ASSERT_TRUE(dva);
    EXPECT_EQ(dva->second, 3200);
    EXPECT_FALSE(z.vzyat(2)) << "a second take finds nothing";
    EXPECT_TRUE(z.vzyat(9));
    EXPECT_TRUE(log.stroki().empty());
}

TEST(SzhatieZapisi, CancelAndFailedAppendLeaveNothingBound) {
    NUZHEN_OPUS();
    Zapisi z(16000);
    z.nachat();
    z.kusok(zvuk(1600));
    z.otmena();
    EXPECT_EQ(z.privyazat([] { return Nomer{4}; }), 4);
    EXPECT_FALSE(z.vzyat(4)) << "nothing was current";
    z.nachat();
    EXPECT_THROW(z.privyazat([]() -> Nomer { throw std::runtime_error("диск полон"); }), std::runtime_error);
    z.kusok(zvuk(10));  // nothing current: dropped
    EXPECT_EQ(z.privyazat([] { return Nomer{5}; }), 5);
    EXPECT_FALSE(z.vzyat(5));
}

TEST(SzhatieZapisi, FailedEncodingIsJournaledWhenTaken) {
    NUZHEN_OPUS();
    test::ZapisannyyLog log;
    Zapisi z(22050, log.funkciya());
    z.nachat();
    z.privyazat([] { return Nomer{3}; });
    EXPECT_FALSE(z.vzyat(3));
    EXPECT_EQ(log.stroki(),
              std::vector<std::string>{
                  "#3 сжатие по ходу записи не вышло (NetKodeka: частота 22050 Гц — Opus её не берёт)"});
}

TEST(SzhatieZapisi, UnfinishedEncodingIsNotWaitedForLong) {
    NUZHEN_OPUS();
    test::ZapisannyyLog log;
    Zapisi z(16000, log.funkciya(), biblioteka, 0.0);
    z.nachat();
    z.kusok(std::string(16000 * 2 * 60, '\0'));
    z.privyazat([] { return Nomer{8}; });
    EXPECT_FALSE(z.vzyat(8));
    EXPECT_TRUE(log.est("#8 сжатие по ходу записи не вышло (не дожалось за 0 с)"));
}

TEST(SzhatieZapisi, NoLibraryIsSaidOnceAndRecordingsGoAsWav) {
    test::ZapisannyyLog log;
    Zapisi z(16000, log.funkciya(), net_opusa);
    z.nachat();
    z.kusok("ab");
    EXPECT_EQ(z.privyazat([] { return Nomer{1}; }), 1);
    z.nachat();
    EXPECT_FALSE(z.vzyat(1));
    EXPECT_EQ(log.stroki(),
              std::vector<std::string>{
                  "сжатие: libopus не найдена (libopus.so.0: нет такого файла) — записи уйдут WAV"});
}

}  // namespace
}  // namespace talvo
