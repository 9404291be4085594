// OpenSSL as one table of the functions the client calls: TLS, digests and Base64. On Linux it is
// opened at the first use, so that the short commands (--version, toggle) start without it; where the
// program links it (Windows) the table holds the linked functions. The entries carry the library's own
// names and types, so a call reads as the library's documentation does.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace talvo {

// The functions taken, by library (crypto, then ssl, which needs it).
// clang-format off
#define TALVO_OPENSSL_CRYPTO(F)                                                                       \
    F(ERR_get_error) F(ERR_error_string_n) F(ERR_clear_error) F(EVP_EncodeBlock) F(EVP_DecodeBlock)   \
    F(EVP_Digest) F(EVP_sha1) F(EVP_sha256) F(EVP_MD_CTX_new) F(EVP_MD_CTX_free) F(EVP_DigestInit_ex) \
    F(EVP_DigestUpdate) F(EVP_DigestFinal_ex) F(d2i_X509) F(X509_free)                              \
    F(X509_STORE_add_cert) F(X509_VERIFY_PARAM_set1_ip_asc) F(X509_verify_cert_error_string)          \
    F(a2i_IPADDRESS) F(ASN1_OCTET_STRING_free)
#define TALVO_OPENSSL_SSL(F)                                                                       \
    F(TLS_client_method) F(SSL_CTX_new) F(SSL_CTX_free) F(SSL_CTX_ctrl) F(SSL_CTX_set_options)     \
    F(SSL_CTX_set_default_verify_paths) F(SSL_CTX_get_cert_store) F(SSL_CTX_set_verify) F(SSL_new) \
    F(SSL_free) F(SSL_set_fd) F(SSL_get0_param) F(SSL_set1_host) F(SSL_ctrl) F(SSL_connect)        \
    F(SSL_get_error) F(SSL_get_verify_result) F(SSL_read) F(SSL_write) F(SSL_pending)
// clang-format on

struct OpenSsl {
#define TALVO_OPENSSL_POLE(imya) decltype(&::imya) imya = nullptr;
    TALVO_OPENSSL_CRYPTO(TALVO_OPENSSL_POLE)
    TALVO_OPENSSL_SSL(TALVO_OPENSSL_POLE)
#undef TALVO_OPENSSL_POLE
};

// The library could not be opened: which one and why.
struct OpenSslNet : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The libraries' names, crypto's then ssl's, in the order tried ({} where the program links them).
std::vector<std::string> imena_crypto();
std::vector<std::string> imena_ssl();

// Opens the first of each list that loads and takes the table. A library that does not load, or lacks
// a function, is OpenSslNet naming the library and the loader's reason.
OpenSsl zagruzit_openssl(const std::vector<std::string>& crypto, const std::vector<std::string>& ssl);

// The process's table: loaded at the first call and kept; a failure is raised again at every call.
const OpenSsl& openssl();

}  // namespace talvo
