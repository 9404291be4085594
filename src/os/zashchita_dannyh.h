// The system's protection of data for the account that runs the process (Windows' data protection):
// what it protects, only the same account on the same machine can read back. Where the system has no
// such service, both calls give nothing.
#pragma once

#include <optional>
#include <string>

namespace talvo::os {

// The protected bytes; nothing when the system refused or has no such service.
std::optional<std::string> zashchitit_dannye(const std::string& dannye);
// The bytes back; nothing when they were not protected by this account or the system refused.
std::optional<std::string> snyat_zashchitu(const std::string& zashchishcheno);
// Whether this system has the service.
bool est_zashchita_dannyh();

}  // namespace talvo::os
