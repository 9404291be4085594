// How much sooner the text arrives by the live path than by batch: a 10 s spoken sample played into a
// live session at real-time pace against the stand with real speech recognition; the time from key
// release to the text, live, against one batch request of the same WAV. Prints each run and the medians.
//   ws_zamer [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "zhivoy.h"

using namespace talvo;

namespace {
double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double ms_s(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}
}  // namespace

int main(int argc, char** argv) {
    const int raz = argc > 1 ? std::atoi(argv[1]) : 5;
    test::ZapushchennyyStend stend({"--stt", "auto", "--polzovatel", "test@example.com:test:premium:6000"});
    test::VremennayaPapka papka;
    std::vector<std::int16_t> pcm = test::rech(
        "the quick brown fox jumps over the lazy dog. a small cat sat on the warm mat and looked at the "
        "rain. "
        "we will meet at the station at ten in the morning and walk to the old bridge together.",
        papka.put());
    if (pcm.empty()) {
        std::cerr << "нет flite или sox\n";
        return 1;
    }
    pcm.resize(16000 * 10, 0);  // exactly 10 s
    const std::string wav = test::wav_iz(pcm);
    test::Zhivoy z(stend, stend.token("test@example.com", "test"));
    std::vector<double> zhivye, batchi;
    for (int i = 0; i < raz; ++i) {
        z.zapisat(pcm, 100 + i);  // real time: 10 s
        const auto otpustil = std::chrono::steady_clock::now();
        SPotokom otpravit(z.potoki, z.batch(), z.log.funkciya());
        const std::string t1 = otpravit(100 + i, wav);
        const double zh = ms_s(otpustil);
        const auto b0 = std::chrono::steady_clock::now();
        const std::string t2 = z.batch_odin(wav);
        const double ba = ms_s(b0);
        zhivye.push_back(zh);
        batchi.push_back(ba);
        std::fflush(stdout);
        std::printf("прогон %d: живой %.0f мс «%s», батч %.0f мс «%s»\n", i + 1, zh, t1.c_str(), ba,
                    t2.c_str());
    }
    for (const auto& l : z.log.stroki())
        if (l.find("поток") != std::string::npos && l.find("#") == 0) std::printf("журнал: %s\n", l.c_str());
    std::printf("медиана: живой %.0f мс, батч %.0f мс, живой раньше на %.0f мс (батчей по пути: %d)\n",
                mediana(zhivye), mediana(batchi), mediana(batchi) - mediana(zhivye), z.batchey - raz);
    return 0;
}
