// Upper and lower case beyond ASCII, and the words of text written without spaces: the Unicode tables
// and dictionaries the platform carries (ICU's on Linux, opened at the first use, the system's own on
// Windows), so that the client ships no tables of its own. Where ICU is missing on Linux, only ASCII has
// a case and no word boundaries are known.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace talvo::os {

// Full case folding of a UTF-8 text, for comparing without regard to case ("Straße" and "STRASSE"
// fold alike where the platform's tables say so).
std::string slozhit_registr(const std::string& s);

// The title case of one character: its upper case as a word's first letter (ǆ → ǅ).
char32_t zaglavnaya(char32_t k);

// Linux only (the tray's right-to-left labels): a character's general category and bidirectional class
// in ICU's numbering (UCharCategory, UCharDirection); 0 (unassigned, left to right) without ICU.
int kategoriya_znaka(char32_t k);
int napravlenie_znaka(char32_t k);

// Whether the platform finds word boundaries in text written without spaces between words (Chinese,
// Japanese, Thai, Lao, Khmer, Burmese) by its dictionaries. Windows has them in its own icu.dll since
// Windows 10 1903; where that library is missing this says no.
bool granitsy_slov_umeet();

// The words that those boundaries find in one run of text without white space: letters, numbers,
// ideographs and kana count, punctuation between them does not. Nothing when the platform has no word
// boundaries (granitsy_slov_umeet).
std::optional<size_t> slov_po_granitsam(const std::string& kusok);

}  // namespace talvo::os
