// HTTP answers read from the warm connection: any bytes, in any split, either give an answer or a
// readable error, and the same bytes in one piece give the same result: the same answer, or an error
// both ways.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "set/net.h"

namespace {
std::string razobrat(const std::string& s, size_t shag) {
    talvo::RazborOtveta r;
    try {
        bool gotov = false;
        for (size_t i = 0; i < s.size() && !gotov; i += shag)
            gotov = r.dobavit(s.data() + i, std::min(shag, s.size() - i));
        if (!gotov) gotov = r.dobavit(nullptr, 0, true);
        (void)talvo::otvet_iz(r.status(), r.telo());
        return std::to_string(r.status()) + "|" + r.telo() + "|" + (r.zakroet() ? "z" : "");
    } catch (const std::runtime_error&) {
        return "oshibka";
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t shag = 1 + data[0] % 7;
    const std::string s(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string celikom = razobrat(s, s.size() + 1);
    const std::string kuskami = razobrat(s, shag);
    if (celikom != kuskami) __builtin_trap();
    return 0;
}
