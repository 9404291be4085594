#include "os/zashchita_dannyh.h"

namespace talvo::os {

// The Linux desktop keeps secrets in its secret store instead (the login's module asks it).
std::optional<std::string> zashchitit_dannye(const std::string&) {
    return std::nullopt;
}
std::optional<std::string> snyat_zashchitu(const std::string&) {
    return std::nullopt;
}
bool est_zashchita_dannyh() {
    return false;
}

}  // namespace talvo::os
