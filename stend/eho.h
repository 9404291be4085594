// A test-only WebSocket echo route, /_stend/eho, for checking a client's framing against Boost.Beast:
// every message comes back as it was (one frame, whatever its length), and a few text commands make
// the stand send what a gateway rarely does (fragments with a ping between them, a bare close, a
// handshake answer with a wrong accept value).
#pragma once

#include "live.h"
#include "server.h"

namespace stend {

// Takes over the connection for one echo session, until it ends.
template <class Potok>
void eho_sessiya(Potok& potok, LiveZapros zapros, const Zapros& z);

}  // namespace stend
