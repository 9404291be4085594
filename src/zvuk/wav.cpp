#include "zvuk/wav.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvo {

namespace {
void polozhit16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void polozhit32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t vzyat32(const std::string& s, size_t i) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    return v;
}
uint16_t vzyat16(const std::string& s, size_t i) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[i]) |
                                 (static_cast<unsigned char>(s[i + 1]) << 8));
}
}  // namespace

int16_t otschet_pcm(const std::string& pcm, size_t i) {
    return static_cast<int16_t>(vzyat16(pcm, i));
}

std::string pcm_v_wav(const std::string& pcm, int rate) {
    std::string w;
    w.reserve(44 + pcm.size());
    const auto dlina = static_cast<uint32_t>(pcm.size());
    w += "RIFF";
    polozhit32(w, 36 + dlina);
    w += "WAVEfmt ";
    polozhit32(w, 16);
    polozhit16(w, 1);  // PCM
    polozhit16(w, 1);  // mono
    polozhit32(w, static_cast<uint32_t>(rate));
    polozhit32(w, static_cast<uint32_t>(rate) * 2);
    polozhit16(w, 2);
    polozhit16(w, 16);
    w += "data";
    polozhit32(w, dlina);
    w += pcm;
    return w;
}

long long Wav::otschetov() const {
    const int kadr = kanaly * ((bity + 7) / 8);
    return kadr > 0 ? static_cast<long long>(dannye.size()) / kadr : 0;
}

Wav prochitat_wav(const std::string& b) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        throw PlohoyWav("нет заголовка RIFF/WAVE");
    Wav w;
    bool est_fmt = false;
    size_t i = 12;
    while (i + 8 <= b.size()) {
        const std::string id = b.substr(i, 4);
        const uint32_t razmer = vzyat32(b, i + 4);
        const size_t nachalo = i + 8;
        if (razmer > b.size() - nachalo) throw PlohoyWav("кусок '" + id + "' обрезан");
        if (id == "fmt ") {
            if (razmer < 16) throw PlohoyWav("кусок 'fmt ' короче 16 байт");
            const uint16_t format = vzyat16(b, nachalo);
            if (format != 1) throw PlohoyWav("формат " + std::to_string(format) + " — не PCM");
            w.kanaly = vzyat16(b, nachalo + 2);
            w.rate = static_cast<int>(std::min<uint32_t>(vzyat32(b, nachalo + 4), 0x7FFFFFFF));
            w.bity = vzyat16(b, nachalo + 14);
            if (w.kanaly < 1) throw PlohoyWav("0 каналов");
            if (w.rate < 1) throw PlohoyWav("частота 0");
            if (w.bity < 1 || w.bity > 32 || w.bity % 8 != 0)
                throw PlohoyWav(std::to_string(w.bity) + " бит на отсчёт");
            est_fmt = true;
        } else if (id == "data") {
            if (!est_fmt) throw PlohoyWav("кусок 'data' раньше 'fmt '");
            w.dannye = b.substr(nachalo, razmer);
            return w;
        }
        i = nachalo + razmer + (razmer & 1);
    }
    throw PlohoyWav(est_fmt ? "нет куска 'data'" : "нет куска 'fmt '");
}

std::string ton(const std::vector<double>& chastoty, double dlit_s, double gromk, int rate) {
    const auto n = static_cast<long long>(std::floor(rate * dlit_s));
    const auto kray = static_cast<long long>(std::floor(rate * 0.006));
    std::string pcm;
    pcm.reserve(static_cast<size_t>(n) * 2 * chastoty.size());
    for (double f : chastoty) {
        for (long long i = 0; i < n; ++i) {
            double g = 1.0;
            if (kray > 0)
                g = std::min({1.0, static_cast<double>(i) / kray, static_cast<double>(n - 1 - i) / kray});
            const double x =
                32767.0 * gromk * g * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / rate);
            polozhit16(pcm, static_cast<uint16_t>(static_cast<int16_t>(std::trunc(x))));
        }
    }
    return pcm_v_wav(pcm, rate);
}

const std::string& ZVUK_START() {
    static const std::string wav = ton({660, 880}, 0.03);
    return wav;
}

const std::string& ZVUK_STOP() {
    static const std::string wav = ton({880, 660}, 0.05);
    return wav;
}

}  // namespace talvo
