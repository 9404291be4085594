#include "os/registr.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace talvo::os {

std::string slozhit_registr(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).foldCase().toUTF8String(out);
    return out;
}

char32_t zaglavnaya(char32_t k) {
    return static_cast<char32_t>(u_totitle(static_cast<UChar32>(k)));
}

}  // namespace talvo::os
