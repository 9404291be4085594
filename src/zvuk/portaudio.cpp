// The microphone through PortAudio, loaded while the program runs: the library's C interface as one
// small table of the functions the client calls, its input stream and its list of devices.
#include "zvuk/portaudio.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/biblioteka.h"
#include "os/sistema.h"
#include "yadro/config.h"
#include "yadro/utf8.h"
#include "zvuk/wav.h"

namespace talvo {

namespace {

// The library's types, as its header declares them.
using PaError = int;
using PaStream = void;
struct PaStreamParameters {
    int device;
    int channelCount;
    unsigned long sampleFormat;
    double suggestedLatency;
    void* hostApiSpecificStreamInfo;
};
struct PaStreamCallbackTimeInfo {
    double inputBufferAdcTime;
    double currentTime;
    double outputBufferDacTime;
};
struct PaDeviceInfo {
    int structVersion;
    const char* name;
    int hostApi;
    int maxInputChannels;
    int maxOutputChannels;
    double defaultLowInputLatency;
    double defaultLowOutputLatency;
    double defaultHighInputLatency;
    double defaultHighOutputLatency;
    double defaultSampleRate;
};
struct PaStreamInfo {
    int structVersion;
    double inputLatency;
    double outputLatency;
    double sampleRate;
};
using PaStreamCallback = int(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* time, unsigned long flags, void* user);

constexpr unsigned long paInt16 = 0x00000008;
constexpr int paNoDevice = -1;
constexpr int paContinue = 0;
constexpr unsigned long BLOK = RATE / 20;  // 50 ms per delivered block

struct TablicaPa {
    PaError (*Pa_Initialize)();
    const char* (*Pa_GetErrorText)(PaError);
    int (*Pa_GetDeviceCount)();
    const PaDeviceInfo* (*Pa_GetDeviceInfo)(int);
    int (*Pa_GetDefaultInputDevice)();
    PaError (*Pa_OpenStream)(PaStream**, const PaStreamParameters*, const PaStreamParameters*, double,
                             unsigned long, unsigned long, PaStreamCallback*, void*);
    PaError (*Pa_StartStream)(PaStream*);
    PaError (*Pa_StopStream)(PaStream*);
    PaError (*Pa_CloseStream)(PaStream*);
    const PaStreamInfo* (*Pa_GetStreamInfo)(PaStream*);
};

class PortAudio;

class PotokPa : public PotokZvuka {
  public:
    PotokPa(std::shared_ptr<const PortAudio> pa, Mikrofony::Blok blok)
        : pa_(std::move(pa)), blok_(std::move(blok)) {}
    ~PotokPa() override;
    void start() override;
    void stop() override;
    void zakryt() override;
    double zaderzhka() override;

    static int vyzov(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                     unsigned long, void* user) {
        auto* sam = static_cast<PotokPa*>(user);
        if (input == nullptr) return paContinue;
        std::optional<VremyaBloka> v;
        if (time != nullptr) v = VremyaBloka{time->inputBufferAdcTime, time->currentTime};
        try {
            sam->blok_(std::string(static_cast<const char*>(input), frames * 2), v);
        } catch (...) {
        }
        return paContinue;
    }

    std::shared_ptr<const PortAudio> pa_;
    Mikrofony::Blok blok_;
    PaStream* potok_ = nullptr;
};

class PortAudio : public Mikrofony, public std::enable_shared_from_this<PortAudio> {
  public:
    explicit PortAudio(Biblioteka b) : b_(std::move(b)) {
        // The audio thread may call back until the process ends.
        b_.ostavit_navsegda();
        bool vse = true;
        vse &= b_.vzyat(t.Pa_Initialize, "Pa_Initialize");
        vse &= b_.vzyat(t.Pa_GetErrorText, "Pa_GetErrorText");
        vse &= b_.vzyat(t.Pa_GetDeviceCount, "Pa_GetDeviceCount");
        vse &= b_.vzyat(t.Pa_GetDeviceInfo, "Pa_GetDeviceInfo");
        vse &= b_.vzyat(t.Pa_GetDefaultInputDevice, "Pa_GetDefaultInputDevice");
        vse &= b_.vzyat(t.Pa_OpenStream, "Pa_OpenStream");
        vse &= b_.vzyat(t.Pa_StartStream, "Pa_StartStream");
        vse &= b_.vzyat(t.Pa_StopStream, "Pa_StopStream");
        vse &= b_.vzyat(t.Pa_CloseStream, "Pa_CloseStream");
        vse &= b_.vzyat(t.Pa_GetStreamInfo, "Pa_GetStreamInfo");
        if (!vse) throw OshibkaOS("PortAudio без " + b_.nedostayet().front());
        proverit(t.Pa_Initialize());
    }

    void proverit(PaError kod) const {
        if (kod < 0) throw std::runtime_error(t.Pa_GetErrorText(kod) ? t.Pa_GetErrorText(kod) : "PortAudio");
    }

    std::unique_ptr<PotokZvuka> otkryt(const std::optional<std::string>& ustroystvo, Blok blok) override {
        int nomer = t.Pa_GetDefaultInputDevice();
        if (ustroystvo && !ustroystvo->empty()) {
            nomer = paNoDevice;
            for (int i = 0; i < t.Pa_GetDeviceCount(); ++i) {
                const PaDeviceInfo* d = t.Pa_GetDeviceInfo(i);
                if (d != nullptr && d->maxInputChannels > 0 && d->name != nullptr && *ustroystvo == d->name) {
                    nomer = i;
                    break;
                }
            }
            if (nomer == paNoDevice) throw std::runtime_error("Invalid device «" + *ustroystvo + "»");
        }
        if (nomer == paNoDevice) throw std::runtime_error("No default input device");
        const PaDeviceInfo* d = t.Pa_GetDeviceInfo(nomer);
        PaStreamParameters vhod{nomer, 1, paInt16, d != nullptr ? d->defaultLowInputLatency : 0, nullptr};
        auto p = std::make_unique<PotokPa>(shared_from_this(), std::move(blok));
        proverit(t.Pa_OpenStream(&p->potok_, &vhod, nullptr, RATE, BLOK, 0, &PotokPa::vyzov, p.get()));
        return p;
    }

    UstroystvaZvuka ustroystva() override {
        UstroystvaZvuka u;
        const int skolko = t.Pa_GetDeviceCount();
        proverit(skolko);
        for (int i = 0; i < skolko; ++i) {
            const PaDeviceInfo* d = t.Pa_GetDeviceInfo(i);
            if (d == nullptr)
                throw std::runtime_error("PortAudio: no information on device " + std::to_string(i));
            u.vse.push_back({d->name != nullptr ? d->name : "", d->hostApi, d->maxInputChannels});
        }
        u.vhod_po_umolchaniyu = t.Pa_GetDefaultInputDevice();
        return u;
    }

    TablicaPa t{};

  private:
    Biblioteka b_;
};

PotokPa::~PotokPa() {
    if (potok_ != nullptr) pa_->t.Pa_CloseStream(potok_);
}

void PotokPa::start() {
    pa_->proverit(pa_->t.Pa_StartStream(potok_));
}

void PotokPa::stop() {
    pa_->proverit(pa_->t.Pa_StopStream(potok_));
}

void PotokPa::zakryt() {
    PaStream* p = potok_;
    potok_ = nullptr;
    if (p != nullptr) pa_->proverit(pa_->t.Pa_CloseStream(p));
}

double PotokPa::zaderzhka() {
    const PaStreamInfo* i = pa_->t.Pa_GetStreamInfo(potok_);
    if (i == nullptr) throw std::runtime_error("Pa_GetStreamInfo");
    return i->inputLatency;
}

}  // namespace

std::shared_ptr<Mikrofony> zagruzit_portaudio() {
    std::vector<std::string> imena;
    if (na_windows()) {
        // The one copied beside the program first, then the system's search.
        const std::filesystem::path papka = put_programmy().parent_path();
        for (const char* i : IMENA_PORTAUDIO_WINDOWS) {
            if (!papka.empty()) imena.push_back(utf8::iz_puti(papka / i));
        }
        for (const char* i : IMENA_PORTAUDIO_WINDOWS) imena.emplace_back(i);
    } else {
        for (const char* i : IMENA_PORTAUDIO_POSIX) imena.emplace_back(i);
    }
    Biblioteka b = Biblioteka::otkryt(imena);
    if (!b) throw OshibkaOS("PortAudio не загрузился: " + b.oshibka());
    return std::make_shared<PortAudio>(std::move(b));
}

}  // namespace talvo
