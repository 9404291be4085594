// The WebSocket client's network-facing parsers: the handshake answer and the frame reader. Any bytes
// from the peer give messages or Obryv, never a crash, and never more memory than the message bound.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "set/potok.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string vhod(reinterpret_cast<const char*>(data), size);
    std::size_t poz = 0;
    // The peer's bytes arrive in reads of varying size, as from a socket.
    const talvo::Chitat chitat = [&](char* kuda, std::size_t n) {
        const std::size_t m = std::min({n, vhod.size() - poz, static_cast<std::size_t>(1 + poz % 13)});
        std::copy_n(vhod.data() + poz, m, kuda);
        poz += m;
        return m;
    };
    try {
        std::string bufer;
        const std::string golova = talvo::prochitat_golovu(chitat, bufer);
        try {
            talvo::proverit_otvet(golova, "dGhlIHNhbXBsZSBub25jZQ==");
        } catch (const talvo::Obryv&) {
        }
        std::size_t pongov = 0;
        talvo::ChitatelKadrov c(
            chitat, [&](std::string_view p) { pongov += p.size(); }, 4096);
        c.polozhit(bufer);
        for (;;) {
            const talvo::Soobshchenie m = c.poluchit();
            if (m.dannye.size() > 4096) __builtin_trap();
        }
    } catch (const talvo::Obryv&) {
    }
    return 0;
}
