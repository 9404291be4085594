// The one way the client splits an address: scheme, host, port and what follows the host.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace talvo {

struct ChastiUrl {
    std::string shema;      // in lower case
    std::string host;       // for name resolution (no brackets), as written
    std::string host_port;  // as written in the address, without user info (the Host header)
    int port = 0;           // the written port, else 443 for https and wss, 80 for the rest
    std::string put;        // path ("/" when none), then "?" and the query when there is one
};

// Throws std::invalid_argument for an address without a scheme or a host, or with a port that is no
// number in 1–65535. A fragment ("#...") is dropped.
ChastiUrl razobrat_url(const std::string& url);

// The first value of each name of a query ("a=1&b=x+y"), percent-decoded, "+" as a space.
std::map<std::string, std::string> parametry_zaprosa(std::string_view stroka);

}  // namespace talvo
