// Writes the Ogg/Opus body of a generated recording of N samples, for the outside Opus tools.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "zvuk/szhatie.h"
#include "zvuk/wav.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "pisat_ogg N FILE\n";
        return 2;
    }
    const long long n = std::stoll(argv[1]);
    std::string pcm;
    pcm.reserve(static_cast<size_t>(n) * 2);
    for (long long i = 0; i < n; ++i) {
        const auto v =
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000.0));
        pcm += static_cast<char>(v & 0xFF);
        pcm += static_cast<char>((v >> 8) & 0xFF);
    }
    try {
        const auto [ogg, otschetov] = talvo::wav_v_ogg(talvo::pcm_v_wav(pcm));
        std::ofstream(argv[2], std::ios::binary) << ogg;
        std::cout << otschetov << "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
