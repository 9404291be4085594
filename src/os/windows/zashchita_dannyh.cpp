#include "os/zashchita_dannyh.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace talvo::os {

namespace {

// One call of the system with the bytes in and out; the system's buffer is freed here.
std::optional<std::string> vyzvat(const std::string& dannye, bool zashchitit) {
    DATA_BLOB vhod{static_cast<DWORD>(dannye.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(dannye.data()))};
    DATA_BLOB vyhod{0, nullptr};
    const BOOL ok = zashchitit ? ::CryptProtectData(&vhod, nullptr, nullptr, nullptr, nullptr,
                                                    CRYPTPROTECT_UI_FORBIDDEN, &vyhod)
                               : ::CryptUnprotectData(&vhod, nullptr, nullptr, nullptr, nullptr,
                                                      CRYPTPROTECT_UI_FORBIDDEN, &vyhod);
    if (!ok) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(vyhod.pbData), vyhod.cbData);
    ::LocalFree(vyhod.pbData);
    return out;
}
}  // namespace

std::optional<std::string> zashchitit_dannye(const std::string& dannye) {
    return vyzvat(dannye, true);
}
std::optional<std::string> snyat_zashchitu(const std::string& zashchishcheno) {
    return vyzvat(zashchishcheno, false);
}
bool est_zashchita_dannyh() {
    return true;
}

}  // namespace talvo::os
