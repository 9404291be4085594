// Files and descriptors of the operating system: one owner that closes exactly once, whole reads and
// writes that survive interrupted calls, forcing to disk, appending, and the few file calls the client
// makes beyond the standard library. Failures are std::error_code values of the generic category.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace talvo {

#if defined(_WIN32)
using RodnoyDeskriptor = void*;
inline const RodnoyDeskriptor NET_DESKRIPTORA = nullptr;
#else
using RodnoyDeskriptor = int;
inline constexpr RodnoyDeskriptor NET_DESKRIPTORA = -1;
#endif

// Owns one open file, pipe end or socket. Moving hands the ownership over; the owner closes it once:
// at zakryt() or at the end of its life, whichever comes first.
class Deskriptor {
  public:
    Deskriptor() noexcept = default;
    explicit Deskriptor(RodnoyDeskriptor d) noexcept : d_(d) {}
    ~Deskriptor() { zakryt(); }
    Deskriptor(Deskriptor&& drugoy) noexcept : d_(drugoy.otdat()) {}
    Deskriptor& operator=(Deskriptor&& drugoy) noexcept {
        if (this != &drugoy) {
            zakryt();
            d_ = drugoy.otdat();
        }
        return *this;
    }
    Deskriptor(const Deskriptor&) = delete;
    Deskriptor& operator=(const Deskriptor&) = delete;

    bool otkryt() const noexcept { return d_ != NET_DESKRIPTORA; }
    explicit operator bool() const noexcept { return otkryt(); }
    RodnoyDeskriptor rodnoy() const noexcept { return d_; }
    // Gives the descriptor up without closing it.
    RodnoyDeskriptor otdat() noexcept {
        const RodnoyDeskriptor d = d_;
        d_ = NET_DESKRIPTORA;
        return d;
    }
    // Closes now; the failure of the close (a delayed write error), or nothing. Closing an empty
    // owner does nothing.
    std::error_code zakryt() noexcept;

  private:
    RodnoyDeskriptor d_ = NET_DESKRIPTORA;
};

// How a file is opened. Every descriptor is closed in started programs.
enum class Otkrytie {
    chtenie,        // read only
    zanovo,         // write only, created or emptied
    dopisyvanie,    // write only at the end, created when missing
    chtenie_zapis,  // read and write, created when missing, never emptied
    papka,          // a folder, to force its entries to disk
};

// Opens a file; an empty owner and the failure in `oshibka` when it cannot. `prava` are the rights
// of a file that is created.
Deskriptor otkryt_fayl(const std::filesystem::path& put, Otkrytie kak, std::error_code& oshibka,
                       unsigned prava = 0600);

// Writes all of `dannye`, resuming after partial and interrupted writes.
std::error_code zapisat_vse(const Deskriptor& d, std::string_view dannye);
// Writes `dannye` in one call, so that lines appended by several writers never interleave; a short
// write is std::errc::io_error.
std::error_code zapisat_razom(const Deskriptor& d, std::string_view dannye);
// Reads until the end, appending to `kuda`.
std::error_code prochitat_vse(const Deskriptor& d, std::string& kuda);
// Writes all of `dannye` at the offset, leaving the file position alone.
std::error_code zapisat_na_meste(const Deskriptor& d, std::string_view dannye, long long smeshchenie);
// Reads up to `skolko` bytes at the offset ("" at the end or on a failure, which goes to `oshibka`).
std::string prochitat_na_meste(const Deskriptor& d, std::size_t skolko, long long smeshchenie,
                               std::error_code& oshibka);

// Forces the file's content to disk.
std::error_code sinhronizirovat(const Deskriptor& d);
// Forces a folder's entries (a rename, a new name) to disk; a folder that cannot be opened is left.
void sinhronizirovat_papku(const std::filesystem::path& papka);
// Sets the rights of an open file (a file that existed keeps its old rights through emptying).
std::error_code zadat_prava(const Deskriptor& d, unsigned prava);

// Renames `iz` to `v`, replacing a file that has that name, in one step: a reader sees the old file or
// the new one. On Windows the rename reaches the disk before the call returns.
std::error_code pereimenovat_s_zamenoy(const std::filesystem::path& iz, const std::filesystem::path& v);

// Appends `dannye` to the file in one write, creating it with `prava`; false when it was not written.
bool dopisat(const std::filesystem::path& put, std::string_view dannye, unsigned prava = 0600);

// Creates one folder with the rights; an existing one gives std::errc::file_exists.
std::error_code sozdat_odnu_papku(const std::filesystem::path& papka, unsigned prava = 0700);

// Takes the exclusive lock of an open file without waiting; true when this process holds it now.
// The system drops the lock with the last descriptor, so a killed holder leaves none behind.
bool zaperet_drugim(const Deskriptor& d);

// The two ends of a pipe; both empty when it cannot be made.
struct Truba {
    Deskriptor chitat;
    Deskriptor pisat;
};
Truba sozdat_trubu();

}  // namespace talvo
