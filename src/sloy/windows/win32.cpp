#include "sloy/windows/win32.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "os/imya_potoka.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace {

#ifndef MOD_NOREPEAT
constexpr UINT MOD_NOREPEAT = 0x4000;
#endif
#ifndef LLKHF_LOWER_IL_INJECTED
constexpr DWORD LLKHF_LOWER_IL_INJECTED = 0x02;
#endif

std::string uzko(const wchar_t* s, size_t n) {
    return utf8::iz_utf16(std::u16string(s, s + n));
}

HWND ruchka(Okno okno) {
    return reinterpret_cast<HWND>(okno);
}

// ---- Keyboard hook -------------------------------------------------------------------------------

// A low-level hook procedure carries no data of its own; it runs on the thread that installed it, so
// that thread keeps its decision here.
thread_local SluhKlaviatury::Reshenie* reshenie_potoka = nullptr;

LRESULT CALLBACK protsedura_huka(int kod, WPARAM soobshchenie, LPARAM dannye) {
    if (kod == HC_ACTION && reshenie_potoka != nullptr) {
        const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(dannye);
        const bool vniz = soobshchenie == WM_KEYDOWN || soobshchenie == WM_SYSKEYDOWN;
        const bool vnedreno = (k->flags & (LLKHF_INJECTED | LLKHF_LOWER_IL_INJECTED)) != 0;
        try {
            if (!(*reshenie_potoka)(vniz, static_cast<int>(k->vkCode), static_cast<int>(k->scanCode),
                                    vnedreno))
                return 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "хук клавиши: %s\n", vid_i_tekst(e).c_str());
        }
    }
    return ::CallNextHookEx(nullptr, kod, soobshchenie, dannye);
}

void poslat(std::vector<INPUT>& sobytiya) {
    if (sobytiya.empty()) return;
    const UINT n = ::SendInput(static_cast<UINT>(sobytiya.size()), sobytiya.data(), sizeof(INPUT));
    if (n != sobytiya.size()) throw OshibkaOS("SendInput не прошёл (окно от администратора? UIPI)");
}

INPUT klavisha(WORD vk, WORD skan, DWORD flagi) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.wScan = skan;
    i.ki.dwFlags = flagi;
    return i;
}

bool otkryt_bufer() {
    return otkryt_s_popytkami([] { return ::OpenClipboard(nullptr) != 0; }, nastoyashchie_chasy());
}

}  // namespace

void HukKlaviatury::slushat(Reshenie reshenie) {
    // The thread reports the error code of the install, or nothing when it is installed.
    auto otvet = std::make_shared<std::promise<std::optional<DWORD>>>();
    std::future<std::optional<DWORD>> gotov = otvet->get_future();
    std::thread([reshenie = std::move(reshenie), otvet]() mutable {
        nazvat_potok("huk-klaviatury");
        reshenie_potoka = &reshenie;
        HHOOK huk = ::SetWindowsHookExW(WH_KEYBOARD_LL, protsedura_huka, ::GetModuleHandleW(nullptr), 0);
        if (huk == nullptr) {
            otvet->set_value(::GetLastError());
            return;
        }
        otvet->set_value(std::nullopt);
        MSG m;
        while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&m);
            ::DispatchMessageW(&m);
        }
        ::UnhookWindowsHookEx(huk);
        reshenie_potoka = nullptr;
    }).detach();
    if (gotov.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        throw OshibkaOS("хук клавиатуры не поставился (код нет ответа)");
    if (const std::optional<DWORD> kod = gotov.get())
        throw OshibkaOS("хук клавиатуры не поставился (код " + std::to_string(*kod) + ")");
}

std::optional<std::string> HukKlaviatury::derzhit_drugaya(int vk) {
    if (::RegisterHotKey(nullptr, ID_PROBY, MOD_NOREPEAT, static_cast<UINT>(vk))) {
        ::UnregisterHotKey(nullptr, ID_PROBY);
        return std::nullopt;
    }
    if (::GetLastError() == ERROR_HOTKEY_ALREADY_REGISTERED) return yazyki::t("sl_derzhit_drugaya");
    return std::nullopt;
}

// ---- Key injection -------------------------------------------------------------------------------

void VvodSendInput::nazhat(const std::vector<KlavishaSobytie>& klavishi) {
    std::vector<INPUT> s;
    for (const auto& [vk, vverh] : klavishi)
        s.push_back(klavisha(static_cast<WORD>(vk), 0, vverh ? KEYEVENTF_KEYUP : 0));
    poslat(s);
}

void VvodSendInput::napechatat(const std::string& tekst) {
    std::vector<INPUT> s;
    for (const auto& [vk, skan, flagi] : nazhatiya_teksta(tekst)) s.push_back(klavisha(vk, skan, flagi));
    poslat(s);
}

// ---- Clipboard -----------------------------------------------------------------------------------

std::optional<std::string> BuferWin32::prochitat() {
    if (!otkryt_bufer()) return std::nullopt;
    std::vector<unsigned> formaty;
    for (UINT f = ::EnumClipboardFormats(0); f != 0; f = ::EnumClipboardFormats(f)) formaty.push_back(f);
    bool net_teksta = false;
    std::optional<std::string> r = prochitat_bufer(formaty, [&net_teksta]() -> std::string {
        HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
        const auto* p = h != nullptr ? static_cast<const wchar_t*>(::GlobalLock(h)) : nullptr;
        if (p == nullptr) {
            net_teksta = true;
            return {};
        }
        const size_t n = ::wcsnlen(p, ::GlobalSize(h) / sizeof(wchar_t));
        std::string t = uzko(p, n);
        ::GlobalUnlock(h);
        return t;
    });
    ::CloseClipboard();
    if (net_teksta) return std::nullopt;
    return r;
}

bool BuferWin32::zapisat(const std::string& tekst) {
    const std::u16string u = utf8::v_utf16(tekst);
    const size_t razmer = (u.size() + 1) * sizeof(char16_t);
    if (!otkryt_bufer()) return false;
    bool vyshlo = false;
    ::EmptyClipboard();
    if (HGLOBAL h = ::GlobalAlloc(GMEM_MOVEABLE, razmer)) {
        if (void* p = ::GlobalLock(h)) {
            std::memcpy(p, u.c_str(), razmer);
            ::GlobalUnlock(h);
            // From here on the system owns the memory.
            vyshlo = ::SetClipboardData(CF_UNICODETEXT, h) != nullptr;
        }
        if (!vyshlo) ::GlobalFree(h);
    }
    ::CloseClipboard();
    return vyshlo;
}

bool BuferWin32::ochistit() {
    if (!otkryt_bufer()) return false;
    ::EmptyClipboard();
    ::CloseClipboard();
    return true;
}

// ---- Windows and processes -----------------------------------------------------------------------

std::optional<Okno> OknaWin32::speredi() {
    HWND h = ::GetForegroundWindow();
    if (h == nullptr) return std::nullopt;
    return reinterpret_cast<Okno>(h);
}

bool OknaWin32::zhivo(Okno okno) {
    return okno != 0 && ::IsWindow(ruchka(okno));
}

void OknaWin32::sdelat_perednim(Okno okno) {
    HWND h = ruchka(okno);
    HWND speredi = ::GetForegroundWindow();
    const DWORD chuzhoy = speredi != nullptr ? ::GetWindowThreadProcessId(speredi, nullptr) : 0;
    const DWORD svoy = ::GetCurrentThreadId();
    if (::IsIconic(h)) ::ShowWindow(h, SW_RESTORE);
    const bool prisoedinen = chuzhoy != 0 && chuzhoy != svoy && ::AttachThreadInput(svoy, chuzhoy, TRUE);
    ::SetForegroundWindow(h);
    ::BringWindowToTop(h);
    if (prisoedinen) ::AttachThreadInput(svoy, chuzhoy, FALSE);
}

long long PravaWin32::pid_speredi() {
    HWND h = ::GetForegroundWindow();
    if (h == nullptr) return 0;
    DWORD pid = 0;
    ::GetWindowThreadProcessId(h, &pid);
    return pid;
}

long long PravaWin32::svoy_pid() {
    return ::GetCurrentProcessId();
}

std::optional<bool> PravaWin32::povyshen(long long pid) {
    const bool svoy = pid == static_cast<long long>(::GetCurrentProcessId());
    HANDLE p = svoy ? ::GetCurrentProcess()
                    : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (p == nullptr) return std::nullopt;
    std::optional<bool> r;
    HANDLE token = nullptr;
    if (::OpenProcessToken(p, TOKEN_QUERY, &token)) {
        TOKEN_ELEVATION e{};
        DWORD n = 0;
        if (::GetTokenInformation(token, TokenElevation, &e, sizeof(e), &n)) r = e.TokenIsElevated != 0;
        ::CloseHandle(token);
    }
    if (!svoy) ::CloseHandle(p);
    return r;
}

// ---- Sound ---------------------------------------------------------------------------------------

void ZvukPlaySound::igrat(const std::string& wav) {
    if (!::PlaySoundW(reinterpret_cast<LPCWSTR>(wav.data()), nullptr, SND_MEMORY | SND_NODEFAULT | SND_SYNC))
        throw OshibkaOS("PlaySound не сыграл");
}

}  // namespace talvo
