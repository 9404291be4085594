// Outside programs as the Linux layer finds them on PATH; they are started through the OS tier.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "os/protsess.h"

namespace talvo {

// Finds an executable on PATH; nothing when absent.
using Which = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> which(const std::string& imya);

}  // namespace talvo
