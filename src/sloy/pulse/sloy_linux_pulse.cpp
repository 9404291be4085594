// Microphone capture and clicks through the PulseAudio simple API (also PipeWire's PulseAudio server),
// loaded at run time.

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "os/biblioteka.h"
#include "os/imya_potoka.h"
#include "sloy/pulse/pulse.h"
#include "sloy/sloy_vstavka.h"
#include "yadro/konsol.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace {

struct pa_simple;
struct pa_sample_spec {
    int format;
    uint32_t rate;
    uint8_t channels;
};
struct pa_buffer_attr {
    uint32_t maxlength, tlength, prebuf, minreq, fragsize;
};
constexpr int PA_SAMPLE_S16LE = 3;
constexpr int PA_STREAM_PLAYBACK = 1;
constexpr int PA_STREAM_RECORD = 2;

}  // namespace

struct PulseZapis::Biblioteka {
    pa_simple* (*pa_simple_new)(const char*, const char*, int, const char*, const char*,
                                const pa_sample_spec*, const void*, const pa_buffer_attr*, int*) = nullptr;
    int (*pa_simple_read)(pa_simple*, void*, size_t, int*) = nullptr;
    int (*pa_simple_write)(pa_simple*, const void*, size_t, int*) = nullptr;
    int (*pa_simple_drain)(pa_simple*, int*) = nullptr;
    void (*pa_simple_free)(pa_simple*) = nullptr;
    const char* (*pa_strerror)(int) = nullptr;  // from libpulse; may be missing

    std::string tekst(int kod) const {
        if (pa_strerror != nullptr) {
            if (const char* t = pa_strerror(kod)) return t;
        }
        return "код " + std::to_string(kod);
    }
};

namespace {

const PulseZapis::Biblioteka& biblioteka() {
    static const PulseZapis::Biblioteka* b = []() -> const PulseZapis::Biblioteka* {
        ::talvo::Biblioteka prostaya =
            ::talvo::Biblioteka::otkryt({"libpulse-simple.so.0", "libpulse-simple.so"});
        if (!prostaya) return nullptr;
        auto* r = new PulseZapis::Biblioteka();
        prostaya.vzyat(r->pa_simple_new, "pa_simple_new");
        prostaya.vzyat(r->pa_simple_read, "pa_simple_read");
        prostaya.vzyat(r->pa_simple_write, "pa_simple_write");
        prostaya.vzyat(r->pa_simple_drain, "pa_simple_drain");
        prostaya.vzyat(r->pa_simple_free, "pa_simple_free");
        if (::talvo::Biblioteka pulse = ::talvo::Biblioteka::otkryt({"libpulse.so.0", "libpulse.so"})) {
            if (pulse.vzyat(r->pa_strerror, "pa_strerror")) pulse.ostavit_navsegda();
        }
        if (r->pa_simple_new == nullptr || r->pa_simple_read == nullptr || r->pa_simple_free == nullptr) {
            delete r;
            return nullptr;
        }
        prostaya.ostavit_navsegda();  // the table is used until the process ends
        return r;
    }();
    if (b == nullptr) throw OshibkaOS("нет библиотеки libpulse-simple");
    return *b;
}

}  // namespace

// One recording: the stream, its reading thread and what it read. Shared with the thread, which
// closes the stream when its reads end (also a read still blocked after stop() gave up on it).
struct PulsePotok {
    const PulseZapis::Biblioteka* b = nullptr;
    pa_simple* s = nullptr;
    std::atomic<bool> idet{true};
    std::mutex zamok;
    std::condition_variable konchilsya;
    bool konec = false;
    bool zabrali = false;  // stop() took the chunks: later reads are dropped
    std::vector<std::string> kuski;
    std::optional<std::string> obryv;
    std::function<void(const std::string&)> pri_kuske;
    ~PulsePotok() {
        if (s != nullptr) b->pa_simple_free(s);
    }
};

std::string slova_pulse(int kod, const std::string& tehnika) {
    switch (kod) {
        case 1:
            return yazyki::t("pulse_ne_pustil");
        case 5:
            return yazyki::t("pulse_net_mikrofona");
        case 6:
        case 13:
            return yazyki::t("pulse_ne_zapushchen");
        case 8:
            return yazyki::t("pulse_ne_otvetil");
        case 26:
            return yazyki::t("pulse_zanyat");
        default:
            return yazyki::t("pulse_ne_otkrylsya", {{"tehnika", tehnika}});
    }
}

PulseZapis::PulseZapis() : b_(biblioteka()) {}

PulseZapis::~PulseZapis() {
    try {
        stop();
    } catch (...) {
    }
}

void PulseZapis::zadat_pri_kuske(std::function<void(const std::string&)> f) {
    std::lock_guard<std::mutex> z(zamok_);
    pri_kuske_ = std::move(f);
}

std::optional<std::string> PulseZapis::obryv() const {
    std::lock_guard<std::mutex> z(zamok_);
    if (!potok_) return posledniy_obryv_;
    std::lock_guard<std::mutex> p(potok_->zamok);
    return potok_->obryv;
}

void PulseZapis::start() {
    stop();
    const pa_sample_spec ss{PA_SAMPLE_S16LE, static_cast<uint32_t>(RATE), 1};
    const pa_buffer_attr attr{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                              static_cast<uint32_t>(DOLYA)};
    int kod = 0;
    pa_simple* s =
        b_.pa_simple_new(nullptr, "Talvo", PA_STREAM_RECORD, nullptr, "diktovka", &ss, nullptr, &attr, &kod);
    if (s == nullptr) {
        const std::string t = b_.tekst(kod);
        log("микрофон: pa_simple_new: " + t + " (код " + std::to_string(kod) + ")");
        throw OshibkaOS(slova_pulse(kod, t));
    }
    auto p = std::make_shared<PulsePotok>();
    p->b = &b_;
    p->s = s;
    {
        std::lock_guard<std::mutex> z(zamok_);
        p->pri_kuske = pri_kuske_;
        potok_ = p;
        posledniy_obryv_.reset();
    }
    std::thread([p] { chitat(p); }).detach();
}

void PulseZapis::chitat(std::shared_ptr<PulsePotok> p) {
    nazvat_potok("mikrofon");
    // Read in short pieces and handed on in 50 ms chunks; the piece read when the key is let go
    // ends the recording, its chunk handed on as it is.
    std::string dolya(DOLYA, '\0');
    std::string kusok;
    kusok.reserve(KUSOK);
    const auto otdat = [&] {
        {
            std::lock_guard<std::mutex> z(p->zamok);
            if (p->zabrali) return false;
            p->kuski.push_back(kusok);
        }
        try {
            if (p->pri_kuske) p->pri_kuske(kusok);
        } catch (...) {
            // The live stream or the compressor never stops the recording.
        }
        kusok.clear();
        return true;
    };
    while (p->idet) {
        int kod = 0;
        if (p->b->pa_simple_read(p->s, dolya.data(), DOLYA, &kod) < 0) {
            if (p->idet) {
                const std::string o = p->b->tekst(kod) + " (код " + std::to_string(kod) + ")";
                log("микрофон: pa_simple_read: " + o);
                std::lock_guard<std::mutex> z(p->zamok);
                p->obryv = o;
            }
            break;
        }
        kusok += dolya;
        if (kusok.size() >= KUSOK && !otdat()) break;
    }
    if (!kusok.empty()) otdat();
    {
        std::lock_guard<std::mutex> z(p->zamok);
        p->konec = true;
        p->konchilsya.notify_all();
    }
    // Closed here, once stop() has its chunks: closing the stream takes milliseconds that the
    // released key need not wait for.
    p->b->pa_simple_free(p->s);
    p->s = nullptr;
}

std::string PulseZapis::stop() {
    std::shared_ptr<PulsePotok> p;
    {
        std::lock_guard<std::mutex> z(zamok_);
        p = std::move(potok_);
        potok_.reset();
    }
    if (!p) return {};
    p->idet = false;
    std::unique_lock<std::mutex> z(p->zamok);
    // A blocked read returns within one piece; one still blocked after 2 s keeps the stream until
    // it returns (its thread closes it then), and what it reads later is dropped.
    p->konchilsya.wait_for(z, std::chrono::seconds(2), [&] { return p->konec; });
    p->zabrali = true;
    std::string pcm;
    for (const auto& k : p->kuski) pcm += k;
    {
        std::lock_guard<std::mutex> g(zamok_);
        posledniy_obryv_ = p->obryv;
    }
    return pcm;
}

void PulseZapis::zvuk(const std::string& wav, bool sinhronno) {
    Wav w = prochitat_wav(wav);
    if (w.bity != 16) return;
    const Biblioteka* b = &b_;
    auto igrat = [b, w = std::move(w)] {
        const pa_sample_spec ss{PA_SAMPLE_S16LE, static_cast<uint32_t>(w.rate),
                                static_cast<uint8_t>(w.kanaly)};
        int kod = 0;
        pa_simple* s = b->pa_simple_new(nullptr, "Talvo", PA_STREAM_PLAYBACK, nullptr, "zvuk", &ss, nullptr,
                                        nullptr, &kod);
        if (s == nullptr) return;
        if (b->pa_simple_write != nullptr &&
            b->pa_simple_write(s, w.dannye.data(), w.dannye.size(), &kod) >= 0 &&
            b->pa_simple_drain != nullptr) {
            b->pa_simple_drain(s, &kod);
        }
        b->pa_simple_free(s);
    };
    if (sinhronno) {
        igrat();
        return;
    }
    std::thread([igrat = std::move(igrat)] {
        nazvat_potok("zvuk");
        igrat();
    }).detach();
}

}  // namespace talvo
