// A build without a tray of its own: app mode runs in the console.
#include "sloy/sloy.h"
#include "ui/trey.h"

namespace talvo {

std::unique_ptr<TreySistemy> sozdat_trey(ParametryTreya) {
    throw NeRealizovano("трей в этой сборке не собран");
}

}  // namespace talvo
