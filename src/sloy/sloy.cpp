#include "sloy/sloy.h"

namespace talvo {

namespace fs = std::filesystem;

void VstavkaSloya::vstavit_v(const std::string&, Okno) {
    throw NeRealizovano("этот слой не вставляет в заданное окно");
}

void KlavishiSloya::perenaznachit(const std::optional<std::string>&, const std::optional<std::string>&) {
    throw NeRealizovano("этот слой не меняет клавишу на ходу");
}

bool AvtozapuskSloya::avtozapusk(std::optional<bool>) {
    throw NeRealizovano("этот слой не умеет автозапуск");
}

bool ustanovlen(const fs::path& exe) {
#ifdef TALVO_UPAKOVAN
    (void)exe;
    return true;
#else
    if (exe.empty()) return false;
    std::error_code e;
    // A build tree keeps CMakeCache.txt a few folders above the program.
    for (fs::path p = exe.parent_path(); !p.empty(); p = p.parent_path()) {
        if (fs::exists(p / "CMakeCache.txt", e)) return false;
        if (p == p.root_path()) break;
    }
    return true;
#endif
}

fs::path programma_avtozapuska(const fs::path& exe) {
#ifdef TALVO_PROGRAMMA_USTANOVKI
    (void)exe;
    return fs::path(TALVO_PROGRAMMA_USTANOVKI);
#else
    return exe;
#endif
}

}  // namespace talvo
