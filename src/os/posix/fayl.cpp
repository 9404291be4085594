#include "os/fayl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/posix/bez_pereryva.h"

namespace talvo {

namespace {
std::error_code oshibka_sistemy(int nomer) {
    return {nomer, std::generic_category()};
}
std::error_code oshibka_sistemy() {
    return oshibka_sistemy(errno);
}
}  // namespace

std::error_code Deskriptor::zakryt() noexcept {
    if (d_ < 0) return {};
    const int d = otdat();
    // Not retried on EINTR: on Linux the descriptor is gone whatever close returns.
    if (::close(d) != 0) return oshibka_sistemy();
    return {};
}

Deskriptor otkryt_fayl(const std::filesystem::path& put, Otkrytie kak, std::error_code& oshibka,
                       unsigned prava) {
    int flagi = O_CLOEXEC;
    switch (kak) {
        case Otkrytie::chtenie:
            flagi |= O_RDONLY;
            break;
        case Otkrytie::zanovo:
            flagi |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case Otkrytie::dopisyvanie:
            flagi |= O_WRONLY | O_APPEND | O_CREAT;
            break;
        case Otkrytie::chtenie_zapis:
            flagi |= O_RDWR | O_CREAT;
            break;
        case Otkrytie::papka:
            flagi |= O_RDONLY | O_DIRECTORY;
            break;
    }
    const int d = bez_pereryva([&] { return ::open(put.c_str(), flagi, static_cast<mode_t>(prava)); });
    if (d < 0) {
        oshibka = oshibka_sistemy();
        return {};
    }
    oshibka.clear();
    return Deskriptor(d);
}

std::error_code zapisat_vse(const Deskriptor& d, std::string_view dannye) {
    while (!dannye.empty()) {
        const ssize_t n = bez_pereryva([&] { return ::write(d.rodnoy(), dannye.data(), dannye.size()); });
        if (n < 0) return oshibka_sistemy();
        dannye.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::error_code zapisat_razom(const Deskriptor& d, std::string_view dannye) {
    const ssize_t n = bez_pereryva([&] { return ::write(d.rodnoy(), dannye.data(), dannye.size()); });
    if (n < 0) return oshibka_sistemy();
    if (static_cast<size_t>(n) != dannye.size()) return std::make_error_code(std::errc::io_error);
    return {};
}

std::error_code prochitat_vse(const Deskriptor& d, std::string& kuda) {
    char bufer[65536];
    for (;;) {
        const ssize_t n = bez_pereryva([&] { return ::read(d.rodnoy(), bufer, sizeof bufer); });
        if (n < 0) return oshibka_sistemy();
        if (n == 0) return {};
        kuda.append(bufer, static_cast<size_t>(n));
    }
}

std::error_code zapisat_na_meste(const Deskriptor& d, std::string_view dannye, long long smeshchenie) {
    while (!dannye.empty()) {
        const ssize_t n = bez_pereryva([&] {
            return ::pwrite(d.rodnoy(), dannye.data(), dannye.size(), static_cast<off_t>(smeshchenie));
        });
        if (n < 0) return oshibka_sistemy();
        if (n == 0) return std::make_error_code(std::errc::io_error);
        dannye.remove_prefix(static_cast<size_t>(n));
        smeshchenie += n;
    }
    return {};
}

std::string prochitat_na_meste(const Deskriptor& d, std::size_t skolko, long long smeshchenie,
                               std::error_code& oshibka) {
    std::string s(skolko, '\0');
    const ssize_t n = bez_pereryva(
        [&] { return ::pread(d.rodnoy(), s.data(), s.size(), static_cast<off_t>(smeshchenie)); });
    if (n < 0) {
        oshibka = oshibka_sistemy();
        return "";
    }
    oshibka.clear();
    s.resize(static_cast<size_t>(n));
    return s;
}

std::error_code sinhronizirovat(const Deskriptor& d) {
    if (bez_pereryva([&] { return ::fsync(d.rodnoy()); }) != 0) return oshibka_sistemy();
    return {};
}

void sinhronizirovat_papku(const std::filesystem::path& papka) {
    std::error_code e;
    if (Deskriptor d = otkryt_fayl(papka.empty() ? std::filesystem::path(".") : papka, Otkrytie::papka, e))
        sinhronizirovat(d);
}

std::error_code zadat_prava(const Deskriptor& d, unsigned prava) {
    if (::fchmod(d.rodnoy(), static_cast<mode_t>(prava)) != 0) return oshibka_sistemy();
    return {};
}

std::error_code pereimenovat_s_zamenoy(const std::filesystem::path& iz, const std::filesystem::path& v) {
    if (::rename(iz.c_str(), v.c_str()) != 0) return oshibka_sistemy();
    return {};
}

bool dopisat(const std::filesystem::path& put, std::string_view dannye, unsigned prava) {
    std::error_code e;
    const Deskriptor d = otkryt_fayl(put, Otkrytie::dopisyvanie, e, prava);
    return d && !zapisat_razom(d, dannye);
}

std::error_code sozdat_odnu_papku(const std::filesystem::path& papka, unsigned prava) {
    if (::mkdir(papka.c_str(), static_cast<mode_t>(prava)) != 0) return oshibka_sistemy();
    return {};
}

bool zaperet_drugim(const Deskriptor& d) {
    return bez_pereryva([&] { return ::flock(d.rodnoy(), LOCK_EX | LOCK_NB); }) == 0;
}

Truba sozdat_trubu() {
    int konci[2];
    if (::pipe2(konci, O_CLOEXEC) != 0) return {};
    return {Deskriptor(konci[0]), Deskriptor(konci[1])};
}

}  // namespace talvo
