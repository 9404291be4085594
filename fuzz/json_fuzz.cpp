// JSON state files: any bytes either parse or give a readable error, and a parsed value comes back
// equal from every written form (compact, one-line record, indented), each parsed again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "yadro/json_formy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string tekst(reinterpret_cast<const char*>(data), size);
    std::optional<talvo::Json> j;
    try {
        j = talvo::json_razobrat(tekst);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // Outside the try: a written form that does not parse again is a failure, not an answer.
    for (const std::string& forma :
         {talvo::json_szhato(*j), talvo::json_stroka(*j), talvo::json_s_otstupom(*j)}) {
        if (talvo::json_razobrat(forma) != *j) __builtin_trap();
    }
    (void)talvo::json_literal(*j);
    return 0;
}
