#include "os/windows/obshchee.h"

#include <winsock2.h>
// winsock2.h first: it brings windows.h in the form that does not clash with it.
#include <windows.h>

#include "os/windows/shiroko.h"

namespace talvo::win {

namespace {
// The system's numbers and the generic codes they stand for.
struct Sootvetstvie {
    unsigned long kod;
    std::errc oshibka;
};
constexpr Sootvetstvie SOOTVETSTVIYA[] = {
    {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
    {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
    {ERROR_INVALID_DRIVE, std::errc::no_such_file_or_directory},
    {ERROR_BAD_NETPATH, std::errc::no_such_file_or_directory},
    {ERROR_BAD_PATHNAME, std::errc::no_such_file_or_directory},
    {ERROR_MOD_NOT_FOUND, std::errc::no_such_file_or_directory},
    {ERROR_ACCESS_DENIED, std::errc::permission_denied},
    {WSAEACCES, std::errc::permission_denied},
    {ERROR_SHARING_VIOLATION, std::errc::device_or_resource_busy},
    {ERROR_LOCK_VIOLATION, std::errc::device_or_resource_busy},
    {ERROR_BUSY, std::errc::device_or_resource_busy},
    {ERROR_FILE_EXISTS, std::errc::file_exists},
    {ERROR_ALREADY_EXISTS, std::errc::file_exists},
    {ERROR_DISK_FULL, std::errc::no_space_on_device},
    {ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
    {ERROR_INVALID_HANDLE, std::errc::bad_file_descriptor},
    {WSAEBADF, std::errc::bad_file_descriptor},
    {ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory},
    {ERROR_OUTOFMEMORY, std::errc::not_enough_memory},
    {ERROR_INVALID_PARAMETER, std::errc::invalid_argument},
    {ERROR_INVALID_NAME, std::errc::invalid_argument},
    {WSAEINVAL, std::errc::invalid_argument},
    {ERROR_BROKEN_PIPE, std::errc::broken_pipe},
    {ERROR_NO_DATA, std::errc::broken_pipe},
    {WSAESHUTDOWN, std::errc::broken_pipe},
    {ERROR_DIR_NOT_EMPTY, std::errc::directory_not_empty},
    {ERROR_DIRECTORY, std::errc::not_a_directory},
    {ERROR_FILENAME_EXCED_RANGE, std::errc::filename_too_long},
    {ERROR_NOT_SAME_DEVICE, std::errc::cross_device_link},
    {ERROR_WRITE_PROTECT, std::errc::read_only_file_system},
    {ERROR_TOO_MANY_OPEN_FILES, std::errc::too_many_files_open},
    {WSAEMFILE, std::errc::too_many_files_open},
    {ERROR_OPERATION_ABORTED, std::errc::operation_canceled},
    {ERROR_NOT_SUPPORTED, std::errc::not_supported},
    {WSAEINTR, std::errc::interrupted},
    {WSAEWOULDBLOCK, std::errc::operation_would_block},
    {WSAEINPROGRESS, std::errc::operation_in_progress},
    {WSAENOTSOCK, std::errc::not_a_socket},
    {WSAEAFNOSUPPORT, std::errc::address_family_not_supported},
    {WSAEADDRNOTAVAIL, std::errc::address_not_available},
    {WSAENETDOWN, std::errc::network_down},
    {WSAENETUNREACH, std::errc::network_unreachable},
    {WSAENETRESET, std::errc::network_reset},
    {WSAECONNABORTED, std::errc::connection_aborted},
    {WSAECONNRESET, std::errc::connection_reset},
    {WSAENOBUFS, std::errc::no_buffer_space},
    {WSAENOTCONN, std::errc::not_connected},
    {WSAETIMEDOUT, std::errc::timed_out},
    {WSAECONNREFUSED, std::errc::connection_refused},
    {WSAEHOSTUNREACH, std::errc::host_unreachable},
    {WSAHOST_NOT_FOUND, std::errc::host_unreachable},
    {WSANO_DATA, std::errc::host_unreachable},
};

// The system's numbers keep their own texts (the C runtime has none for Winsock's) and still compare equal
// to the generic codes they stand for.
class KategoriyaWindows final : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int kod) const override { return tekst_oshibki(static_cast<unsigned long>(kod)); }
    std::error_condition default_error_condition(int kod) const noexcept override {
        for (const auto& s : SOOTVETSTVIYA)
            if (s.kod == static_cast<unsigned long>(kod)) return std::make_error_condition(s.oshibka);
        return {kod, *this};
    }
};

const std::error_category& kategoriya() {
    static const KategoriyaWindows k;
    return k;
}
}  // namespace

std::error_code oshibka(unsigned long kod) {
    return {static_cast<int>(kod), kategoriya()};
}

std::error_code poslednyaya_oshibka() {
    return oshibka(::GetLastError());
}

std::string tekst_oshibki(unsigned long kod) {
    wchar_t* bufer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        kod, 0, reinterpret_cast<wchar_t*>(&bufer), 0, nullptr);
    std::wstring_view t(bufer, n);
    // The system ends its texts with a line break (and sometimes a space or a full stop before it).
    while (!t.empty() && (t.back() == L'\n' || t.back() == L'\r' || t.back() == L' ' || t.back() == L'.'))
        t.remove_suffix(1);
    std::string s = t.empty() ? "ошибка " + std::to_string(kod) : os::uzko(t);
    ::LocalFree(bufer);
    return s;
}

}  // namespace talvo::win
