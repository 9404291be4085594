#include "os/fayl.h"

#include <windows.h>

#include <algorithm>

#include "os/windows/obshchee.h"

namespace talvo {

namespace {

// One read or write moves at most this much (the calls count in 32 bits).
constexpr std::size_t NAIBOLSHE = 1U << 30;

HANDLE ruchka(const Deskriptor& d) {
    return static_cast<HANDLE>(d.rodnoy());
}

DWORD skolko_za_raz(std::size_t n) {
    return static_cast<DWORD>(std::min(n, NAIBOLSHE));
}

// An OVERLAPPED that names an offset, for reads and writes at a place of a synchronous handle.
OVERLAPPED na_meste(long long smeshchenie) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(static_cast<unsigned long long>(smeshchenie) & 0xFFFFFFFFULL);
    o.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(smeshchenie) >> 32);
    return o;
}

// Reads and writes at an offset move a synchronous handle's position on Windows: it is put back.
class Pozitsiya {
  public:
    explicit Pozitsiya(HANDLE h) : h_(h) { ::SetFilePointerEx(h_, LARGE_INTEGER{}, &byla_, FILE_CURRENT); }
    ~Pozitsiya() { ::SetFilePointerEx(h_, byla_, nullptr, FILE_BEGIN); }
    Pozitsiya(const Pozitsiya&) = delete;
    Pozitsiya& operator=(const Pozitsiya&) = delete;

  private:
    HANDLE h_;
    LARGE_INTEGER byla_{};
};

}  // namespace

std::error_code Deskriptor::zakryt() noexcept {
    if (d_ == NET_DESKRIPTORA) return {};
    if (::CloseHandle(static_cast<HANDLE>(otdat())) == 0) return win::poslednyaya_oshibka();
    return {};
}

// Windows files carry no rights bits: who may open a file is the access list it inherits from its
// folder (the profile's folders are the person's own), so `prava` changes nothing here. Handles are
// not inherited by started programs. Others may read, write, rename and remove a file while it is
// open, as on POSIX, so that a state file can be replaced under a reader.
Deskriptor otkryt_fayl(const std::filesystem::path& put, Otkrytie kak, std::error_code& oshibka, unsigned) {
    DWORD dostup = GENERIC_READ;
    DWORD sozdanie = OPEN_EXISTING;
    DWORD flagi = FILE_ATTRIBUTE_NORMAL;
    switch (kak) {
        case Otkrytie::chtenie:
            break;
        case Otkrytie::zanovo:
            dostup = GENERIC_WRITE;
            sozdanie = CREATE_ALWAYS;
            break;
        case Otkrytie::dopisyvanie:
            // Append rights only: every write lands at the end, even among several writers.
            dostup = FILE_APPEND_DATA | SYNCHRONIZE;
            sozdanie = OPEN_ALWAYS;
            break;
        case Otkrytie::chtenie_zapis:
            dostup = GENERIC_READ | GENERIC_WRITE;
            sozdanie = OPEN_ALWAYS;
            break;
        case Otkrytie::papka:
            flagi = FILE_FLAG_BACKUP_SEMANTICS;
            break;
    }
    const HANDLE h =
        ::CreateFileW(put.c_str(), dostup, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      sozdanie, flagi, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        oshibka = win::poslednyaya_oshibka();
        return {};
    }
    oshibka.clear();
    return Deskriptor(h);
}

std::error_code zapisat_vse(const Deskriptor& d, std::string_view dannye) {
    while (!dannye.empty()) {
        DWORD n = 0;
        if (::WriteFile(ruchka(d), dannye.data(), skolko_za_raz(dannye.size()), &n, nullptr) == 0)
            return win::poslednyaya_oshibka();
        dannye.remove_prefix(n);
    }
    return {};
}

std::error_code zapisat_razom(const Deskriptor& d, std::string_view dannye) {
    DWORD n = 0;
    if (::WriteFile(ruchka(d), dannye.data(), skolko_za_raz(dannye.size()), &n, nullptr) == 0)
        return win::poslednyaya_oshibka();
    if (n != dannye.size()) return std::make_error_code(std::errc::io_error);
    return {};
}

std::error_code prochitat_vse(const Deskriptor& d, std::string& kuda) {
    char bufer[65536];
    for (;;) {
        DWORD n = 0;
        if (::ReadFile(ruchka(d), bufer, sizeof bufer, &n, nullptr) == 0) {
            // A pipe whose writer has gone reports that instead of an end.
            if (::GetLastError() == ERROR_BROKEN_PIPE) return {};
            return win::poslednyaya_oshibka();
        }
        if (n == 0) return {};
        kuda.append(bufer, n);
    }
}

std::error_code zapisat_na_meste(const Deskriptor& d, std::string_view dannye, long long smeshchenie) {
    const Pozitsiya pozitsiya(ruchka(d));
    while (!dannye.empty()) {
        OVERLAPPED o = na_meste(smeshchenie);
        DWORD n = 0;
        if (::WriteFile(ruchka(d), dannye.data(), skolko_za_raz(dannye.size()), &n, &o) == 0)
            return win::poslednyaya_oshibka();
        if (n == 0) return std::make_error_code(std::errc::io_error);
        dannye.remove_prefix(n);
        smeshchenie += n;
    }
    return {};
}

std::string prochitat_na_meste(const Deskriptor& d, std::size_t skolko, long long smeshchenie,
                               std::error_code& oshibka) {
    const Pozitsiya pozitsiya(ruchka(d));
    std::string s(skolko, '\0');
    OVERLAPPED o = na_meste(smeshchenie);
    DWORD n = 0;
    if (::ReadFile(ruchka(d), s.data(), skolko_za_raz(s.size()), &n, &o) == 0 &&
        ::GetLastError() != ERROR_HANDLE_EOF) {
        oshibka = win::poslednyaya_oshibka();
        return "";
    }
    oshibka.clear();
    s.resize(n);
    return s;
}

std::error_code sinhronizirovat(const Deskriptor& d) {
    if (::FlushFileBuffers(ruchka(d)) == 0) return win::poslednyaya_oshibka();
    return {};
}

// Windows cannot force a folder's entries to disk; its renames are made with write-through instead
// (pereimenovat_s_zamenoy), so there is nothing left to do here.
void sinhronizirovat_papku(const std::filesystem::path&) {}

// No rights bits on Windows (see otkryt_fayl).
std::error_code zadat_prava(const Deskriptor&, unsigned) {
    return {};
}

std::error_code pereimenovat_s_zamenoy(const std::filesystem::path& iz, const std::filesystem::path& v) {
    if (::MoveFileExW(iz.c_str(), v.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0)
        return win::poslednyaya_oshibka();
    return {};
}

bool dopisat(const std::filesystem::path& put, std::string_view dannye, unsigned prava) {
    std::error_code e;
    const Deskriptor d = otkryt_fayl(put, Otkrytie::dopisyvanie, e, prava);
    return d && !zapisat_razom(d, dannye);
}

std::error_code sozdat_odnu_papku(const std::filesystem::path& papka, unsigned) {
    if (::CreateDirectoryW(papka.c_str(), nullptr) == 0) return win::poslednyaya_oshibka();
    return {};
}

// Windows locks are binding on the bytes they cover, where POSIX ones only keep other lockers out. The
// lock covers the last byte an offset can name, far past any content, so that others still read the
// file (the lock file's owner id) while it is held.
bool zaperet_drugim(const Deskriptor& d) {
    OVERLAPPED o = na_meste(-1);
    return ::LockFileEx(ruchka(d), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o) != 0;
}

Truba sozdat_trubu() {
    HANDLE chitat = nullptr;
    HANDLE pisat = nullptr;
    if (::CreatePipe(&chitat, &pisat, nullptr, 0) == 0) return {};
    return {Deskriptor(chitat), Deskriptor(pisat)};
}

}  // namespace talvo
