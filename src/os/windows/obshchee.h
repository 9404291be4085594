// What every Windows source of the OS tier needs: text in the system's UTF-16, and the one mapping of
// the system's and Winsock's error numbers to the generic codes that the rest of the client compares.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace talvo::win {

// UTF-8 → the UTF-16 of the W functions, and back.
std::wstring shiroko(const std::string& s);
std::string uzko(std::wstring_view s);

// A Win32 (GetLastError) or Winsock (WSAGetLastError) error number as a code of the generic category;
// a number without a counterpart is an input/output error.
std::error_code oshibka(unsigned long kod);
// The last error of the calling thread, as above.
std::error_code poslednyaya_oshibka();

// The system's text for an error number, one line, in UTF-8.
std::string tekst_oshibki(unsigned long kod);

}  // namespace talvo::win
