// A system call interrupted by a signal is simply made again: the one loop for that, for the OS tier
// and the platform folders.
#pragma once

#include <cerrno>

namespace talvo {

// Calls `vyzov` until it does not fail with EINTR; its last result.
template <class F>
auto bez_pereryva(F&& vyzov) {
    auto r = vyzov();
    while (r < 0 && errno == EINTR) r = vyzov();
    return r;
}

}  // namespace talvo
