#include "os/okna.h"

#include <unistd.h>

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

long long svoy_pid() {
    return static_cast<long long>(::getpid());
}

}  // namespace talvo::os
