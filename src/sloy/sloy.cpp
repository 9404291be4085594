#include "sloy/sloy.h"

namespace talvo {

void VstavkaSloya::vstavit_v(const std::string&, Okno) {
    throw NeRealizovano("этот слой не вставляет в заданное окно");
}

bool AvtozapuskSloya::avtozapusk(std::optional<bool>) {
    throw NeRealizovano("этот слой не умеет автозапуск");
}

}  // namespace talvo
