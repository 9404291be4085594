// Certificate bundle discovery, run at process start before any module of the client.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "yadro/obshchee.h"

namespace talvo {

inline constexpr const char* SVYAZKI_SERTIFIKATOV[] = {"/etc/ssl/certs/ca-certificates.crt",
                                                       "/etc/pki/tls/certs/ca-bundle.crt",
                                                       "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};

// When SSL_CERT_FILE is unset or empty and OpenSSL's own default bundle is missing, the first bundle of
// the list that exists; else nothing. The caller sets SSL_CERT_FILE to it.
std::optional<std::string> nayti_svyazku(const Sreda& sreda,
                                         const std::function<bool(const std::string&)>& est);

// Sets SSL_CERT_FILE for this process when a bundle was found.
void rthook_ssl();

}  // namespace talvo
