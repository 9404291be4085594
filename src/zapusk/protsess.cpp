#include "zapusk/protsess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "yadro/utf8.h"

namespace talvo {

namespace fs = std::filesystem;

Zamok::Zamok(const fs::path& home) : put_(home / FAYL_ZAMKA) {}

Zamok::~Zamok() {
    if (fd_ >= 0) ::close(fd_);
}

bool Zamok::vzyat() {
    if (fd_ >= 0) return true;
    const int fd = ::open(put_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("open", put_, std::error_code(errno, std::generic_category()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Bytes 0-15: the owner's id, left-aligned, padded with spaces; nothing else is written.
    char pole[17];
    std::snprintf(pole, sizeof pole, "%-16d", static_cast<int>(::getpid()));
    if (::pwrite(fd, pole, 16, 0) == 16) ::fsync(fd);
    fd_ = fd;
    return true;
}

std::string Zamok::vladelec() const {
    const int fd = ::open(put_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char bufer[32];
    const ssize_t n = ::pread(fd, bufer, sizeof bufer, 0);
    ::close(fd);
    if (n <= 0) return "?";
    // Bad bytes become U+FFFD; then the surrounding white space goes.
    const auto kody = utf8::razobrat(std::string(bufer, static_cast<size_t>(n)));
    size_t a = 0, b = kody.size();
    while (a < b && (utf8::probel(kody[a]) || kody[a] == 0)) ++a;
    while (b > a && (utf8::probel(kody[b - 1]) || kody[b - 1] == 0)) --b;
    const std::string s = utf8::sobrat(std::vector<char32_t>(kody.begin() + static_cast<std::ptrdiff_t>(a),
                                                             kody.begin() + static_cast<std::ptrdiff_t>(b)));
    return s.empty() ? "?" : s;
}

}  // namespace talvo
