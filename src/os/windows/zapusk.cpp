#include "os/zapusk.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/windows/shiroko.h"

namespace talvo::os {

std::vector<std::string> argumenty(int argc, char** argv) {
    int n = 0;
    wchar_t** v = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (v == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i) out.push_back(uzko(v[i]));
    ::LocalFree(v);
    return out;
}

std::optional<std::string> peremennaya(const std::string& imya) {
    const wchar_t* v = ::_wgetenv(shiroko(imya).c_str());
    if (v == nullptr) return std::nullopt;
    return uzko(v);
}

void ustanovit_peremennuyu(const std::string& imya, const std::string& znachenie) {
    // The runtime's copy (what getenv() of OpenSSL and the client read) and the system's (what
    // programs started later inherit).
    ::_wputenv_s(shiroko(imya).c_str(), shiroko(znachenie).c_str());
    ::SetEnvironmentVariableW(shiroko(imya).c_str(), shiroko(znachenie).c_str());
}

std::vector<std::string> kornevye_sertifikaty() {
    std::vector<std::string> out;
    HCERTSTORE hranilishche = ::CertOpenSystemStoreW(0, L"ROOT");
    if (hranilishche == nullptr) return out;
    for (PCCERT_CONTEXT s = ::CertEnumCertificatesInStore(hranilishche, nullptr); s != nullptr;
         s = ::CertEnumCertificatesInStore(hranilishche, s))
        out.emplace_back(reinterpret_cast<const char*>(s->pbCertEncoded), s->cbCertEncoded);
    ::CertCloseStore(hranilishche, 0);
    return out;
}

void chetkost_na_monitorah() {
    // Windows 10 1703 and later; then Windows 8.1's shcore; then nothing (drawn stretched).
    using Kontekst = BOOL(WINAPI*)(HANDLE);
    using Osvedomlennost = HRESULT(WINAPI*)(int);
    if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
        const auto f = reinterpret_cast<Kontekst>(
            reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
        if (f != nullptr && f(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
    }
    if (HMODULE shcore = ::LoadLibraryW(L"shcore.dll")) {
        const auto f = reinterpret_cast<Osvedomlennost>(
            reinterpret_cast<void*>(::GetProcAddress(shcore, "SetProcessDpiAwareness")));
        if (f != nullptr) f(2);  // per-monitor aware
    }
}

void konsol_roditelya() {
    const auto net = [](DWORD kakoy, FILE* f) {
        const HANDLE h = ::GetStdHandle(kakoy);
        return h == nullptr || h == INVALID_HANDLE_VALUE || ::_fileno(f) < 0;
    };
    const bool net_vyvoda = net(STD_OUTPUT_HANDLE, stdout), net_oshibok = net(STD_ERROR_HANDLE, stderr);
    if (!net_vyvoda && !net_oshibok) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started without a console (a double click)
    ::SetConsoleOutputCP(CP_UTF8);
    if (net_vyvoda && std::freopen("CONOUT$", "w", stdout) != nullptr)
        std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    if (net_oshibok && std::freopen("CONOUT$", "w", stderr) != nullptr)
        std::setvbuf(stderr, nullptr, _IOLBF, 4096);
}

std::vector<long long> processy_konsoli() {
    DWORD ids[16] = {};
    const DWORD n = ::GetConsoleProcessList(ids, 16);
    if (n < 1 || n > 16) return {};
    return std::vector<long long>(ids, ids + n);
}

void spryatat_okno_konsoli() {
    if (const HWND okno = ::GetConsoleWindow(); okno != nullptr) ::ShowWindow(okno, SW_HIDE);
}

void razreshit_perednij_plan() {
    ::AllowSetForegroundWindow(ASFW_ANY);
}

bool derzhat_metku(const std::string& imya) {
    // Created once and never closed: the system drops it when the process ends.
    static const HANDLE metka = ::CreateMutexW(nullptr, FALSE, shiroko(imya).c_str());
    return metka != nullptr;
}

bool soobshchit_oknom(const std::string& tekst, const std::string& zagolovok) {
    ::MessageBoxW(nullptr, shiroko(tekst).c_str(), shiroko(zagolovok).c_str(),
                  MB_OK | MB_SETFOREGROUND | MB_ICONINFORMATION);
    return true;
}

void zavershit_srazu(int kod) {
    // Ends without running the destructors of statics or waiting for the threads that still use them.
    ::_exit(kod);
}

}  // namespace talvo::os
