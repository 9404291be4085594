// A build for a system without a desktop layer of its own: only the file stub, nothing on the screen.
#include "sloy/stol.h"
#include "sloy/vybor.h"

namespace talvo {

StroiteliSloya stroiteli_sloya() {
    return {};
}

Stol stol_platformy() {
    return {};
}

}  // namespace talvo
