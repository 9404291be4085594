// The microphone as the audio library offers it, without any platform: input streams that deliver
// 16 kHz mono PCM16 blocks, and the names of the input devices a person may choose from. The library
// itself (PortAudio) is loaded while the program runs; tests pass their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvo {

// When a delivered block of sound was captured, by the audio library's own stream clock (seconds):
// its first sample's capture time and the stream's time now; 0 where the library does not tell.
struct VremyaBloka {
    double zahvat = 0;
    double seychas = 0;
};

// One open input stream of the microphone.
struct PotokZvuka {
    virtual ~PotokZvuka() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void zakryt() = 0;
    // The input latency in seconds; raises when it cannot be read.
    virtual double zaderzhka() = 0;
};

// One device of the audio library: its name, the index of its host API (the system's sound
// interface it belongs to) and how many input channels it has.
struct UstroystvoZvuka {
    std::string imya;
    int hostapi = 0;
    int vhodov = 0;
};

// Every device in the library's order, and the index of the default input device (below 0: none).
struct UstroystvaZvuka {
    std::vector<UstroystvoZvuka> vse;
    int vhod_po_umolchaniyu = -1;
};

// The audio library: opens 16 kHz mono signed 16-bit input streams.
struct Mikrofony {
    // A delivered block: little-endian PCM16 bytes and its capture timing, when the library has one.
    using Blok = std::function<void(const std::string& pcm, const std::optional<VremyaBloka>& vremya)>;
    virtual ~Mikrofony() = default;
    // The named input device, or the system's default; raises with the library's words.
    virtual std::unique_ptr<PotokZvuka> otkryt(const std::optional<std::string>& ustroystvo, Blok blok) = 0;
    // The devices as the library lists them; raises with the library's words. A library that lists
    // nothing has no devices.
    virtual UstroystvaZvuka ustroystva() { return {}; }
};

// The microphones a person may choose from: the devices with at least one input channel of one host
// API (the default input device's, else the first), in the library's order, each name once (the first
// kept), so that one microphone is not offered once per host API.
std::vector<std::string> imena_mikrofonov(const UstroystvaZvuka& u);

// The names of the microphones of a loaded library.
inline std::vector<std::string> imena_mikrofonov(Mikrofony& m) {
    return imena_mikrofonov(m.ustroystva());
}

}  // namespace talvo
