// Compression of recordings to Ogg/Opus for the batch service: mono, 24 kbit/s, encoded while the
// person speaks. The service bills by the granule position of the last page, so that position is
// exact: pre-skip plus the recording's samples, never a count that includes padding. Without the
// codec library, or when encoding fails, the WAV goes as it is: a recording is never lost, it only
// travels heavier.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "yadro/obshchee.h"
#include "yadro/ochered.h"
#include "yadro/oshibki.h"

namespace talvo {

inline constexpr int BITRATE = 24000;
inline constexpr int OPUS_APPLICATION_AUDIO = 2049;
inline constexpr int OPUS_SET_BITRATE = 4002;
inline constexpr int OPUS_SET_COMPLEXITY = 4010;
inline constexpr int OPUS_GET_LOOKAHEAD = 4027;
inline constexpr int SLOZHNOST = 5;
inline constexpr int CHASTOTY[] = {8000, 12000, 16000, 24000, 48000};
inline constexpr const char* VENDOR = "talvo-desktop libopus";
inline constexpr const char* IMENA_POSIX[] = {"libopus.so.0", "libopus.so"};
inline constexpr const char* IMENA_WINDOWS[] = {"libopus-0.dll", "opus.dll"};
inline constexpr size_t HRANIT = 8;     // compressed results kept per process
inline constexpr double ZHDAT_S = 5.0;  // the sender's wait for an unfinished compression
inline constexpr int PAKETOV_NA_STRANICU = 50;

// The codec library: the four functions the encoder needs, loaded at run time.
struct OpusBiblioteka {
    using Sozdat = void* (*)(std::int32_t rate, int kanaly, int primenenie, int* oshibka);
    using Kodirovat = std::int32_t (*)(void* koder, const std::int16_t* pcm, int kadr, unsigned char* vyhod,
                                       std::int32_t maks);
    using Osvobodit = void (*)(void* koder);
    using Upravlyat = int (*)(void* koder, int zapros, ...);

    std::string put;
    Sozdat encoder_create = nullptr;
    Kodirovat encode = nullptr;
    Osvobodit encoder_destroy = nullptr;
    Upravlyat encoder_ctl = nullptr;
};

// Where the library is looked for: beside the program, then the bare names for the system loader.
std::vector<std::string> kandidaty_opus();
// Loads the first candidate that exports the four functions; NetKodeka "libopus не найдена (...)"
// with the last two notes otherwise.
OpusBiblioteka zagruzit_opus(const std::vector<std::string>& kandidaty);
// The process's library, searched once; a missing one raises the same NetKodeka on every call.
const OpusBiblioteka& biblioteka();
using IstochnikOpus = std::function<const OpusBiblioteka&()>;

// The Ogg page checksum: CRC-32, polynomial 0x04C11DB7, initial 0, not reflected, no final XOR.
std::uint32_t crc_ogg(const std::string& dannye);

// One Ogg page; packets are those that end on this page.
struct StranicaOgg {
    std::uint8_t flag = 0;
    std::int64_t granula = 0;
    std::uint32_t serial = 0;
    std::uint32_t nomer = 0;
    std::vector<std::string> pakety;
};
struct PlohoyOgg : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Reads a whole Ogg stream of one serial: capture pattern, version, checksum, lacing, continuation.
std::vector<StranicaOgg> razobrat_ogg(const std::string& potok);
// Builds one page from whole packets; more than 255 lacing values raise NetKodeka.
std::string sobrat_stranicu(std::uint8_t flag, std::int64_t granula, std::uint32_t serial,
                            std::uint32_t nomer, const std::vector<std::string>& pakety);

// The encoder of one recording, writing the Ogg pages itself.
class Koder {
  public:
    explicit Koder(int rate = 16000, int bitrate = BITRATE, const OpusBiblioteka& lib = biblioteka());
    ~Koder();
    Koder(const Koder&) = delete;
    Koder& operator=(const Koder&) = delete;

    void dobavit(const std::string& pcm);
    // The whole Ogg stream; the encoder is freed whatever happens.
    std::string zakryt();
    void osvobodit();

    long long n() const { return n_; }
    int zaderzhka() const { return zaderzhka_; }
    int preskip() const { return preskip_; }

  private:
    void zakodirovat_kadr(const std::int16_t* kadr);
    void stranica(std::uint8_t flag, std::int64_t granula);

    OpusBiblioteka lib_;
    void* koder_ = nullptr;
    int rate_;
    int k48_;
    int kadr_;
    int zaderzhka_ = 0;
    int preskip_ = 0;
    long long n_ = 0;
    long long kadrov_ = 0;
    std::vector<std::int16_t> hvost_;
    std::vector<std::string> pakety_;
    std::uint32_t serial_ = 0;
    std::uint32_t nomer_stranicy_ = 0;
    std::string stranicy_;
};

// A WAV to (Ogg, samples).
std::pair<std::string, long long> wav_v_ogg(const std::string& wav, const OpusBiblioteka& lib);
std::pair<std::string, long long> wav_v_ogg(const std::string& wav);
// The WAV's sample count, or nothing when the bytes are not a readable WAV.
std::optional<long long> otschetov(const std::string& wav);

using Gotovoe = std::optional<std::pair<std::string, long long>>;  // (Ogg, samples)

// The body of a batch request: the compressed recording when it fits the WAV, else compressed now,
// else the WAV; with the journal text that tells which.
struct Telo {
    std::string telo;
    std::string tip;
    std::string zhurnal;
};
Telo telo(const std::string& wav, const Gotovoe& gotovoe, const IstochnikOpus& lib = biblioteka,
          const Chasy& chasy = nastoyashchie_chasy());

// The background encoder of one recording, on its own thread "szhatie". Feeding never waits, so
// the audio thread is never held up by the encoder.
class Szhimatel {
  public:
    explicit Szhimatel(int rate = 16000, IstochnikOpus lib = biblioteka);
    ~Szhimatel();  // cancels an unfinished encoding
    Szhimatel(const Szhimatel&) = delete;
    Szhimatel& operator=(const Szhimatel&) = delete;

    void kusok(std::string pcm);
    void konec();
    void otmena();
    // The result within the time, or nothing (cancelled, failed, not finished).
    Gotovoe zhdat(double sekundy = ZHDAT_S);
    // "{kind}: {text}" of a failure, or empty.
    std::string oshibka() const;

    struct Sostoyanie;

  private:
    std::shared_ptr<Sostoyanie> s_;
};

// The current recording's encoder and the results by queue number.
class Zapisi {
  public:
    explicit Zapisi(int rate = 16000, Log zhurnal = {}, IstochnikOpus lib = biblioteka,
                    double zhdat_s = ZHDAT_S);
    void nachat();
    void kusok(const std::string& pcm);
    void otmena();
    // Binds the current encoder to the number that the queue append gives.
    Nomer privyazat(const std::function<Nomer()>& dobavit);
    // Takes the result for a number once; nothing when there is none or it did not finish.
    Gotovoe vzyat(Nomer seq);

  private:
    int rate_;
    Log zhurnal_;
    IstochnikOpus lib_;
    double zhdat_s_;
    bool skazano_net_ = false;
    std::mutex zamok_;  // the map, the first-time note, binding
    std::map<Nomer, std::shared_ptr<Szhimatel>> gotovye_;
    std::mutex tekushchiy_zamok_;  // held only to read or swap the current encoder
    std::shared_ptr<Szhimatel> tekushchiy_;
};

}  // namespace talvo
