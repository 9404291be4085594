#include "set/rthook_ssl.h"

#include <cstdlib>
#include <filesystem>

#include "os/zapusk.h"

namespace talvo {

std::optional<std::string> nayti_svyazku(const Sreda& sreda,
                                         const std::function<bool(const std::string&)>& est) {
    if (auto v = sreda("SSL_CERT_FILE"); v && !v->empty()) return std::nullopt;
    if (est("/usr/lib/ssl/cert.pem")) return std::nullopt;
    for (const char* put : SVYAZKI_SERTIFIKATOV) {
        if (est(put)) return std::string(put);
    }
    return std::nullopt;
}

void rthook_ssl() {
    auto put = nayti_svyazku(sreda_processa, [](const std::string& p) {
        std::error_code e;
        return std::filesystem::exists(p, e);
    });
    if (put) os::ustanovit_peremennuyu("SSL_CERT_FILE", *put);
}

}  // namespace talvo
