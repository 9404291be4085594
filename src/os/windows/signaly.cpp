#include "os/signaly.h"

#include <windows.h>

#include <atomic>

namespace talvo {

namespace {
std::atomic<bool> bylo_preryvanie{false};
std::atomic<HANDLE> sobytie{nullptr};

// Runs in a thread of its own that the system starts: notes Ctrl+C and Ctrl+Break and wakes the wait.
// Other events (the console closing, the session ending) keep the system's handling.
BOOL WINAPI obrabotchik(DWORD sobytie_konsoli) {
    if (sobytie_konsoli != CTRL_C_EVENT && sobytie_konsoli != CTRL_BREAK_EVENT) return FALSE;
    bylo_preryvanie.store(true);
    if (const HANDLE e = sobytie.load()) ::SetEvent(e);
    return TRUE;
}
}  // namespace

struct Preryvanie::Vnutri {
    HANDLE sobytie = nullptr;
};

Preryvanie::Preryvanie() : v_(std::make_unique<Vnutri>()) {
    v_->sobytie = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    sobytie.store(v_->sobytie);
    ::SetConsoleCtrlHandler(&obrabotchik, TRUE);
}

Preryvanie::~Preryvanie() {
    ::SetConsoleCtrlHandler(&obrabotchik, FALSE);
    sobytie.store(nullptr);
    if (v_->sobytie != nullptr) ::CloseHandle(v_->sobytie);
}

bool Preryvanie::zhdat(double sekundy) {
    if (bylo_preryvanie.load()) return true;
    const DWORD ms = sekundy < 0 ? INFINITE : static_cast<DWORD>(sekundy * 1000);
    if (v_->sobytie != nullptr) ::WaitForSingleObject(v_->sobytie, ms);
    return bylo_preryvanie.load();
}

bool Preryvanie::bylo() const {
    return bylo_preryvanie.load();
}

int Preryvanie::deskriptor() const {
    return -1;
}

void poprosit_vyyti() {
    obrabotchik(CTRL_C_EVENT);
}

// Windows has no broken-pipe signal: a write to a closed pipe or connection fails by itself.
void ignorirovat_obryv_truby() {}

}  // namespace talvo
