#include "os/windows/obshchee.h"

#include <winsock2.h>
// winsock2.h first: it brings windows.h in the form that does not clash with it.
#include <windows.h>

#include "yadro/utf8.h"

namespace talvo::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 code units");

std::wstring shiroko(const std::string& s) {
    const std::u16string u = utf8::v_utf16(s);
    return std::wstring(u.begin(), u.end());
}

std::string uzko(std::wstring_view s) {
    return utf8::iz_utf16(std::u16string(s.begin(), s.end()));
}

std::error_code oshibka(unsigned long kod) {
    std::errc e = std::errc::io_error;
    switch (kod) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_MOD_NOT_FOUND:
            e = std::errc::no_such_file_or_directory;
            break;
        case ERROR_ACCESS_DENIED:
        case WSAEACCES:
            e = std::errc::permission_denied;
            break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY:
            e = std::errc::device_or_resource_busy;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            e = std::errc::file_exists;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            e = std::errc::no_space_on_device;
            break;
        case ERROR_INVALID_HANDLE:
        case WSAEBADF:
            e = std::errc::bad_file_descriptor;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            e = std::errc::not_enough_memory;
            break;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case WSAEINVAL:
            e = std::errc::invalid_argument;
            break;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case WSAESHUTDOWN:
            e = std::errc::broken_pipe;
            break;
        case ERROR_DIR_NOT_EMPTY:
            e = std::errc::directory_not_empty;
            break;
        case ERROR_DIRECTORY:
            e = std::errc::not_a_directory;
            break;
        case ERROR_FILENAME_EXCED_RANGE:
            e = std::errc::filename_too_long;
            break;
        case ERROR_NOT_SAME_DEVICE:
            e = std::errc::cross_device_link;
            break;
        case ERROR_WRITE_PROTECT:
            e = std::errc::read_only_file_system;
            break;
        case ERROR_TOO_MANY_OPEN_FILES:
        case WSAEMFILE:
            e = std::errc::too_many_files_open;
            break;
        case ERROR_OPERATION_ABORTED:
            e = std::errc::operation_canceled;
            break;
        case ERROR_NOT_SUPPORTED:
            e = std::errc::not_supported;
            break;
        case WSAEINTR:
            e = std::errc::interrupted;
            break;
        case WSAEWOULDBLOCK:
            e = std::errc::operation_would_block;
            break;
        case WSAEINPROGRESS:
            e = std::errc::operation_in_progress;
            break;
        case WSAENOTSOCK:
            e = std::errc::not_a_socket;
            break;
        case WSAEAFNOSUPPORT:
            e = std::errc::address_family_not_supported;
            break;
        case WSAEADDRNOTAVAIL:
            e = std::errc::address_not_available;
            break;
        case WSAENETDOWN:
            e = std::errc::network_down;
            break;
        case WSAENETUNREACH:
            e = std::errc::network_unreachable;
            break;
        case WSAENETRESET:
            e = std::errc::network_reset;
            break;
        case WSAECONNABORTED:
            e = std::errc::connection_aborted;
            break;
        case WSAECONNRESET:
            e = std::errc::connection_reset;
            break;
        case WSAENOBUFS:
            e = std::errc::no_buffer_space;
            break;
        case WSAENOTCONN:
            e = std::errc::not_connected;
            break;
        case WSAETIMEDOUT:
            e = std::errc::timed_out;
            break;
        case WSAECONNREFUSED:
            e = std::errc::connection_refused;
            break;
        case WSAEHOSTUNREACH:
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA:
            e = std::errc::host_unreachable;
            break;
        default:
            break;
    }
    return std::make_error_code(e);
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
    std::string s = t.empty() ? "ошибка " + std::to_string(kod) : uzko(t);
    ::LocalFree(bufer);
    return s;
}

}  // namespace talvo::win
