#include "os/registr.h"

#include <windows.h>

#include "yadro/utf8.h"

namespace talvo::os {

namespace {
// One LCMapStringEx over the whole text in the invariant locale; the text as it was when the system
// refuses it.
std::string otobrazit(const std::string& s, DWORD kak) {
    const std::u16string u = utf8::v_utf16(s);
    if (u.empty()) return s;
    const auto* iz = reinterpret_cast<const wchar_t*>(u.data());
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, kak, iz, static_cast<int>(u.size()), nullptr, 0,
                                  nullptr, nullptr, 0);
    if (n <= 0) return s;
    std::u16string out(static_cast<size_t>(n), u'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, kak, iz, static_cast<int>(u.size()),
                        reinterpret_cast<wchar_t*>(out.data()), n, nullptr, nullptr, 0) != n)
        return s;
    return utf8::iz_utf16(out);
}
}  // namespace

// Windows has no full case folding; its lower case serves for comparing (one-to-many foldings such
// as ß → ss are the difference, and no text the client compares depends on them).
std::string slozhit_registr(const std::string& s) {
    return otobrazit(s, LCMAP_LOWERCASE);
}

// Windows' upper case; it differs from the title case only for the four digraph letters (ǆ → Ǆ, not ǅ).
char32_t zaglavnaya(char32_t k) {
    std::string s;
    utf8::dobavit(s, k);
    const auto v = utf8::razobrat(otobrazit(s, LCMAP_UPPERCASE));
    return v.size() == 1 ? v[0] : k;
}

}  // namespace talvo::os
