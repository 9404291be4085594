// A small Windows program the system tests drive under Wine: a text window in front that keeps a file
// with its text, and the clipboard read and set from outside the client.
//   talvo_okno okno FILE            a window with an edit field; FILE.gotov once it has the focus, FILE
//                                   rewritten whole whenever the text changes; ends when FILE.stop appears
//   talvo_okno bufer TEXT           puts TEXT on the clipboard
//   talvo_okno bufer-v FILE         writes the clipboard's text to FILE ("" when it holds no text)
//   talvo_okno popap FILE           writes what the client's popup window is: "net" when there is none,
//                                   else "ex=<extended style> vidno=<0|1> vperedi=<0|1>"
//   talvo_okno trey FILE            writes the kind the client's tray icon shows ("gotov", "zapis",
//                                   "otpravka", "oshibka"), or "net" when there is no tray window
//   talvo_okno trey-menyu ACTION    chooses a tray menu action ("posledniya", "okno", ...) as from the menu;
//                                   exit code 0 when the tray took it
//   talvo_okno vebokno FILE         writes what the window process's window is: "net" when there is none,
//                                   else "vidno=<0|1> zaglavie=<title>"
//   talvo_okno vebokno-zakryt       asks that window to close, as its close button does
//   talvo_okno okna FILE            writes the visible or minimised top-level windows, one a line:
//                                   "<pid> <class> <title>" (for a test's failure message)
// Texts on the command line and in the files are UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "uzko.h"

namespace {

// The whole file replaced at once, so that a reader never sees half of it.
bool zapisat(const std::wstring& put, const std::string& dannye) {
    const std::wstring vremennyy = put + L".tmp";
    HANDLE f = CreateFileW(vremennyy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD zapisano = 0;
    const bool ok = WriteFile(f, dannye.data(), static_cast<DWORD>(dannye.size()), &zapisano, nullptr) &&
                    zapisano == dannye.size();
    CloseHandle(f);
    return ok && MoveFileExW(vremennyy.c_str(), put.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool otkryt_bufer() {
    for (int i = 0; i < 100; ++i) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(20);
    }
    return false;
}

HWND pole = nullptr;

LRESULT CALLBACK okno_proc(HWND okno, UINT soobshchenie, WPARAM w, LPARAM l) {
    switch (soobshchenie) {
        case WM_SIZE:
            if (pole) MoveWindow(pole, 0, 0, LOWORD(l), HIWORD(l), TRUE);
            return 0;
        case WM_SETFOCUS:
            if (pole) SetFocus(pole);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(okno, soobshchenie, w, l);
}

int okno(const std::wstring& fail) {
    WNDCLASSW k{};
    k.lpfnWndProc = okno_proc;
    k.hInstance = GetModuleHandleW(nullptr);
    k.lpszClassName = L"TalvoOkno";
    k.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&k);
    HWND glavnoe = CreateWindowExW(0, L"TalvoOkno", L"Talvo okno", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                                   600, 300, nullptr, nullptr, k.hInstance, nullptr);
    if (!glavnoe) return 3;
    pole =
        CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL,
                        0, 0, 600, 300, glavnoe, nullptr, k.hInstance, nullptr);
    if (!pole) return 3;
    SendMessageW(pole, EM_SETLIMITTEXT, 0, 0);
    ShowWindow(glavnoe, SW_SHOW);
    SetForegroundWindow(glavnoe);
    SetFocus(pole);
    SetTimer(glavnoe, 1, 50, nullptr);
    std::string bylo;
    bool gotovo = false;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
        if (m.message != WM_TIMER) continue;
        if (!gotovo && GetForegroundWindow() == glavnoe) gotovo = zapisat(fail + L".gotov", "");
        if (GetFileAttributesW((fail + L".stop").c_str()) != INVALID_FILE_ATTRIBUTES) break;
        const int n = GetWindowTextLengthW(pole);
        std::wstring tekst(static_cast<size_t>(n) + 1, L'\0');
        tekst.resize(static_cast<size_t>(GetWindowTextW(pole, tekst.data(), n + 1)));
        const std::string s = uzko(tekst);
        if (s != bylo && zapisat(fail, s)) bylo = s;
    }
    DestroyWindow(glavnoe);
    return 0;
}

int bufer(const std::wstring& tekst) {
    if (!otkryt_bufer()) return 3;
    EmptyClipboard();
    const size_t razmer = (tekst.size() + 1) * sizeof(wchar_t);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, razmer);
    if (!h) return 3;
    memcpy(GlobalLock(h), tekst.c_str(), razmer);
    GlobalUnlock(h);
    const bool ok = SetClipboardData(CF_UNICODETEXT, h) != nullptr;
    CloseClipboard();
    return ok ? 0 : 3;
}

int bufer_v(const std::wstring& fail) {
    if (!otkryt_bufer()) return 3;
    std::wstring tekst;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            tekst = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return zapisat(fail, uzko(tekst)) ? 0 : 3;
}

}  // namespace

// The client's popup, found by its window class.
int popap(const std::wstring& fail) {
    HWND p = FindWindowW(L"TalvoPopap", nullptr);
    if (!p) return zapisat(fail, "net") ? 0 : 1;
    const LONG_PTR ex = GetWindowLongPtrW(p, GWL_EXSTYLE);
    const std::string s = "ex=" + std::to_string(ex) + " vidno=" + (IsWindowVisible(p) ? "1" : "0") +
                          " vperedi=" + (GetForegroundWindow() == p ? "1" : "0");
    return zapisat(fail, s) ? 0 : 1;
}

// The client's tray window answers a question registered by name: 0 → the kind shown, plus one;
// 1 with an action's number → that action chosen.
const wchar_t* const DEYSTVIYA[] = {L"okno",    L"posledniya", L"nastroyki",    L"obnovit",
                                    L"skachat", L"vyhod",      L"vsya_istoriya"};

bool sprosit_trey(WPARAM w, LPARAM l, DWORD_PTR& otvet) {
    HWND t = FindWindowW(L"TalvoTrey", nullptr);
    if (!t) return false;
    const UINT vopros = RegisterWindowMessageW(L"TalvoTreyVopros");
    return SendMessageTimeoutW(t, vopros, w, l, SMTO_ABORTIFHUNG, 10000, &otvet) != 0;
}

int trey(const std::wstring& fail) {
    const char* const VIDY[] = {"gotov", "zapis", "otpravka", "oshibka"};
    DWORD_PTR otvet = 0;
    if (!sprosit_trey(0, 0, otvet) || otvet < 1 || otvet > 4) return zapisat(fail, "net") ? 0 : 1;
    return zapisat(fail, VIDY[otvet - 1]) ? 0 : 1;
}

int trey_menyu(const std::wstring& deystvie) {
    for (size_t i = 0; i < sizeof DEYSTVIYA / sizeof DEYSTVIYA[0]; ++i) {
        if (deystvie != DEYSTVIYA[i]) continue;
        DWORD_PTR otvet = 0;
        return sprosit_trey(1, static_cast<LPARAM>(i), otvet) && otvet == 1 ? 0 : 1;
    }
    return 2;
}

// The window process's window, found by its class.
int vebokno(const std::wstring& fail) {
    HWND o = FindWindowW(L"TalvoOkno", nullptr);
    if (!o) return zapisat(fail, "net") ? 0 : 1;
    wchar_t zaglavie[256] = {};
    GetWindowTextW(o, zaglavie, 256);
    return zapisat(fail,
                   std::string("vidno=") + (IsWindowVisible(o) ? "1" : "0") + " zaglavie=" + uzko(zaglavie))
               ? 0
               : 1;
}

int vebokno_zakryt() {
    HWND o = FindWindowW(L"TalvoOkno", nullptr);
    return o && PostMessageW(o, WM_CLOSE, 0, 0) ? 0 : 1;
}

BOOL CALLBACK odno_okno(HWND o, LPARAM l) {
    if (!IsWindowVisible(o) && !IsIconic(o)) return TRUE;
    wchar_t klass[256] = {}, zaglavie[256] = {};
    GetClassNameW(o, klass, 256);
    GetWindowTextW(o, zaglavie, 256);
    DWORD pid = 0;
    GetWindowThreadProcessId(o, &pid);
    *reinterpret_cast<std::string*>(l) +=
        std::to_string(pid) + " " + uzko(klass) + " " + uzko(zaglavie) + "\n";
    return TRUE;
}

int okna(const std::wstring& fail) {
    std::string spisok;
    EnumWindows(odno_okno, reinterpret_cast<LPARAM>(&spisok));
    return zapisat(fail, spisok) ? 0 : 1;
}

int main() {
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::wstring> a(argv, argv + n);
    LocalFree(argv);
    if (a.size() == 3 && a[1] == L"okno") return okno(a[2]);
    if (a.size() == 3 && a[1] == L"bufer") return bufer(a[2]);
    if (a.size() == 3 && a[1] == L"bufer-v") return bufer_v(a[2]);
    if (a.size() == 3 && a[1] == L"popap") return popap(a[2]);
    if (a.size() == 3 && a[1] == L"trey") return trey(a[2]);
    if (a.size() == 3 && a[1] == L"trey-menyu") return trey_menyu(a[2]);
    if (a.size() == 3 && a[1] == L"vebokno") return vebokno(a[2]);
    if (a.size() == 2 && a[1] == L"vebokno-zakryt") return vebokno_zakryt();
    if (a.size() == 3 && a[1] == L"okna") return okna(a[2]);
    return 2;
}
