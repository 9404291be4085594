// Interface languages: every text a person sees is taken here by key, in the current language,
// with English and then Russian behind it. The journal is Russian whatever the language.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "yadro/config.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"

namespace talvo::yazyki {

// The 19 languages in the order of the window's list: code and own name.
extern const std::vector<std::pair<std::string, std::string>> YAZYKI;
// Right-to-left languages.
extern const std::vector<std::string> RTL;
// The fallback chain behind the current language.
extern const std::vector<std::string> ZAPAS;
// Aliases accepted when a system locale is read.
extern const std::map<std::string, std::string> SINONIMY;
// Where the Windows installer leaves the language of its wizard (under HKEY_CURRENT_USER).
inline constexpr const char* KLYUCH_USTANOVKI = "Software\\Talvo";
inline constexpr const char* IMYA_USTANOVKI = "YazykUstanovki";

bool izvestnyy(const std::string& kod);

// The folder of the language files: beside the program, else the installed share folder, else the
// source tree (a build that was not installed).
std::filesystem::path papka();
// Points the module at another folder and forgets every cached table (tests, tools).
void zadat_papku(const std::filesystem::path& p);

std::filesystem::path fail(const std::string& kod);

// One language file's table, without fallback; read once per process (a broken file is empty).
const Json& stroki_yazyka(const std::string& kod);

// A locale text ("pt_BR.UTF-8", "zh-Hans-CN", "C") to one of the 19 codes.
std::optional<std::string> kod_iz(const std::optional<std::string>& lokal);

// Windows: the interface language and the user's locale names, as the system reports them.
// Elsewhere the list is empty. Replaceable for tests of the Windows branch.
using ChitatelLokaleyWindows = std::function<std::vector<std::string>()>;
std::vector<std::string> lokali_windows();

// What the system says about its language, most authoritative first.
std::vector<std::string> kandidaty(const Sreda& sreda = sreda_processa, bool windows = na_windows(),
                                   const ChitatelLokaleyWindows& windows_lokali = lokali_windows);
// The system language: the first candidate that names one of the 19, else "en".
std::string sistemnyy(const Sreda& sreda = sreda_processa, bool windows = na_windows(),
                      const ChitatelLokaleyWindows& windows_lokali = lokali_windows);
// The setting `yazyk` when it is one of the 19 codes, else the system language.
std::string vybrat(const Json& nastroyka, const Sreda& sreda = sreda_processa, bool windows = na_windows());
// Sets the process-wide language from the setting and returns it.
std::string ustanovit(const Json& nastroyka, const Sreda& sreda = sreda_processa,
                      bool windows = na_windows());
// This thread's forced code, else the process-wide one.
std::string tekushchiy();
// The language the services should answer in: the process-wide code, never the forced one.
std::string dlya_servera();

// Inside its life this thread's texts are Russian (for journal lines); scopes nest.
class PoRusski {
  public:
    PoRusski();
    ~PoRusski();
    PoRusski(const PoRusski&) = delete;
    PoRusski& operator=(const PoRusski&) = delete;

  private:
    std::optional<std::string> prezhniy_;
};

template <class F>
auto po_russki(F&& f) {
    PoRusski scope;
    return std::forward<F>(f)();
}

bool rtl(const std::optional<std::string>& kod = std::nullopt);

// Named values for a template's {name} placeholders.
using Znacheniya = std::vector<std::pair<std::string, std::string>>;

// The text of a key; "" when no language of the chain has a string for it. Without values the
// stored template comes back untouched; with values, {name} is filled and {{ }} become { }.
std::string t(const std::string& klyuch);
std::string t(const std::string& klyuch, const Znacheniya& znacheniya);

// The plural category of a number in a language (default: the current one).
std::string forma(double n, const std::optional<std::string>& kod = std::nullopt);
// The plural text for a number: {n} is the number, other placeholders from the values.
std::string mn(double n, const std::string& klyuch, const Znacheniya& znacheniya = {});

// A hotkey's display name; the fallback, else the name in capitals.
std::string imya_klavishi(const std::string& imya, const std::string& zapasnoe = "");

// Every key of a language merged over its fallbacks, for the page.
Json vse_stroki(const std::optional<std::string>& kod = std::nullopt);

// A pattern that takes the values back out of a text made from a key's template.
class Obrazec {
  public:
    explicit Obrazec(const std::string& shablon);
    std::optional<std::map<std::string, std::string>> razobrat(const std::string& tekst) const;
    const std::vector<std::string>& imena() const { return imena_; }

  private:
    std::regex re_;
    std::vector<std::string> imena_;
};
Obrazec obrazec(const std::string& klyuch);

// Windows installer's language: read once and removed from the registry. The reader does both.
using ChitatelUstanovki = std::function<std::optional<std::string>()>;
std::optional<std::string> yazyk_ustanovki(const ChitatelUstanovki& chitatel);
// The installer's language when the setting is empty and the installer ran in a language other
// than the system's; else nothing.
std::optional<std::string> iz_ustanovki(const Json& nastroyka, const std::optional<std::string>& ustanovki,
                                        const Sreda& sreda = sreda_processa, bool windows = na_windows());

// A class constant whose value is the text of its key at each read.
class Stroka {
  public:
    explicit constexpr Stroka(const char* klyuch) : klyuch_(klyuch) {}
    std::string tekst() const { return t(klyuch_); }
    operator std::string() const { return tekst(); }  // NOLINT: reads as a text constant
    const char* klyuch() const { return klyuch_; }

  private:
    const char* klyuch_;
};

}  // namespace talvo::yazyki
