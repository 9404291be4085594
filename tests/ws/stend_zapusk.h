// Starts the stand (talvo-stend) for a test and talks to its HTTP side: the token door, the control
// endpoints and the batch service, over real sockets.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fixtury.h"
#include "yadro/json_formy.h"

namespace talvo::test {

struct HttpOtvet {
    long status = 0;
    std::string telo;
};

// POST (with a body) or GET; bearer token when given.
HttpOtvet http(const std::string& metod, const std::string& url, const std::string& telo = "",
               const std::string& tip = "application/json", const std::string& token = "");

class ZapushchennyyStend {
  public:
    explicit ZapushchennyyStend(std::vector<std::string> argumenty = {});
    ~ZapushchennyyStend();
    ZapushchennyyStend(const ZapushchennyyStend&) = delete;
    ZapushchennyyStend& operator=(const ZapushchennyyStend&) = delete;

    const std::string& base() const { return base_; }
    const std::string& ws() const { return ws_; }
    const std::filesystem::path& papka() const { return papka_.put(); }

    // An access token from the door for an account; the tier it reported.
    std::pair<std::string, std::string> token(const std::string& email, const std::string& parol);
    void sboy(const Json& sboy);
    void sbros();
    Json zhurnal();
    // How many requests of the journal went to a path.
    int skolko(const std::string& put);

  private:
    VremennayaPapka papka_;
    pid_t pid_ = -1;
    std::string base_, ws_;
};

// A WAV (PCM16, 16 kHz, mono) and its samples.
std::string wav_iz(const std::vector<std::int16_t>& pcm);
// A tone that the stand counts as speech, or silence.
std::vector<std::int16_t> ton(double sekund, double amplituda = 8000);
// Spoken English from flite, resampled by sox; empty when the tools are missing.
std::vector<std::int16_t> rech(const std::string& tekst, const std::filesystem::path& papka);

}  // namespace talvo::test
