// String values under the current user's registry key (Windows). Where the system has no registry,
// reads give nothing and changes fail.
#pragma once

#include <optional>
#include <string>

namespace talvo::os {

// The text of a value; nothing when the key or the value is missing, unreadable or not text.
std::optional<std::string> prochitat_iz_reestra(const std::string& klyuch, const std::string& imya);
// The same under the machine's key (HKEY_LOCAL_MACHINE), read only.
std::optional<std::string> prochitat_iz_reestra_mashiny(const std::string& klyuch, const std::string& imya);

// Writes a text value, creating the key; whether it was written.
bool zapisat_v_reestr(const std::string& klyuch, const std::string& imya, const std::string& znachenie);
// Removes a value; true also when it was not there.
bool udalit_iz_reestra(const std::string& klyuch, const std::string& imya);
// Reads a value and removes it in one opening of the key (a message left once, read once); nothing on
// any failure.
std::optional<std::string> vzyat_iz_reestra(const std::string& klyuch, const std::string& imya);

}  // namespace talvo::os
