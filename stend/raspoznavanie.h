// Speech recognition of the stand: pocketsphinx with Debian's en-us model, loaded once at start,
// or a fixed text for any non-silent audio (tests that need an exact text).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace stend {

class Raspoznavatel {
  public:
    virtual ~Raspoznavatel() = default;
    // 16 kHz mono PCM16 → text; "" when nothing was heard. Safe to call from any thread.
    virtual std::string raspoznat(const std::vector<int16_t>& pcm) = 0;
    virtual std::string imya() const = 0;
};

// "auto" and "pocketsphinx": pocketsphinx with the model in MODEL_PAPKA; "tekst:TEXT": the text.
// Throws std::runtime_error with the person's words when the choice cannot work.
std::unique_ptr<Raspoznavatel> sdelat_raspoznavatel(const std::string& vybor);

extern const char* const MODEL_PAPKA;

}  // namespace stend
