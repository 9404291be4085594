#include "tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace stend {

namespace {

template <class T, void (*F)(T*)>
struct Udalit {
    void operator()(T* p) const { F(p); }
};
using Klyuch = std::unique_ptr<EVP_PKEY, Udalit<EVP_PKEY, EVP_PKEY_free>>;
using Sert = std::unique_ptr<X509, Udalit<X509, X509_free>>;

void proverit(bool ok, const char* chto) {
    if (!ok) throw std::runtime_error(std::string("TLS: ") + chto);
}

Klyuch novyy_klyuch() {
    Klyuch k(EVP_EC_gen("P-256"));
    proverit(k != nullptr, "ключ EC не создан");
    return k;
}

void rasshirenie(X509* s, X509* izdatel, int nid, const char* znachenie) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, izdatel, s, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, znachenie);
    proverit(e != nullptr, "расширение не создано");
    X509_add_ext(s, e, -1);
    X509_EXTENSION_free(e);
}

Sert novyy_sert(EVP_PKEY* klyuch, const char* cn, X509* izdatel, EVP_PKEY* klyuch_izdatelya, bool ca) {
    Sert s(X509_new());
    proverit(s != nullptr, "X509_new");
    X509_set_version(s.get(), 2);
    unsigned char nomer[16];
    proverit(RAND_bytes(nomer, sizeof nomer) == 1, "RAND_bytes");
    nomer[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(nomer, sizeof nomer, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(s.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(s.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(s.get()), 30L * 86400);
    X509_set_pubkey(s.get(), klyuch);
    X509_NAME* imya = X509_get_subject_name(s.get());
    X509_NAME_add_entry_by_txt(imya, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("talvo-stend"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(imya, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509* iz = izdatel ? izdatel : s.get();
    X509_set_issuer_name(s.get(), X509_get_subject_name(iz));
    if (ca) {
        rasshirenie(s.get(), iz, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        rasshirenie(s.get(), iz, NID_key_usage, "critical,keyCertSign,cRLSign");
        rasshirenie(s.get(), iz, NID_subject_key_identifier, "hash");
    } else {
        rasshirenie(s.get(), iz, NID_basic_constraints, "critical,CA:FALSE");
        rasshirenie(s.get(), iz, NID_key_usage, "critical,digitalSignature");
        rasshirenie(s.get(), iz, NID_ext_key_usage, "serverAuth");
        rasshirenie(s.get(), iz, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        rasshirenie(s.get(), iz, NID_authority_key_identifier, "keyid:always");
    }
    proverit(X509_sign(s.get(), klyuch_izdatelya ? klyuch_izdatelya : klyuch, EVP_sha256()) > 0, "подпись");
    return s;
}

template <class F>
std::string v_pem(F&& pisat) {
    std::unique_ptr<BIO, Udalit<BIO, BIO_free_all>> b(BIO_new(BIO_s_mem()));
    proverit(b && pisat(b.get()), "PEM не записан");
    char* d = nullptr;
    const long n = BIO_get_mem_data(b.get(), &d);
    return std::string(d, static_cast<std::size_t>(n));
}

}  // namespace

TlsKlyuchi sdelat_tls(const std::filesystem::path& papka) {
    Klyuch k_ca = novyy_klyuch();
    Sert ca = novyy_sert(k_ca.get(), "talvo-stend CA", nullptr, nullptr, true);
    Klyuch k_srv = novyy_klyuch();
    Sert srv = novyy_sert(k_srv.get(), "127.0.0.1", ca.get(), k_ca.get(), false);

    const std::string ca_pem = v_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
    TlsKlyuchi t;
    t.sertifikat_pem = v_pem([&](BIO* b) { return PEM_write_bio_X509(b, srv.get()) == 1; }) + ca_pem;
    t.klyuch_pem = v_pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, k_srv.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    t.ca = papka / "ca.pem";
    std::ofstream f(t.ca, std::ios::binary | std::ios::trunc);
    f << ca_pem;
    if (!f) throw std::runtime_error("TLS: не записан " + t.ca.string());
    return t;
}

}  // namespace stend
