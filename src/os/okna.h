// The desktop's top-level windows (Windows): which there are, which is in front, bringing one forward
// and minimising one. Where the system has no such list, there are none and the actions do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::os {

struct OknoStola {
    std::uintptr_t ruchka = 0;
    std::string zaglavie;  // up to 256 characters
    std::string klass;     // up to 256 characters
    long long pid = 0;     // the process the window belongs to
    bool vidno = false;
    bool svernuto = false;
};

std::vector<OknoStola> okna_stola();
std::optional<OknoStola> okno_vperedi();
// Restores a minimised window and brings it to the foreground.
void vyvesti_vpered(std::uintptr_t ruchka);
void svernut_okno(std::uintptr_t ruchka);
// Brings a window to the foreground as it is; whether the system let it.
bool sdelat_perednim(std::uintptr_t ruchka);

}  // namespace talvo::os
