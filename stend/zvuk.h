// The audio a request brings: a WAV (PCM16) or an Ogg/Opus body, turned into 16 kHz mono PCM16
// for recognition, with the duration that is billed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stend {

constexpr int RATE = 16000;

struct Zvuk {
    std::vector<int16_t> pcm;  // 16 kHz mono
    double dlit_s = 0.0;       // billed duration: WAV samples, or Ogg's last granule minus pre-skip
};

// Throws std::invalid_argument with a short technical text when the body is not usable audio.
Zvuk iz_wav(const std::string& telo);
Zvuk iz_ogg(const std::string& telo);

// PCM16 little-endian bytes (a live stream's chunks) to samples; an odd last byte is dropped.
std::vector<int16_t> iz_bajtov(const std::string& bajty);

// Speech or at least something louder than a quiet room: some 20 ms window above the threshold.
bool ne_tishina(const std::vector<int16_t>& pcm);

// A 44-byte-header WAV of 16 kHz mono PCM16 (tests and tools use it).
std::string v_wav(const std::vector<int16_t>& pcm);

}  // namespace stend
