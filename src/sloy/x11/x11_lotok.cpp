// The tray icon's X services: the XEmbed tray, the monitors (XRandR, Xinerama), the round window (XShape).
#include "sloy/x11/x11.h"
#include "sloy/x11/x11_vnutri.h"

namespace talvo::x11 {

std::optional<Lotok> lotok() {
    return std::nullopt;
}

void pristykovat(const Lotok&, unsigned long) {}

std::vector<Pryamougolnik> monitory() {
    return {};
}

std::vector<std::array<int, 4>> krug_polosy(int) {
    return {};
}

bool forma_kruga(unsigned long, int) {
    return false;
}

}  // namespace talvo::x11
