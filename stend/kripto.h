// Small cryptographic helpers of the stand: secure random bytes, SHA-256, HMAC-SHA-256 and
// URL-safe Base64 without padding (what JWT and PKCE use).
#pragma once

#include <string>

namespace stend {

std::string sluchaynye_bajty(std::size_t n);       // from the system's secure source
std::string sluchaynyy_id(std::size_t bajt = 24);  // URL-safe Base64 of random bytes
std::string sha256(const std::string& dannye);     // raw 32 bytes
std::string hmac_sha256(const std::string& klyuch, const std::string& dannye);  // raw 32 bytes
std::string base64url(const std::string& dannye);                               // no "=" padding
bool iz_base64url(const std::string& tekst, std::string& dannye);               // false when not Base64
bool ravny_postoyanno(const std::string& a, const std::string& b);              // constant-time compare

}  // namespace stend
