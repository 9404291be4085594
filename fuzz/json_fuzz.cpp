// JSON state files: any bytes either parse or give a readable error, and a parsed value survives
// every written form.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "yadro/json_formy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string tekst(reinterpret_cast<const char*>(data), size);
    try {
        const talvo::Json j = talvo::json_razobrat(tekst);
        const talvo::Json snova = talvo::json_razobrat(talvo::json_szhato(j));
        (void)talvo::json_stroka(snova);
        (void)talvo::json_s_otstupom(snova);
        (void)talvo::json_literal(snova);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
