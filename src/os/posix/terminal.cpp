#include "os/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace talvo {

static_assert(sizeof(termios) <= 64, "the saved terminal settings must fit");

bool terminal(std::FILE* potok) {
    if (potok == nullptr) return false;
    const int fd = ::fileno(potok);
    return fd >= 0 && ::isatty(fd) != 0;
}

bool vvod_terminal() {
    return ::isatty(STDIN_FILENO) != 0;
}

std::optional<std::string> prochitat_stroku(std::FILE* vvod) {
    return prochitat_stroku_baytami(vvod);
}

BezEha::BezEha(std::FILE* vvod) {
    fd_ = vvod != nullptr ? ::fileno(vvod) : -1;
    termios bylo{};
    terminal_ = fd_ >= 0 && ::isatty(fd_) && ::tcgetattr(fd_, &bylo) == 0;
    if (!terminal_) return;
    std::memcpy(bylo_, &bylo, sizeof bylo);
    termios bez_eha = bylo;
    bez_eha.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    bez_eha.c_lflag |= ECHONL;
    ::tcsetattr(fd_, TCSANOW, &bez_eha);  // keep what was typed ahead
}

void BezEha::vernut() {
    if (!terminal_ || vernuto_) return;
    vernuto_ = true;
    termios bylo{};
    std::memcpy(&bylo, bylo_, sizeof bylo);
    ::tcsetattr(fd_, TCSANOW, &bylo);
}

}  // namespace talvo
