// OpenSSL linked into the program (Windows, where it is built in statically).
#include <string>
#include <vector>

#include "yadro/openssl.h"

namespace talvo {

std::vector<std::string> imena_crypto() {
    return {};
}

std::vector<std::string> imena_ssl() {
    return {};
}

OpenSsl zagruzit_openssl(const std::vector<std::string>&, const std::vector<std::string>&) {
    OpenSsl t;
#define TALVO_OPENSSL_SVYAZAT(imya) t.imya = &::imya;
    TALVO_OPENSSL_CRYPTO(TALVO_OPENSSL_SVYAZAT)
    TALVO_OPENSSL_SSL(TALVO_OPENSSL_SVYAZAT)
#undef TALVO_OPENSSL_SVYAZAT
    return t;
}

const OpenSsl& openssl() {
    static const OpenSsl t = zagruzit_openssl({}, {});
    return t;
}

}  // namespace talvo
