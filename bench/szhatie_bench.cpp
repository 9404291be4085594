// Opus encoding speed in multiples of real time: the counter "x_realnogo" is seconds of audio
// encoded per second of CPU. Compare with bench/opusenc.sh on the same WAV.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include "zvuk/szhatie.h"
#include "zvuk/wav.h"

namespace {

std::string zvuk(long long otschetov) {
    std::mt19937 g(7);
    std::normal_distribution<double> shum(0, 800);
    std::string s;
    for (long long i = 0; i < otschetov; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // A voice-like sound: a gliding fundamental with harmonics, in syllables, and some noise.
        const double f = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
        double x = 0;
        for (int h = 1; h <= 6; ++h) x += 4000.0 / h * std::sin(2 * M_PI * f * h * t);
        x *= 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        x += shum(g);
        const auto v = static_cast<int16_t>(std::clamp(x, -32768.0, 32767.0));
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
}

// 30 seconds, also written to szhatie_bench.wav for the outside encoder.
const std::string& ZAPIS() {
    static const std::string wav = [] {
        std::string w = talvo::pcm_v_wav(zvuk(16000 * 30));
        std::ofstream("szhatie_bench.wav", std::ios::binary) << w;
        return w;
    }();
    return wav;
}

void Koder30s(benchmark::State& state) {
    const std::string& wav = ZAPIS();
    size_t razmer = 0;
    for (auto _ : state) {
        auto [ogg, n] = talvo::wav_v_ogg(wav);
        razmer = ogg.size();
        benchmark::DoNotOptimize(ogg);
    }
    state.counters["x_realnogo"] =
        benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["ogg_KB"] = static_cast<double>(razmer) / 1024.0;
    state.counters["wav_KB"] = static_cast<double>(wav.size()) / 1024.0;
}
BENCHMARK(Koder30s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The tail left at key release when the body was compressed while the person spoke.
void KoderKusokami(benchmark::State& state) {
    const std::string pcm = zvuk(16000 * 10);
    for (auto _ : state) {
        talvo::Koder k;
        for (size_t i = 0; i < pcm.size(); i += 3200) k.dobavit(pcm.substr(i, 3200));
        benchmark::DoNotOptimize(k.zakryt());
    }
    state.counters["x_realnogo"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(KoderKusokami)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
