// Small types that every module of the client shares: the journal function, the clocks and the
// environment reader. Decision code takes these as arguments so that tests can pass their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The journal function: one line of text, in Russian. Every object that journals gets one.
using Log = std::function<void(const std::string&)>;

// The queue number of a recording: the order of speech.
using Nomer = long long;
// Send: number and WAV bytes → the text, or Vremennaya / Brak. Called from up to `parallel` threads.
using Otpravit = std::function<std::string(Nomer seq, const std::string& wav)>;
// Insert one text; raises NeSeychas (nowhere to insert now) or PosleVstavki (already inserted).
using Vstavit = std::function<void(const std::string& tekst)>;
// A window handle of the desktop.
using Okno = std::uintptr_t;
// A rectangle of the screen in pixels: a monitor, a window.
struct Pryamougolnik {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Pryamougolnik&) const = default;
};

// Reads one environment variable; nullopt when it is not set.
using Sreda = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> sreda_processa(const std::string& imya);

// Wall clock (seconds since the Unix epoch, for persisted times) and monotonic clock (for durations).
struct Chasy {
    virtual ~Chasy() = default;
    virtual double seychas() const = 0;
    virtual double monotonno() const = 0;
    // Waits the given number of seconds; a test clock advances itself instead.
    virtual void spat(double sekundy) const = 0;
};

// The real clocks of the machine.
const Chasy& nastoyashchie_chasy();

// Writes a number the way a person reads it: at most six significant digits, no trailing zeros
// (5 not 5.0, 0.5 as 0.5).
std::string chislo_kratko(double x);

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string obrezat(std::string_view s);

// The text with ASCII letters in lower or upper case; every other byte as it is (key names, MIME
// types, window classes).
std::string malenkimi_ascii(std::string s);
std::string zaglavnymi_ascii(std::string s);

// Reads a whole file; nullopt when it does not exist. Other failures raise
// std::filesystem::filesystem_error.
std::optional<std::string> prochitat_esli_est(const std::filesystem::path& put);
// Reads a whole file; a missing one raises too.
std::string prochitat_fayl(const std::filesystem::path& put);

}  // namespace talvo
