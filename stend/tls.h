// TLS of the stand: a self-signed CA made at start (written as ca.pem for the client's
// SSL_CERT_FILE) and a server certificate for 127.0.0.1 and localhost signed by it.
#pragma once

#include <filesystem>
#include <string>

namespace stend {

struct TlsKlyuchi {
    std::string sertifikat_pem;  // the server certificate, then the CA
    std::string klyuch_pem;      // the server's private key
    std::filesystem::path ca;    // where ca.pem was written
};

// Makes both certificates (valid from one day ago for 30 days) and writes papka/ca.pem.
TlsKlyuchi sdelat_tls(const std::filesystem::path& papka);

}  // namespace stend
