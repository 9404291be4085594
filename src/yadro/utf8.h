// Text measured the way a person counts it: in characters (Unicode code points), not bytes.
// Journal lines count characters, reasons in the queue's files are cut to characters, and menu
// items split words on Unicode white space.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::utf8 {

// Characters in a UTF-8 text; a byte that starts no valid sequence counts as one character.
size_t simvolov(const std::string& s);

// The first `n` characters, never cutting a character in half.
std::string pervye(const std::string& s, size_t n);

// The text with U+FFFD in place of every invalid sequence (a lead byte with the continuation bytes
// that still fit it is one sequence; any other invalid byte is one).
std::string ispravit(std::string_view bayty);

// Whether the bytes are valid UTF-8 as they stand: no overlong forms, surrogates, values past
// U+10FFFF or cut sequences.
bool veren(std::string_view bayty);

// Appends the UTF-8 form of one code point.
void dobavit(std::string& out, char32_t kod);

// The text's UTF-16 code units (characters past U+FFFF as surrogate pairs); invalid sequences
// become U+FFFD as below.
std::u16string v_utf16(const std::string& s);
// The reverse: UTF-16 code units as UTF-8; a surrogate without its pair becomes U+FFFD.
std::string iz_utf16(std::u16string_view s);

// A path from UTF-8 text and back. A path's own conversions use the system's code page on Windows, so
// every path that comes from or goes into the client's text passes here.
std::filesystem::path v_put(const std::string& s);
std::string iz_puti(const std::filesystem::path& p);

// The text's code points; invalid sequences become U+FFFD as above.
std::vector<char32_t> razobrat(const std::string& s);
std::string sobrat(const std::vector<char32_t>& kody);

// Unicode white space (the set that splits words: ASCII space and controls \t\n\v\f\r, \x1c-\x1f,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool probel(char32_t c);

// The text without Unicode white space at either end.
std::string obrezat(const std::string& s);

// The words of a text: maximal runs of non-white-space characters.
std::vector<std::string> slova(const std::string& s);

// Whether a character belongs to a script written without spaces between words: Han, Hiragana,
// Katakana, Bopomofo, Thai, Lao, Khmer, Myanmar and the Tai scripts.
bool bez_probelov(char32_t c);

// How many words a person counts in a text. A run of non-white-space characters is one word,
// punctuation included, unless it holds characters of a script written without spaces: then the
// platform's word boundaries count its words, and where the platform has none, slov_po_znakam does.
size_t chislo_slov(const std::string& s);

// The words of one such run without the platform's word boundaries: each Han or kana character is a
// word, and so is each stretch of other characters around them that is more than punctuation (a Thai
// run without Han or kana stays one word).
size_t slov_po_znakam(const std::vector<char32_t>& kusok);

// Full Unicode case folding, for comparing without regard to case.
std::string bez_registra(const std::string& s);
// The same for a text of ASCII and basic Cyrillic (U+0400..U+045F) alone, by their simple rules;
// nothing for any other text.
std::optional<std::string> bez_registra_prosto(const std::string& s);

// The text with its first character in upper case.
std::string s_bolshoy(const std::string& s);

}  // namespace talvo::utf8
