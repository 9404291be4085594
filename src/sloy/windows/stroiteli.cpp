// The Windows desktop as the core and start-up see it: its layer over the system's services, and a
// message window for what start-up has to tell.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include "os/sistema.h"
#include "sloy/stol.h"
#include "sloy/vybor.h"
#include "sloy/windows/sloy_windows.h"
#include "sloy/windows/win32.h"
#include "yadro/utf8.h"
#include "zvuk/portaudio.h"

namespace talvo {

std::unique_ptr<Sloy> windows_sloy(const VyborSloya& v) {
    ChastiWindows c;
    c.sluh = std::make_shared<HukKlaviatury>();
    c.vvod = std::make_shared<VvodSendInput>();
    c.bufer = std::make_shared<BuferWin32>();
    c.okna = std::make_shared<OknaWin32>();
    c.prava = std::make_shared<PravaWin32>();
    c.proigryvatel = std::make_shared<ZvukPlaySound>();
    c.reestr = std::make_shared<ReestrOS>();
    c.zagruzit_mikrofony = zagruzit_portaudio;
    c.programma = put_programmy();
    c.sobrana = ustanovlen(c.programma);
    return std::make_unique<WindowsSloy>(std::move(c), v.hotkey.empty() ? WindowsSloy::HOTKEY : v.hotkey,
                                         v.vstavka.empty() ? "bufer" : v.vstavka, v.rezhim, v.mikrofon,
                                         v.zvuki);
}

StroiteliSloya stroiteli_sloya() {
    StroiteliSloya s;
    s.dlya_windows = windows_sloy;
    return s;
}

Stol stol_platformy() {
    Stol s;
    s.skazat = [](const std::string& tekst) {
        const std::u16string u = utf8::v_utf16(tekst);
        const std::wstring w(u.begin(), u.end());
        ::MessageBoxW(nullptr, w.c_str(), L"Talvo", MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
    };
    // The person's default browser; above 32 means it was started.
    s.otkryt_ssylku = [](const std::string& url) {
        const std::u16string u = utf8::v_utf16(url);
        const std::wstring w(u.begin(), u.end());
        return reinterpret_cast<INT_PTR>(
                   ::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
    };
    return s;
}

}  // namespace talvo
