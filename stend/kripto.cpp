#include "kripto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace stend {

std::string sluchaynye_bajty(std::size_t n) {
    std::string s(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes отказал");
    return s;
}

std::string sluchaynyy_id(std::size_t bajt) {
    return base64url(sluchaynye_bajty(bajt));
}

std::string sha256(const std::string& dannye) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(dannye.data(), dannye.size(), d, &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 отказал");
    return std::string(reinterpret_cast<char*>(d), n);
}

std::string hmac_sha256(const std::string& klyuch, const std::string& dannye) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), klyuch.data(), static_cast<int>(klyuch.size()),
              reinterpret_cast<const unsigned char*>(dannye.data()), dannye.size(), d, &n))
        throw std::runtime_error("HMAC отказал");
    return std::string(reinterpret_cast<char*>(d), n);
}

namespace {
const char ALFAVIT[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int znachenie(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

std::string base64url(const std::string& dannye) {
    std::string v;
    v.reserve((dannye.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(dannye[k]); };
    for (; i + 3 <= dannye.size(); i += 3) {
        const unsigned x = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        v += ALFAVIT[(x >> 18) & 63];
        v += ALFAVIT[(x >> 12) & 63];
        v += ALFAVIT[(x >> 6) & 63];
        v += ALFAVIT[x & 63];
    }
    const std::size_t ost = dannye.size() - i;
    if (ost == 1) {
        const unsigned x = b(i) << 16;
        v += ALFAVIT[(x >> 18) & 63];
        v += ALFAVIT[(x >> 12) & 63];
    } else if (ost == 2) {
        const unsigned x = (b(i) << 16) | (b(i + 1) << 8);
        v += ALFAVIT[(x >> 18) & 63];
        v += ALFAVIT[(x >> 12) & 63];
        v += ALFAVIT[(x >> 6) & 63];
    }
    return v;
}

bool iz_base64url(const std::string& tekst, std::string& dannye) {
    std::string t = tekst;
    while (!t.empty() && t.back() == '=') t.pop_back();
    if (t.size() % 4 == 1) return false;
    dannye.clear();
    unsigned x = 0;
    int bity = 0;
    for (char c : t) {
        const int z = znachenie(c);
        if (z < 0) return false;
        x = (x << 6) | static_cast<unsigned>(z);
        bity += 6;
        if (bity >= 8) {
            bity -= 8;
            dannye += static_cast<char>((x >> bity) & 0xFF);
        }
    }
    return true;
}

bool ravny_postoyanno(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace stend
