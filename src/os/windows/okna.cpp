#include "os/okna.h"

#include <windows.h>

#include "os/windows/shiroko.h"

namespace talvo::os {

namespace {

OknoStola opisat(HWND h) {
    OknoStola o;
    o.ruchka = reinterpret_cast<std::uintptr_t>(h);
    wchar_t bufer[256];
    const int n = ::GetWindowTextW(h, bufer, 256);
    o.zaglavie = uzko(std::wstring_view(bufer, static_cast<size_t>(n > 0 ? n : 0)));
    const int k = ::GetClassNameW(h, bufer, 256);
    o.klass = uzko(std::wstring_view(bufer, static_cast<size_t>(k > 0 ? k : 0)));
    DWORD pid = 0;
    ::GetWindowThreadProcessId(h, &pid);
    o.pid = static_cast<long long>(pid);
    o.vidno = ::IsWindowVisible(h) != FALSE;
    o.svernuto = ::IsIconic(h) != FALSE;
    return o;
}

BOOL CALLBACK dobavit(HWND h, LPARAM l) {
    reinterpret_cast<std::vector<OknoStola>*>(l)->push_back(opisat(h));
    return TRUE;
}

}  // namespace

std::vector<OknoStola> okna_stola() {
    std::vector<OknoStola> v;
    ::EnumWindows(dobavit, reinterpret_cast<LPARAM>(&v));
    return v;
}

std::optional<OknoStola> okno_vperedi() {
    HWND h = ::GetForegroundWindow();
    if (h == nullptr) return std::nullopt;
    return opisat(h);
}

void vyvesti_vpered(std::uintptr_t ruchka) {
    HWND h = reinterpret_cast<HWND>(ruchka);
    if (::IsIconic(h)) ::ShowWindow(h, SW_RESTORE);
    ::SetForegroundWindow(h);
}

void svernut_okno(std::uintptr_t ruchka) {
    ::ShowWindow(reinterpret_cast<HWND>(ruchka), SW_MINIMIZE);
}

bool sdelat_perednim(std::uintptr_t ruchka) {
    return ::SetForegroundWindow(reinterpret_cast<HWND>(ruchka)) != FALSE;
}

}  // namespace talvo::os
