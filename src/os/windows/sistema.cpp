#include "os/sistema.h"

#include <windows.h>
// windows.h first: the others build on its types.
#include <bcrypt.h>
#include <userenv.h>

#include <algorithm>
#include <string>

#include "os/fayl.h"
#include "os/windows/shiroko.h"

namespace talvo {

long long nomer_processa() {
    return static_cast<long long>(::GetCurrentProcessId());
}

std::filesystem::path put_programmy() {
    // Paths may be longer than MAX_PATH: the buffer grows until the name fits.
    std::wstring bufer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, bufer.data(), static_cast<DWORD>(bufer.size()));
        if (n == 0) return {};
        if (n < bufer.size()) return std::filesystem::path(bufer.substr(0, n));
        bufer.resize(bufer.size() * 2);
    }
}

std::optional<std::filesystem::path> papka_uchetnoy_zapisi() {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return std::nullopt;
    const Deskriptor derzhat(token);
    DWORD dlina = 0;
    ::GetUserProfileDirectoryW(token, nullptr, &dlina);
    std::wstring bufer(dlina, L'\0');
    if (dlina == 0 || ::GetUserProfileDirectoryW(token, bufer.data(), &dlina) == 0) return std::nullopt;
    bufer.resize(bufer.find(L'\0'));
    return std::filesystem::path(bufer);
}

bool zapolnit_sluchaynym(void* kuda, std::size_t skolko) {
    auto* b = static_cast<unsigned char*>(kuda);
    while (skolko > 0) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(skolko, 1U << 30));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, b, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        b += n;
        skolko -= n;
    }
    return true;
}

std::tm mestnoe_vremya(std::time_t sekundy) {
    std::tm t{};
    localtime_s(&t, &sekundy);
    return t;
}

std::vector<std::string> yazyki_polzovatelya() {
    std::vector<std::string> out;
    wchar_t imya[LOCALE_NAME_MAX_LENGTH] = {};
    if (::LCIDToLocaleName(MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT), imya, LOCALE_NAME_MAX_LENGTH,
                           0) > 0)
        out.push_back(os::uzko(imya));
    if (::GetUserDefaultLocaleName(imya, LOCALE_NAME_MAX_LENGTH) > 0) out.push_back(os::uzko(imya));
    return out;
}

}  // namespace talvo
