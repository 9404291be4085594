#include "os/registr.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace talvo::os {

std::string slozhit_registr(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).foldCase().toUTF8String(out);
    return out;
}

char32_t zaglavnaya(char32_t k) {
    return static_cast<char32_t>(u_totitle(static_cast<UChar32>(k)));
}

bool granitsy_slov_umeet() {
    return true;
}

std::optional<size_t> slov_po_granitsam(const std::string& kusok) {
    UErrorCode oshibka = U_ZERO_ERROR;
    const std::unique_ptr<icu::BreakIterator> granitsy(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), oshibka));
    if (U_FAILURE(oshibka) || !granitsy) return std::nullopt;
    const icu::UnicodeString tekst = icu::UnicodeString::fromUTF8(kusok);  // the iterator keeps a reference
    granitsy->setText(tekst);
    // Each boundary's rule status tells what the piece before it was; the "none" range is white space
    // and punctuation.
    size_t n = 0;
    for (int32_t g = granitsy->next(); g != icu::BreakIterator::DONE; g = granitsy->next()) {
        const int32_t vid = granitsy->getRuleStatus();
        if (vid < UBRK_WORD_NONE || vid >= UBRK_WORD_NONE_LIMIT) ++n;
    }
    return n;
}

}  // namespace talvo::os
