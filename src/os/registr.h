// Upper and lower case beyond ASCII: the Unicode case tables the platform carries (ICU's on Linux,
// the system's own on Windows), so that the client ships no tables of its own.
#pragma once

#include <string>

namespace talvo::os {

// Full case folding of a UTF-8 text, for comparing without regard to case ("Straße" and "STRASSE"
// fold alike where the platform's tables say so).
std::string slozhit_registr(const std::string& s);

// The title case of one character: its upper case as a word's first letter (ǆ → ǅ).
char32_t zaglavnaya(char32_t k);

}  // namespace talvo::os
