// Ogg pages and WAV files: any bytes either parse or give a readable error; a parsed stream's
// packets rebuild into pages that parse to the same packets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zvuk/szhatie.h"
#include "zvuk/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bayty(reinterpret_cast<const char*>(data), size);
    try {
        const auto stranicy = talvo::razobrat_ogg(bayty);
        for (const auto& s : stranicy) {
            if (s.pakety.size() > 50) continue;
            try {
                const std::string snova =
                    talvo::sobrat_stranicu(s.flag & 6, s.granula, s.serial, 0, s.pakety);
                if (talvo::razobrat_ogg(snova).front().pakety != s.pakety) __builtin_trap();
            } catch (const talvo::NetKodeka&) {
                // more lacing values than one page holds
            }
        }
    } catch (const talvo::PlohoyOgg&) {
    }
    try {
        const talvo::Wav w = talvo::prochitat_wav(bayty);
        if (w.dannye.size() > size) __builtin_trap();
    } catch (const talvo::PlohoyWav&) {
    }
    return 0;
}
