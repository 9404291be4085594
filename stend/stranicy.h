// The browser pages of the accounts service: connecting this computer (/devices/computer),
// its result page, and the person's cabinet with the plan and the device list.
#pragma once

#include "server.h"

#include <optional>

namespace stend {

// The page for this request, or nothing when the path is not a page.
std::optional<HttpOtvet> stranica(Server& server, const Zapros& z);

}  // namespace stend
