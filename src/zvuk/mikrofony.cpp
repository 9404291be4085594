#include "zvuk/mikrofony.h"

#include <algorithm>
#include <cstddef>

namespace talvo {

std::vector<std::string> imena_mikrofonov(const UstroystvaZvuka& u) {
    int hostapi = 0;
    const int d = u.vhod_po_umolchaniyu;
    if (d >= 0 && static_cast<std::size_t>(d) < u.vse.size())
        hostapi = u.vse[static_cast<std::size_t>(d)].hostapi;
    std::vector<std::string> imena;
    for (const UstroystvoZvuka& i : u.vse) {
        if (i.hostapi != hostapi || i.vhodov < 1) continue;
        if (std::find(imena.begin(), imena.end(), i.imya) == imena.end()) imena.push_back(i.imya);
    }
    return imena;
}

}  // namespace talvo
