// Small byte tools of the client: Base64 forms, digests and bytes from a cryptographically secure source.
// The login (PKCE, the stored token's marks) and the WebSocket client (key, masks) both use them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

std::string base64(const std::string& bayty);
// None when the text is not Base64 (its length not a multiple of 4, a foreign character).
std::optional<std::string> iz_base64(const std::string& tekst);
std::string base64_url(const std::string& bayty);  // URL-safe, without "="

std::string sha1(const std::string& bayty);    // 20 raw bytes
std::string sha256(const std::string& bayty);  // 32 raw bytes

// SHA-256 of bytes that arrive piece by piece (a download hashed while it is written).
class Sha256Potok {
  public:
    Sha256Potok();
    ~Sha256Potok();
    Sha256Potok(const Sha256Potok&) = delete;
    Sha256Potok& operator=(const Sha256Potok&) = delete;
    void dobavit(const char* dannye, size_t n);
    std::string itog();  // 32 raw bytes; the object is spent

  private:
    void* kontekst_;
};

// Bytes as lower-case hexadecimal digits.
std::string shestnadcaterichno(const std::string& bayty);

// Whether two secrets are equal, in a time that depends only on their length.
bool ravny_bez_utechki(std::string_view a, std::string_view b);

// From a cryptographically secure source; throws when the system has none.
std::string sluchaynye_bayty(size_t n);

}  // namespace talvo
