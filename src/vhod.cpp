/*
 * Replaces a file's content in one step: the text goes to a temporary file, is forced to disk and
 * is then renamed over the target. A rename refused because the target is busy is tried again
 * after each pause in ZANYAT_PAUZY, while any other refusal ends the attempt. The caller supplies
 * the rename and may supply the pause and the log. Failure arrives as a filesystem_error.
 */
#include "vhod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace talvo {

namespace fs = std::filesystem;

std::error_code pereimenovat_sistemno(const fs::path& iz, const fs::path& v) {
    // The error-code overload hands a refusal back as a value, which the retry loop can examine.
    std::error_code oshibka;
    fs::rename(iz, v, oshibka);
    return oshibka;
}

bool zanyat(const std::error_code& oshibka) {
    return oshibka == std::errc::device_or_resource_busy || oshibka == std::errc::permission_denied ||
           oshibka == std::errc::operation_not_permitted || oshibka == std::errc::text_file_busy;
}

namespace {
[[noreturn]] void brosit(const std::string& chto, const fs::path& put, int nomer) {
    throw fs::filesystem_error(chto, put, std::error_code(nomer, std::generic_category()));
}

// Closes fd itself on failure, so the caller must only unlink. A write may take part of the text:
// 6 bytes of 10 leave 4 for the next round.
void zapisat_vse(int fd, const std::string& tekst, const fs::path& put) {
    const char* p = tekst.data();
    size_t ostalos = tekst.size();
    while (ostalos > 0) {
        ssize_t n = ::write(fd, p, ostalos);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may change errno.
            int e = errno;
            ::close(fd);
            brosit("write", put, e);
        }
        p += n;
        ostalos -= static_cast<size_t>(n);
    }
}
}  // namespace

void zapisat_atomarno(const fs::path& put, const std::string& tekst, const Log& log,
                      const Pereimenovat& pereimenovat, const std::function<void(double)>& pauza) {
    // The process number keeps two processes from sharing a temporary file; staying in the
    // target's folder keeps the rename within one file system.
    const fs::path vremennyy = fs::path(put.string() + ".tmp" + std::to_string(::getpid()));

    int fd = ::open(vremennyy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) brosit("open", vremennyy, errno);
    // A file that existed with wider rights keeps them through O_TRUNC; the state files are 0600.
    ::fchmod(fd, 0600);
    try {
        zapisat_vse(fd, tekst, vremennyy);
    } catch (...) {
        ::unlink(vremennyy.c_str());
        throw;
    }
    // The data must reach the disk before the rename, or a power cut could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(vremennyy.c_str());
        brosit("fsync", vremennyy, e);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(vremennyy.c_str());
        brosit("close", vremennyy, e);
    }

    std::error_code oshibka;
    // There is one more try than there are pauses: three pauses would allow four tries, the last
    // with no wait after it.
    for (size_t popytka = 1; popytka <= ZANYAT_PAUZY.size() + 1; ++popytka) {
        oshibka = pereimenovat(vremennyy, put);
        if (!oshibka) {
            // The rename itself must survive a power cut too: force the folder's entry to disk.
            if (int dfd = ::open(put.parent_path().empty() ? "." : put.parent_path().c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                dfd >= 0) {
                ::fsync(dfd);
                ::close(dfd);
            }
            if (popytka > 1 && log) {
                log(put.filename().string() + ": файл был занят, записан с " + std::to_string(popytka) +
                    "-й попытки");
            }
            return;
        }
        if (!zanyat(oshibka) || popytka > ZANYAT_PAUZY.size()) break;
        const double p = ZANYAT_PAUZY[popytka - 1];
        if (pauza) {
            pauza(p);
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(p));
        }
    }
    // A separate code keeps the cleanup from replacing the rename error thrown below.
    std::error_code ignor;
    fs::remove(vremennyy, ignor);
    throw fs::filesystem_error("rename", vremennyy, put, oshibka);
}

}  // namespace talvo
