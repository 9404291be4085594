#include "os/reestr.h"

#include <windows.h>

#include <vector>

#include "os/windows/shiroko.h"

namespace talvo::os {

namespace {
// An open key (of the current user unless told), closed once.
class Klyuch {
  public:
    Klyuch(const std::string& put, REGSAM prava, bool sozdat, HKEY koren = HKEY_CURRENT_USER) {
        const std::wstring w = shiroko(put);
        const LONG r = sozdat
                           ? ::RegCreateKeyExW(koren, w.c_str(), 0, nullptr, 0, prava, nullptr, &h_, nullptr)
                           : ::RegOpenKeyExW(koren, w.c_str(), 0, prava, &h_);
        if (r != ERROR_SUCCESS) h_ = nullptr;
    }
    ~Klyuch() {
        if (h_ != nullptr) ::RegCloseKey(h_);
    }
    Klyuch(const Klyuch&) = delete;
    Klyuch& operator=(const Klyuch&) = delete;
    HKEY h() const { return h_; }

  private:
    HKEY h_ = nullptr;
};

std::optional<std::string> prochitat(HKEY h, const std::wstring& imya) {
    DWORD tip = 0, razmer = 0;
    if (::RegQueryValueExW(h, imya.c_str(), nullptr, &tip, nullptr, &razmer) != ERROR_SUCCESS)
        return std::nullopt;
    if ((tip != REG_SZ && tip != REG_EXPAND_SZ) || razmer > 64 * 1024) return std::nullopt;
    std::vector<wchar_t> bufer(razmer / sizeof(wchar_t) + 1, L'\0');
    DWORD dlina = static_cast<DWORD>(bufer.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(h, imya.c_str(), nullptr, &tip, reinterpret_cast<BYTE*>(bufer.data()), &dlina) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::wstring_view w(bufer.data(), dlina / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);  // the stored terminator, if any
    return uzko(w);
}
}  // namespace

std::optional<std::string> prochitat_iz_reestra(const std::string& klyuch, const std::string& imya) {
    const Klyuch k(klyuch, KEY_QUERY_VALUE, false);
    if (k.h() == nullptr) return std::nullopt;
    return prochitat(k.h(), shiroko(imya));
}

std::optional<std::string> prochitat_iz_reestra_mashiny(const std::string& klyuch, const std::string& imya) {
    const Klyuch k(klyuch, KEY_QUERY_VALUE, false, HKEY_LOCAL_MACHINE);
    if (k.h() == nullptr) return std::nullopt;
    return prochitat(k.h(), shiroko(imya));
}

bool zapisat_v_reestr(const std::string& klyuch, const std::string& imya, const std::string& znachenie) {
    const Klyuch k(klyuch, KEY_QUERY_VALUE | KEY_SET_VALUE, true);
    if (k.h() == nullptr) return false;
    const std::wstring w = shiroko(znachenie);
    return ::RegSetValueExW(k.h(), shiroko(imya).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                            static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool udalit_iz_reestra(const std::string& klyuch, const std::string& imya) {
    const Klyuch k(klyuch, KEY_SET_VALUE, false);
    if (k.h() == nullptr) return true;  // no key, no value
    const LONG r = ::RegDeleteValueW(k.h(), shiroko(imya).c_str());
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

std::optional<std::string> vzyat_iz_reestra(const std::string& klyuch, const std::string& imya) {
    const Klyuch k(klyuch, KEY_QUERY_VALUE | KEY_SET_VALUE, false);
    if (k.h() == nullptr) return std::nullopt;
    const std::wstring w = shiroko(imya);
    auto znachenie = prochitat(k.h(), w);
    if (!znachenie) return std::nullopt;
    if (::RegDeleteValueW(k.h(), w.c_str()) != ERROR_SUCCESS) return std::nullopt;
    return znachenie;
}

}  // namespace talvo::os
