// Off Windows the recording popup has no window: it only remembers what it would show.
#include "ui/popap.h"

namespace talvo::popap {

std::unique_ptr<OknoPopapa> okno_popapa(Log) {
    return nullptr;
}

}  // namespace talvo::popap
