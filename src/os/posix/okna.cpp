#include "os/okna.h"

namespace talvo::os {

// The X desktop's windows are the layer's business; this list is Windows'.
std::vector<OknoStola> okna_stola() {
    return {};
}

std::optional<OknoStola> okno_vperedi() {
    return std::nullopt;
}

void vyvesti_vpered(std::uintptr_t) {}

void svernut_okno(std::uintptr_t) {}

bool sdelat_perednim(std::uintptr_t) {
    return false;
}

}  // namespace talvo::os
