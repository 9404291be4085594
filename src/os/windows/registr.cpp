#include "os/registr.h"

#include <windows.h>

#include <cstdint>

#include "os/biblioteka.h"
#include "os/windows/shiroko.h"

namespace talvo::os {

namespace {
// One LCMapStringEx over the whole text in the invariant locale; the text as it was when the system
// refuses it.
std::string otobrazit(const std::string& s, DWORD kak) {
    const std::wstring u = shiroko(s);
    if (u.empty()) return s;
    const wchar_t* iz = u.data();
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, kak, iz, static_cast<int>(u.size()), nullptr, 0,
                                  nullptr, nullptr, 0);
    if (n <= 0) return s;
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, kak, iz, static_cast<int>(u.size()), out.data(), n, nullptr,
                        nullptr, 0) != n)
        return s;
    return uzko(out);
}
}  // namespace

// Windows has no full case folding; its lower case serves for comparing (one-to-many foldings such
// as ß → ss are the difference, and no text the client compares depends on them).
std::string slozhit_registr(const std::string& s) {
    return otobrazit(s, LCMAP_LOWERCASE);
}

// Windows' upper case; it differs from the title case only for the four digraph letters (ǆ → Ǆ, not ǅ).
char32_t zaglavnaya(char32_t k) {
    // One character: one UTF-16 unit, or a surrogate pair.
    std::wstring w;
    if (k >= 0x10000) {
        w = {static_cast<wchar_t>(0xD800 + ((k - 0x10000) >> 10)),
             static_cast<wchar_t>(0xDC00 + ((k - 0x10000) & 0x3FF))};
    } else {
        w = {static_cast<wchar_t>(k)};
    }
    wchar_t out[4] = {};
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(),
                                  static_cast<int>(w.size()), out, 4, nullptr, nullptr, 0);
    if (n == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
    if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
    return k;
}

namespace {
// The word boundaries of Windows' own ICU (icu.dll, Windows 10 1903 and later), by its C functions,
// whose names carry no version there. UChar is a 16-bit unit, as wchar_t is on Windows.
constexpr int UBRK_WORD = 1;
constexpr int32_t UBRK_DONE = -1;
constexpr int32_t UBRK_WORD_NONE = 0;
constexpr int32_t UBRK_WORD_NONE_LIMIT = 100;

struct Icu {
    Biblioteka lib;
    void* (*ubrk_open)(int vid, const char* yazyk, const wchar_t* tekst, int32_t dlina,
                       int* oshibka) = nullptr;
    void (*ubrk_close)(void* granitsy) = nullptr;
    int32_t (*ubrk_next)(void* granitsy) = nullptr;
    int32_t (*ubrk_getRuleStatus)(void* granitsy) = nullptr;
    bool gotov = false;
};

const Icu& icu() {
    static const Icu i = [] {
        Icu t;
        t.lib = Biblioteka::otkryt({"icu.dll"});
        if (!t.lib) return t;
        bool vse = t.lib.vzyat(t.ubrk_open, "ubrk_open");
        vse = t.lib.vzyat(t.ubrk_close, "ubrk_close") && vse;
        vse = t.lib.vzyat(t.ubrk_next, "ubrk_next") && vse;
        vse = t.lib.vzyat(t.ubrk_getRuleStatus, "ubrk_getRuleStatus") && vse;
        t.gotov = vse;
        return t;
    }();
    return i;
}
}  // namespace

bool granitsy_slov_umeet() {
    return icu().gotov;
}

std::optional<size_t> slov_po_granitsam(const std::string& kusok) {
    const Icu& i = icu();
    if (!i.gotov) return std::nullopt;
    const std::wstring u = shiroko(kusok);
    int oshibka = 0;
    void* granitsy = i.ubrk_open(UBRK_WORD, "", u.data(), static_cast<int32_t>(u.size()), &oshibka);
    if (granitsy == nullptr || oshibka > 0) {
        if (granitsy != nullptr) i.ubrk_close(granitsy);
        return std::nullopt;
    }
    // Each boundary's rule status tells what the piece before it was; the "none" range is white space
    // and punctuation.
    size_t n = 0;
    while (i.ubrk_next(granitsy) != UBRK_DONE) {
        const int32_t vid = i.ubrk_getRuleStatus(granitsy);
        if (vid < UBRK_WORD_NONE || vid >= UBRK_WORD_NONE_LIMIT) ++n;
    }
    i.ubrk_close(granitsy);
    return n;
}

}  // namespace talvo::os
