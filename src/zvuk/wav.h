// The WAV form of every recording: PCM16 little-endian mono in the canonical 44-byte file, the
// reader of any PCM RIFF/WAVE file, and the short clicks played at the start and end of a recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvo {

inline constexpr int RATE = 16000;  // samples per second of every recording

// PCM16 little-endian mono to the canonical 44-byte WAV.
std::string pcm_v_wav(const std::string& pcm, int rate = RATE);

// A WAV file read back: its form and its sample bytes.
struct Wav {
    int kanaly = 0;
    int rate = 0;
    int bity = 0;
    std::string dannye;           // the "data" chunk
    long long otschetov() const;  // samples per channel
};
// Reads a RIFF/WAVE PCM file; a malformed one raises PlohoyWav with a readable reason.
struct PlohoyWav : std::runtime_error {
    using std::runtime_error::runtime_error;
};
Wav prochitat_wav(const std::string& bayty);

// The 16-bit sample that begins at byte i of little-endian PCM.
int16_t otschet_pcm(const std::string& pcm, size_t i);

// A short click of the given tones, one after another, each fading in and out.
std::string ton(const std::vector<double>& chastoty, double dlit_s = 0.05, double gromk = 0.22,
                int rate = 22050);
const std::string& ZVUK_START();  // rising 660 → 880 Hz
const std::string& ZVUK_STOP();   // falling 880 → 660 Hz

}  // namespace talvo
