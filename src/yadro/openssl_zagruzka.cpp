// OpenSSL opened while the program runs (Linux): the program does not link it.
#include <string>
#include <vector>

#include "os/biblioteka.h"
#include "yadro/openssl.h"

namespace talvo {

std::vector<std::string> imena_crypto() {
    return {"libcrypto.so.3"};
}

std::vector<std::string> imena_ssl() {
    return {"libssl.so.3"};
}

namespace {

template <class Vzyat>
void otkryt(const std::vector<std::string>& imena, Vzyat vzyat) {
    Biblioteka b = Biblioteka::otkryt(imena);
    if (!b) throw OpenSslNet("OpenSSL не загрузилась (" + b.oshibka() + ")");
    vzyat(b);
    if (!b.nedostayet().empty()) throw OpenSslNet(b.imya() + ": нет функции " + b.nedostayet().front());
    // Connections of other threads may still run while the process exits: the library stays.
    b.ostavit_navsegda();
}

}  // namespace

OpenSsl zagruzit_openssl(const std::vector<std::string>& crypto, const std::vector<std::string>& ssl) {
    OpenSsl t;
#define TALVO_OPENSSL_VZYAT(imya) b.vzyat(t.imya, #imya);
    otkryt(crypto, [&t](Biblioteka& b) { TALVO_OPENSSL_CRYPTO(TALVO_OPENSSL_VZYAT) });
    otkryt(ssl, [&t](Biblioteka& b) { TALVO_OPENSSL_SSL(TALVO_OPENSSL_VZYAT) });
#undef TALVO_OPENSSL_VZYAT
    return t;
}

const OpenSsl& openssl() {
    return odin_raz<OpenSsl, OpenSslNet>([] { return zagruzit_openssl(imena_crypto(), imena_ssl()); });
}

}  // namespace talvo
