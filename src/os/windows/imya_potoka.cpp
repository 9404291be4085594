#include "os/imya_potoka.h"

#include <windows.h>

#include "os/biblioteka.h"
#include "os/windows/shiroko.h"

namespace talvo {

namespace {

// Thread names came with Windows 10 1607; older systems (and some Wine versions) lack the functions,
// and then threads stay unnamed.
struct Opisanie {
    HRESULT(WINAPI* zadat)(HANDLE, PCWSTR) = nullptr;
    HRESULT(WINAPI* uznat)(HANDLE, PWSTR*) = nullptr;
};

const Opisanie& opisanie() {
    static const Opisanie o = [] {
        Opisanie r;
        Biblioteka kernel32 = Biblioteka::otkryt({"kernel32.dll"});
        kernel32.vzyat(r.zadat, "SetThreadDescription");
        kernel32.vzyat(r.uznat, "GetThreadDescription");
        kernel32.ostavit_navsegda();
        return r;
    }();
    return o;
}

}  // namespace

void nazvat_potok(const std::string& imya) {
    // The same 15 bytes as on Linux, so that a thread reads the same everywhere.
    if (const auto zadat = opisanie().zadat)
        zadat(::GetCurrentThread(), os::shiroko(imya.substr(0, 15)).c_str());
}

std::string imya_potoka() {
    const auto uznat = opisanie().uznat;
    PWSTR imya = nullptr;
    if (uznat == nullptr || FAILED(uznat(::GetCurrentThread(), &imya)) || imya == nullptr) return "";
    std::string s = os::uzko(imya);
    ::LocalFree(imya);
    return s;
}

}  // namespace talvo
