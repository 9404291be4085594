// The one mapping of the system's and Winsock's error numbers to the generic codes that the rest of
// the client compares, and the system's texts for them.
#pragma once

#include <string>
#include <system_error>

namespace talvo::win {

// A Win32 (GetLastError) or Winsock (WSAGetLastError) error number as a code of the system's own category:
// its text is the system's, and it compares equal to the generic code it stands for
// (`oshibka(WSAECONNREFUSED) == std::errc::connection_refused`).
std::error_code oshibka(unsigned long kod);
// The last error of the calling thread, as above.
std::error_code poslednyaya_oshibka();

// The system's text for an error number, one line, in UTF-8.
std::string tekst_oshibki(unsigned long kod);

}  // namespace talvo::win
