#include "yadro/kripto.h"

#include <stdexcept>
#include <vector>

#include "os/sistema.h"
#include "yadro/openssl.h"

namespace talvo {

std::string base64(const std::string& bayty) {
    std::vector<unsigned char> vyhod(4 * ((bayty.size() + 2) / 3) + 1);
    const int n = openssl().EVP_EncodeBlock(
        vyhod.data(), reinterpret_cast<const unsigned char*>(bayty.data()), static_cast<int>(bayty.size()));
    return std::string(reinterpret_cast<const char*>(vyhod.data()), static_cast<size_t>(n));
}

std::optional<std::string> iz_base64(const std::string& tekst) {
    if (tekst.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> vyhod(tekst.size() / 4 * 3 + 1);
    const int n = openssl().EVP_DecodeBlock(
        vyhod.data(), reinterpret_cast<const unsigned char*>(tekst.data()), static_cast<int>(tekst.size()));
    if (n < 0) return std::nullopt;
    size_t dlina = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = tekst.size(); i > 0 && tekst[i - 1] == '=' && dlina > 0; --i) --dlina;
    return std::string(reinterpret_cast<const char*>(vyhod.data()), dlina);
}

std::string base64_url(const std::string& bayty) {
    std::string s = base64(bayty);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (auto& c : s) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return s;
}

namespace {
std::string svertka(const std::string& bayty, const EVP_MD* vid, const char* imya) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int dlina = 0;
    if (openssl().EVP_Digest(bayty.data(), bayty.size(), d, &dlina, vid, nullptr) != 1)
        throw std::runtime_error(std::string(imya) + " не посчитался");
    return std::string(reinterpret_cast<const char*>(d), dlina);
}
}  // namespace

std::string sha1(const std::string& bayty) {
    return svertka(bayty, openssl().EVP_sha1(), "SHA-1");
}
std::string sha256(const std::string& bayty) {
    return svertka(bayty, openssl().EVP_sha256(), "SHA-256");
}

Sha256Potok::Sha256Potok() : kontekst_(openssl().EVP_MD_CTX_new()) {
    if (!kontekst_ || openssl().EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(kontekst_), openssl().EVP_sha256(),
                                                  nullptr) != 1) {
        openssl().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(kontekst_));
        throw std::runtime_error("SHA-256 не посчитался");
    }
}

Sha256Potok::~Sha256Potok() {
    openssl().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(kontekst_));
}

void Sha256Potok::dobavit(const char* dannye, size_t n) {
    if (openssl().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(kontekst_), dannye, n) != 1)
        throw std::runtime_error("SHA-256 не посчитался");
}

std::string Sha256Potok::itog() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int dlina = 0;
    if (openssl().EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(kontekst_), d, &dlina) != 1)
        throw std::runtime_error("SHA-256 не посчитался");
    return std::string(reinterpret_cast<const char*>(d), dlina);
}

std::string shestnadcaterichno(const std::string& bayty) {
    static const char* const cifry = "0123456789abcdef";
    std::string s;
    s.reserve(bayty.size() * 2);
    for (const unsigned char b : bayty) {
        s += cifry[b >> 4];
        s += cifry[b & 0xf];
    }
    return s;
}

bool ravny_bez_utechki(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Every byte is looked at whatever the first difference: the time tells nothing of where it was.
    volatile unsigned char raznitsa = 0;
    for (size_t i = 0; i < a.size(); ++i)
        raznitsa = raznitsa | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return raznitsa == 0;
}

std::string sluchaynye_bayty(size_t n) {
    // The system's own source: the TLS library's generator would first set up its provider machinery,
    // pages the client would then hold while it waits, and a random identifier would load the library.
    std::string s(n, '\0');
    if (!zapolnit_sluchaynym(s.data(), n)) {
        throw std::runtime_error("нет надёжного источника случайных чисел");
    }
    return s;
}

}  // namespace talvo
