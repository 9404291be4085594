// The client's failure kinds. Each carries its technical message (journal, .try files) and, where a
// person may see it, the person's words in the interface language (`cheloveku`). A status answer of a
// service is a value, never one of these.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace talvo {

class Oshibka : public std::runtime_error {
  public:
    explicit Oshibka(const std::string& soobshchenie, std::optional<std::string> slova = std::nullopt)
        : std::runtime_error(soobshchenie), slova_(std::move(slova)) {}
    // The stable kind name written into journal lines and .try reasons.
    virtual const char* vid() const noexcept = 0;
    // The person's words; by default the technical message.
    virtual std::string cheloveku() const { return slova_ ? *slova_ : std::string(what()); }

  protected:
    std::optional<std::string> slova_;
};

// The server gave no answer at all (name resolution, refused or broken connection, TLS, time-out,
// a refusing proxy). Without words it says the text of net_svyazi, looked up when read.
class SvyaziNet : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "SvyaziNet"; }
    std::string cheloveku() const override;
};

// A send failed and will be retried: with its own pause (seconds) or the engine's back-off, and a mark
// when the recording waits for a login.
class Vremennaya : public Oshibka {
  public:
    explicit Vremennaya(const std::string& soobshchenie, std::optional<double> pauza_ = std::nullopt,
                        std::optional<std::string> slova = std::nullopt, bool zhdet_vhoda_ = false)
        : Oshibka(soobshchenie, std::move(slova)), pauza(pauza_), zhdet_vhoda(zhdet_vhoda_) {}
    const char* vid() const noexcept override { return "Vremennaya"; }
    std::optional<double> pauza;
    bool zhdet_vhoda;
};

// The recording is rejected for good.
class Brak : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "Brak"; }
};

// The login was refused.
class VhodOtkaz : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "VhodOtkaz"; }
};

// The account has as many devices as it may.
class LimitUstroystv : public VhodOtkaz {
  public:
    using VhodOtkaz::VhodOtkaz;
    const char* vid() const noexcept override { return "LimitUstroystv"; }
};

// Nowhere to insert right now: the recording waits untouched (not a failure of the send).
class NeSeychas : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "NeSeychas"; }
};

// The text was inserted, but what follows the insertion failed: never insert it again.
class PosleVstavki : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "PosleVstavki"; }
};

// A recording too short to send.
class ZapisKorotkaya : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "ZapisKorotkaya"; }
};

// The microphone delivered digital silence.
class MikrofonMolchit : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "MikrofonMolchit"; }
};

// A live connection broke off or was closed ("close {code} {reason}").
class Obryv : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "Obryv"; }
};

// The recording cannot be compressed (no codec library, another form, an encoder error).
class NetKodeka : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "NetKodeka"; }
};

// The console's input ended: nobody is there to answer.
class KonecVvoda : public Oshibka {
  public:
    using Oshibka::Oshibka;
    const char* vid() const noexcept override { return "EOFError"; }
};

// The stable kind name of any failure: ours by their kind, system and library errors by one table.
std::string vid_oshibki(const std::exception& e);
std::string vid_oshibki(const std::exception_ptr& e);

// "{kind}: {message}": a failure in a technical journal line.
std::string vid_i_tekst(const std::exception& e);

// The technical message of any failure.
std::string soobshchenie(const std::exception_ptr& e);

// The person's words of a failure: its non-empty `cheloveku`, else the text of net_nepredvidennaya.
std::string slovami(const std::exception& e);
std::string slovami(const std::exception_ptr& e);

// The journal text: the words, then " ({kind}: {message})" when the message says something more.
std::string tehnika(const std::exception& e);
std::string tehnika(const std::exception_ptr& e);

}  // namespace talvo
