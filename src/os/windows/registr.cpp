#include "os/registr.h"

#include <windows.h>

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

}  // namespace talvo::os
