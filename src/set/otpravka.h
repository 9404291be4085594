// The batch sender: one recording, one HTTP request, its text. Every other outcome is one of two
// failures, and the difference decides the recording's fate in the queue: Vremennaya (it waits
// with a back-off and goes again) or Brak (the service called the recording itself unusable).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "set/net.h"
#include "vhod/vhod.h"
#include "yadro/nastroyki.h"
#include "yadro/obshchee.h"
#include "yadro/ochered.h"
#include "yadro/oshibki.h"
#include "zvuk/szhatie.h"

namespace talvo {

inline constexpr double PAUZA_NEDOSTUPEN_S = 600.0;  // speech recognition unavailable
inline constexpr double PAUZA_VHODA_S = 300.0;       // the login was refused, or nowhere to ask
inline constexpr double PAUZA_429_S = 60.0;

// The last quota refusal: the words shown and when; emptied by every text that arrives.
struct Limit {
    std::string tekst;
    double t = 0;
};
std::optional<Limit> posledniy_limit();
void zadat_posledniy_limit(std::optional<Limit> l);

// The running client's settings map, read on every send of a sender without one of its own.
void zadat_nastroyki_otpravki(std::shared_ptr<Nastroyki> n);

// Speech recognition is unavailable: a 600-second wait, the detail (or ot_stt_nedostupen) as words.
Vremennaya nedostupen(const std::string& otkuda, const std::optional<std::string>& detail);

// A test upload in place of the network: (address, token, WAV) → the answer.
using Zagruzka =
    std::function<Otvet(const std::string& adres, const std::string& token, const std::string& wav)>;

class Otpravka {
  public:
    Otpravka(
        Vhod& vhod, std::function<std::string()> baza = [] { return BATCH_URL; }, Zagruzka test = {},
        Log zhurnal = {}, std::shared_ptr<Nastroyki> nastroyki = nullptr,
        std::shared_ptr<Soedinenie> soedinenie = nullptr, const Chasy& chasy = nastoyashchie_chasy());

    // (seq, WAV) → the text, or Vremennaya / Brak. Called from several sending threads at once.
    std::string operator()(Nomer seq, const std::string& wav);
    // Starts the warm-up of the connection to the current base (when the hotkey is pressed).
    void progret();
    // The body and its type: compressed while spoken, compressed now, or the WAV.
    std::pair<std::string, std::string> telo(Nomer seq, const std::string& wav);
    std::string adres() const;
    std::string baza() const;
    std::string url() const;
    // The compression store, set by the core after making the sender.
    void zadat_zapisi(std::shared_ptr<Zapisi> z);

  private:
    void zapisat(const std::string& s) const;
    Json nastroyka(const std::string& klyuch) const;

    Vhod& vhod_;
    std::function<std::string()> baza_;
    Zagruzka test_;
    Log zhurnal_;
    std::shared_ptr<Nastroyki> nastroyki_;
    std::shared_ptr<Soedinenie> soedinenie_;
    const Chasy& chasy_;
    mutable std::mutex zamok_;
    std::shared_ptr<Zapisi> zapisi_;
};

}  // namespace talvo
