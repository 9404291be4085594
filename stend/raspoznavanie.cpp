#include "raspoznavanie.h"

#include "zvuk.h"

#include <pocketsphinx.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace stend {

const char* const MODEL_PAPKA = "/usr/share/pocketsphinx/model/en-us";

namespace {

class Tekst : public Raspoznavatel {
  public:
    explicit Tekst(std::string t) : tekst_(std::move(t)) {}
    std::string raspoznat(const std::vector<int16_t>& pcm) override { return ne_tishina(pcm) ? tekst_ : ""; }
    std::string imya() const override { return "tekst"; }

  private:
    std::string tekst_;
};

// The audio's length as the text, "dlina {milliseconds}": distinct recordings get distinct texts
// at once, for tests of order and of many recordings.
class Dlina : public Raspoznavatel {
  public:
    std::string raspoznat(const std::vector<int16_t>& pcm) override {
        if (!ne_tishina(pcm)) return "";
        return "dlina " + std::to_string((pcm.size() + 8) / 16);
    }
    std::string imya() const override { return "dlina"; }
};

// One decoder for the whole stand; requests take turns (the decoder keeps utterance state).
class Pocketsphinx : public Raspoznavatel {
  public:
    Pocketsphinx() {
        namespace fs = std::filesystem;
        const fs::path papka = MODEL_PAPKA;
        const std::string hmm = (papka / "en-us").string();
        const std::string lm = (papka / "en-us.lm.bin").string();
        const std::string dict = (papka / "cmudict-en-us.dict").string();
        if (!fs::exists(hmm) || !fs::exists(lm) || !fs::exists(dict))
            throw std::runtime_error(
                std::string("модели pocketsphinx нет в ") + MODEL_PAPKA +
                " — поставьте пакет pocketsphinx-en-us или запустите с --stt tekst:ТЕКСТ");
        config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                              dict.c_str(), "-cmn", "batch", "-logfn", "/dev/null", nullptr);
        if (!config_) throw std::runtime_error("pocketsphinx: настройки не приняты");
        ps_ = ps_init(config_);
        if (!ps_) {
            cmd_ln_free_r(config_);
            throw std::runtime_error(std::string("pocketsphinx: модель не загрузилась из ") + MODEL_PAPKA);
        }
    }
    ~Pocketsphinx() override {
        ps_free(ps_);
        cmd_ln_free_r(config_);
    }
    Pocketsphinx(const Pocketsphinx&) = delete;
    Pocketsphinx& operator=(const Pocketsphinx&) = delete;

    std::string raspoznat(const std::vector<int16_t>& pcm) override {
        if (!ne_tishina(pcm)) return "";
        std::lock_guard<std::mutex> z(zamok_);
        if (ps_start_utt(ps_) < 0) throw std::runtime_error("pocketsphinx: ps_start_utt");
        // The whole utterance at once: cepstral mean from this audio only, so the same audio
        // gives the same text whatever was recognised before.
        if (ps_process_raw(ps_, pcm.data(), pcm.size(), FALSE, TRUE) < 0)
            throw std::runtime_error("pocketsphinx: ps_process_raw");
        ps_end_utt(ps_);
        int32 schet = 0;
        const char* hyp = ps_get_hyp(ps_, &schet);
        return hyp ? std::string(hyp) : std::string();
    }
    std::string imya() const override { return "pocketsphinx"; }

  private:
    cmd_ln_t* config_ = nullptr;
    ps_decoder_t* ps_ = nullptr;
    std::mutex zamok_;
};

}  // namespace

std::unique_ptr<Raspoznavatel> sdelat_raspoznavatel(const std::string& vybor) {
    if (vybor.rfind("tekst:", 0) == 0) return std::make_unique<Tekst>(vybor.substr(6));
    if (vybor == "dlina") return std::make_unique<Dlina>();
    if (vybor == "auto" || vybor == "pocketsphinx") return std::make_unique<Pocketsphinx>();
    throw std::runtime_error("--stt: ожидается auto, pocketsphinx, dlina или tekst:ТЕКСТ, а не '" + vybor +
                             "'");
}

}  // namespace stend
