// A stand-in installer for the self-update's system test: it writes the arguments it was started with,
// one per line in UTF-8, to a file beside itself named after it with ".argumenty" added, and exits.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "uzko.h"

int main() {
    wchar_t put[MAX_PATH];
    const DWORD dlina = GetModuleFileNameW(nullptr, put, MAX_PATH);
    if (dlina == 0 || dlina >= MAX_PATH) return 3;
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::string zapis;
    for (int i = 1; i < n; ++i) zapis += uzko(argv[i]) + "\n";
    LocalFree(argv);
    // Written beside and renamed, so that the test never reads half of it.
    const std::wstring fayl = std::wstring(put, dlina) + L".argumenty";
    const std::wstring vremennyy = fayl + L".tmp";
    HANDLE f = CreateFileW(vremennyy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return 3;
    DWORD zapisano = 0;
    const bool ok = WriteFile(f, zapis.data(), static_cast<DWORD>(zapis.size()), &zapisano, nullptr) &&
                    zapisano == zapis.size();
    CloseHandle(f);
    return ok && MoveFileExW(vremennyy.c_str(), fayl.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
}
