#include "zvuk.h"

#include <opusfile.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace stend {

namespace {

uint32_t le32(const std::string& s, std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[i + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[i + 3])) << 24;
}
uint16_t le16(const std::string& s, std::size_t i) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(s[i + 1])
                                                                        << 8);
}

// Low-pass (Blackman-windowed sinc, 193 taps, flat to about 6.9 kHz, -6 dB at 7.6 kHz) and keep
// every third sample: 48 kHz to 16 kHz without dulling the band that recognition listens to.
std::vector<int16_t> iz_48k(const std::vector<float>& x) {
    constexpr int POL = 96;  // taps on each side
    static const std::vector<float> yadro = [] {
        std::vector<float> h(2 * POL + 1);
        const double fc = 7600.0 / 48000.0;
        double summa = 0;
        for (int k = -POL; k <= POL; ++k) {
            const double sinc = k == 0 ? 2 * fc : std::sin(2 * M_PI * fc * k) / (M_PI * k);
            const double okno = 0.42 + 0.5 * std::cos(M_PI * k / POL) + 0.08 * std::cos(2 * M_PI * k / POL);
            h[static_cast<std::size_t>(k + POL)] = static_cast<float>(sinc * okno);
            summa += sinc * okno;
        }
        for (auto& v : h) v = static_cast<float>(v / summa);
        return h;
    }();
    std::vector<int16_t> y;
    y.reserve(x.size() / 3 + 1);
    const auto n = static_cast<long>(x.size());
    constexpr std::size_t DLINA = 2 * POL + 1;
    for (long i = 0; i < n; i += 3) {
        double s = 0;
        if (i >= POL && i + POL < n) {
            // Inside the signal every tap has its sample: four sums side by side instead of one long
            // chain of additions.
            const float* v = x.data() + (i - POL);
            double c[4] = {0, 0, 0, 0};
            std::size_t k = 0;
            for (; k + 4 <= DLINA; k += 4)
                for (std::size_t m = 0; m < 4; ++m) c[m] += yadro[k + m] * v[k + m];
            for (; k < DLINA; ++k) c[0] += yadro[k] * v[k];
            s = (c[0] + c[1]) + (c[2] + c[3]);
        } else {
            for (int k = -POL; k <= POL; ++k) {
                const long j = i + k;
                if (j >= 0 && j < n)
                    s += yadro[static_cast<std::size_t>(k + POL)] * x[static_cast<std::size_t>(j)];
            }
        }
        s = std::round(s * 32768.0);
        y.push_back(static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, s))));
    }
    return y;
}

}  // namespace

Zvuk iz_wav(const std::string& telo) {
    if (telo.size() < 12 || telo.compare(0, 4, "RIFF") != 0 || telo.compare(8, 4, "WAVE") != 0)
        throw std::invalid_argument("не WAV (нет RIFF/WAVE)");
    bool est_fmt = false;
    std::size_t i = 12;
    while (i + 8 <= telo.size()) {
        const std::string imya = telo.substr(i, 4);
        const std::size_t dlina = le32(telo, i + 4);
        const std::size_t nachalo = i + 8;
        if (imya == "fmt ") {
            if (dlina < 16 || nachalo + 16 > telo.size()) throw std::invalid_argument("WAV: короткий fmt");
            const uint16_t format = le16(telo, nachalo);
            const uint16_t kanaly = le16(telo, nachalo + 2);
            const uint32_t chastota = le32(telo, nachalo + 4);
            const uint16_t bity = le16(telo, nachalo + 14);
            if (format != 1 || kanaly != 1 || chastota != RATE || bity != 16)
                throw std::invalid_argument("WAV: нужен PCM16 моно 16000 Гц (format " +
                                            std::to_string(format) + ", каналов " + std::to_string(kanaly) +
                                            ", " + std::to_string(chastota) + " Гц, " + std::to_string(bity) +
                                            " бит)");
            est_fmt = true;
        } else if (imya == "data") {
            if (!est_fmt) throw std::invalid_argument("WAV: data до fmt");
            const std::size_t est = std::min(dlina, telo.size() - nachalo);  // a cut file keeps what it has
            Zvuk z;
            z.pcm = iz_bajtov(telo.substr(nachalo, est));
            z.dlit_s = static_cast<double>(z.pcm.size()) / RATE;
            return z;
        }
        i = nachalo + dlina + (dlina & 1);
    }
    throw std::invalid_argument("WAV: нет блока data");
}

Zvuk iz_ogg(const std::string& telo) {
    int oshibka = 0;
    std::unique_ptr<OggOpusFile, void (*)(OggOpusFile*)> f(
        op_open_memory(reinterpret_cast<const unsigned char*>(telo.data()), telo.size(), &oshibka), op_free);
    if (!f) throw std::invalid_argument("Ogg/Opus не открылся (opusfile " + std::to_string(oshibka) + ")");
    const ogg_int64_t vsego = op_pcm_total(f.get(), -1);  // last granule minus pre-skip, at 48 kHz
    std::vector<float> x;
    if (vsego > 0) x.reserve(static_cast<std::size_t>(vsego));
    std::vector<float> kusok(5760 * 2);
    for (;;) {
        const int n = op_read_float_stereo(f.get(), kusok.data(), static_cast<int>(kusok.size()));
        if (n == OP_HOLE) continue;
        if (n < 0) throw std::invalid_argument("Ogg/Opus: ошибка декодера " + std::to_string(n));
        if (n == 0) break;
        for (int k = 0; k < n; ++k)
            x.push_back(
                0.5f * (kusok[static_cast<std::size_t>(2 * k)] + kusok[static_cast<std::size_t>(2 * k + 1)]));
    }
    Zvuk z;
    z.pcm = iz_48k(x);
    z.dlit_s = vsego > 0 ? static_cast<double>(vsego) / 48000.0 : static_cast<double>(x.size()) / 48000.0;
    return z;
}

std::vector<int16_t> iz_bajtov(const std::string& bajty) {
    std::vector<int16_t> v(bajty.size() / 2);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<int16_t>(le16(bajty, 2 * k));
    return v;
}

bool ne_tishina(const std::vector<int16_t>& pcm) {
    constexpr std::size_t OKNO = RATE / 50;  // 20 ms
    constexpr double POROG = 300.0;          // RMS, about -41 dBFS
    for (std::size_t i = 0; i < pcm.size(); i += OKNO) {
        const std::size_t konec = std::min(pcm.size(), i + OKNO);
        double s = 0;
        for (std::size_t k = i; k < konec; ++k) s += static_cast<double>(pcm[k]) * pcm[k];
        if (konec > i && std::sqrt(s / static_cast<double>(konec - i)) > POROG) return true;
    }
    return false;
}

std::string v_wav(const std::vector<int16_t>& pcm) {
    const auto dannye = static_cast<uint32_t>(pcm.size() * 2);
    std::string w;
    const auto u32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) w += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    const auto u16 = [&](uint16_t v) {
        w += static_cast<char>(v & 0xFF);
        w += static_cast<char>(v >> 8);
    };
    w += "RIFF";
    u32(36 + dannye);
    w += "WAVE";
    w += "fmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(RATE);
    u32(RATE * 2);
    u16(2);
    u16(16);
    w += "data";
    u32(dannye);
    for (int16_t s : pcm) u16(static_cast<uint16_t>(s));
    return w;
}

}  // namespace stend
