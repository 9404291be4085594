#include "os/reestr.h"

namespace talvo::os {

std::optional<std::string> prochitat_iz_reestra(const std::string&, const std::string&) {
    return std::nullopt;
}

std::optional<std::string> prochitat_iz_reestra_mashiny(const std::string&, const std::string&) {
    return std::nullopt;
}
bool zapisat_v_reestr(const std::string&, const std::string&, const std::string&) {
    return false;
}
bool udalit_iz_reestra(const std::string&, const std::string&) {
    return false;
}
std::optional<std::string> vzyat_iz_reestra(const std::string&, const std::string&) {
    return std::nullopt;
}

}  // namespace talvo::os
