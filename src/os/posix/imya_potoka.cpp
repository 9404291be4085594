#include "os/imya_potoka.h"

#include <pthread.h>

namespace talvo {

void nazvat_potok(const std::string& imya) {
#if defined(__linux__)
    const std::string korotko = imya.substr(0, 15);
    pthread_setname_np(pthread_self(), korotko.c_str());
#else
    (void)imya;
#endif
}

std::string imya_potoka() {
#if defined(__linux__)
    char bufer[32] = {};
    if (pthread_getname_np(pthread_self(), bufer, sizeof bufer) == 0) return bufer;
#endif
    return "";
}

}  // namespace talvo
