#include "os/terminal.h"

#include <io.h>
#include <windows.h>

#include <cstring>

#include "os/windows/shiroko.h"

namespace talvo {

namespace {

// The console behind a stream, or nothing when the stream is a pipe, a file or the null device.
HANDLE konsol(std::FILE* potok) {
    if (potok == nullptr) return nullptr;
    const int fd = ::_fileno(potok);
    if (fd < 0) return nullptr;
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD rezhim = 0;
    return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &rezhim) != 0 ? h : nullptr;
}

}  // namespace

static_assert(sizeof(DWORD) <= 64, "the saved console mode must fit");

bool terminal(std::FILE* potok) {
    return konsol(potok) != nullptr;
}

bool vvod_terminal() {
    DWORD rezhim = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &rezhim) != 0;
}

std::optional<std::string> prochitat_stroku(std::FILE* vvod) {
    const HANDLE h = konsol(vvod);
    if (h == nullptr) return prochitat_stroku_baytami(vvod);
    std::wstring s;
    for (;;) {
        wchar_t c = 0;
        DWORD prochitano = 0;
        if (::ReadConsoleW(h, &c, 1, &prochitano, nullptr) == 0 || prochitano == 0) {
            if (s.empty()) return std::nullopt;
            break;
        }
        if (c == L'\n') break;
        s.push_back(c);
    }
    if (!s.empty() && s.back() == L'\r') s.pop_back();
    // Ctrl+Z at the start of a line is the console's end of input.
    if (!s.empty() && s.front() == L'\x1a') return std::nullopt;
    return os::uzko(s);
}

// The console cannot show the line end alone: with echo off, Enter is not shown either, so the line
// end is written when echo comes back.
BezEha::BezEha(std::FILE* vvod) {
    fd_ = vvod != nullptr ? ::_fileno(vvod) : -1;
    const HANDLE h = konsol(vvod);
    DWORD bylo = 0;
    terminal_ = h != nullptr && ::GetConsoleMode(h, &bylo) != 0;
    if (!terminal_) return;
    std::memcpy(bylo_, &bylo, sizeof bylo);
    ::SetConsoleMode(h, bylo & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));  // keep what was typed ahead
}

void BezEha::vernut() {
    if (!terminal_ || vernuto_) return;
    vernuto_ = true;
    DWORD bylo = 0;
    std::memcpy(&bylo, bylo_, sizeof bylo);
    ::SetConsoleMode(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), bylo);
    if ((bylo & ENABLE_ECHO_INPUT) != 0) {
        DWORD napisano = 0;
        ::WriteConsoleW(::GetStdHandle(STD_OUTPUT_HANDLE), L"\r\n", 2, &napisano, nullptr);
    }
}

}  // namespace talvo
