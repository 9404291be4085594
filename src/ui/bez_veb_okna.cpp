#include <stdexcept>

#include "ui/veb_okno.h"

namespace talvo {

std::unique_ptr<VebOkno> sozdat_veb_okno(const ParametryVebOkna&) {
    throw std::runtime_error("встроенного веб-окна на этой системе нет");
}

}  // namespace talvo
