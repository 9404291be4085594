#include "os/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: it brings windows.h in the form that does not clash with it.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "os/windows/obshchee.h"

namespace talvo::os {

namespace {

std::system_error sistemnaya(std::error_code kod, const std::string& chto) {
    return std::system_error(kod, chto);
}

std::error_code oshibka_wsa() {
    return win::oshibka(static_cast<unsigned long>(::WSAGetLastError()));
}

// The socket behind the number this class keeps (see deskriptor() in the header).
SOCKET soket(int fd) {
    return static_cast<SOCKET>(fd);
}

// Winsock serves a process only after it was started there, once.
void zapustit_winsock() {
    static const bool zapushchen = [] {
        WSADATA dannye{};
        return ::WSAStartup(MAKEWORD(2, 2), &dannye) == 0;
    }();
    (void)zapushchen;
}

}  // namespace

Srok srok_cherez(std::optional<double> sekund) {
    if (!sekund) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(*sekund));
}

// Windows has no broken-pipe signal: a write to a connection the peer closed only fails.
struct Tcp::Zanyato::Signal {};

Tcp::Zanyato::Zanyato(Tcp& t, bool) : t_(t) {
    std::lock_guard<std::mutex> z(t_.zamok_);
    if (t_.zakryt_.load() || t_.fd_ < 0) throw SoketZakryt();
    ++t_.zanyato_;
}

Tcp::Zanyato::~Zanyato() {
    std::lock_guard<std::mutex> z(t_.zamok_);
    if (--t_.zanyato_ == 0 && t_.zakryt_.load()) t_.osvobodit_pod_zamkom();
}

Tcp::~Tcp() {
    std::lock_guard<std::mutex> z(zamok_);
    osvobodit_pod_zamkom();
}

void Tcp::osvobodit_pod_zamkom() noexcept {
    if (fd_ >= 0) ::closesocket(soket(fd_));
    fd_ = -1;
}

std::unique_ptr<Tcp> Tcp::soedinit(const std::string& host, int port, double taymaut) {
    const Srok do_ = srok_cherez(taymaut);
    zapustit_winsock();
    // flags, family, type, protocol, then nothing
    const addrinfo podskazka{0, AF_UNSPEC, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
    addrinfo* spisok = nullptr;
    const int g = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &podskazka, &spisok);
    if (g != 0) {
        throw sistemnaya(win::oshibka(WSAEHOSTUNREACH),
                         "адрес " + host + ": " + win::tekst_oshibki(static_cast<unsigned long>(g)));
    }
    std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> derzhat(spisok, ::freeaddrinfo);
    std::error_code poslednyaya = win::oshibka(WSAECONNREFUSED);
    for (addrinfo* a = spisok; a != nullptr; a = a->ai_next) {
        const SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            poslednyaya = oshibka_wsa();
            continue;
        }
        std::unique_ptr<Tcp> t(new Tcp(static_cast<int>(s)));
        u_long neblokiruyushchiy = 1;
        ::ioctlsocket(s, FIONBIO, &neblokiruyushchiy);
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            if (::WSAGetLastError() != WSAEWOULDBLOCK) {
                poslednyaya = oshibka_wsa();
                continue;
            }
            t->zhdat(Zhdat::zapis, do_, "соединение");
            int e = 0;
            int dl = sizeof e;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &dl);
            if (e != 0) {
                poslednyaya = win::oshibka(static_cast<unsigned long>(e));
                continue;
            }
        }
        const BOOL da = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&da), sizeof da);
        return t;
    }
    throw sistemnaya(poslednyaya, "соединение");
}

// select, not WSAPoll: older systems' WSAPoll never reports a connection that failed.
void Tcp::zhdat(Zhdat chto_zhdat, const Srok& srok, const char* chto) {
    for (;;) {
        if (zakryt_.load()) throw SoketZakryt();
        timeval vremya{};
        timeval* do_kogda = nullptr;
        if (srok) {
            const auto ostalos = std::chrono::duration_cast<std::chrono::milliseconds>(
                *srok - std::chrono::steady_clock::now());
            if (ostalos.count() <= 0)
                throw sistemnaya(win::oshibka(WSAETIMEDOUT), std::string(chto) + ": время вышло");
            const long long ms = std::min<long long>(ostalos.count() + 1, 1 << 30);
            vremya.tv_sec = static_cast<long>(ms / 1000);
            vremya.tv_usec = static_cast<long>(ms % 1000 * 1000);
            do_kogda = &vremya;
        }
        fd_set gotov, oshibka;
        FD_ZERO(&gotov);
        FD_ZERO(&oshibka);
        FD_SET(soket(fd_), &gotov);
        FD_SET(soket(fd_), &oshibka);
        const int r = chto_zhdat == Zhdat::chtenie ? ::select(0, &gotov, nullptr, &oshibka, do_kogda)
                                                   : ::select(0, nullptr, &gotov, &oshibka, do_kogda);
        if (r > 0) return;
        if (r < 0) throw sistemnaya(oshibka_wsa(), chto);
    }
}

std::size_t Tcp::chitat(char* kuda, std::size_t n, const Srok& srok) {
    Zanyato z(*this);
    for (;;) {
        const int r = ::recv(soket(fd_), kuda, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            zhdat(Zhdat::chtenie, srok, "чтение");
            continue;
        }
        if (zakryt_.load()) return 0;
        throw sistemnaya(oshibka_wsa(), "чтение");
    }
}

void Tcp::pisat(std::string_view dannye, const Srok& srok) {
    Zanyato z(*this);
    while (!dannye.empty()) {
        const int r = ::send(soket(fd_), dannye.data(),
                             static_cast<int>(std::min<std::size_t>(dannye.size(), INT_MAX)), 0);
        if (r >= 0) {
            dannye.remove_prefix(static_cast<std::size_t>(r));
            continue;
        }
        if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            zhdat(Zhdat::zapis, srok, "запись");
            continue;
        }
        if (zakryt_.load()) throw SoketZakryt();
        throw sistemnaya(oshibka_wsa(), "запись");
    }
}

bool Tcp::tikho() {
    std::lock_guard<std::mutex> z(zamok_);
    if (zakryt_.load() || fd_ < 0) return false;
    fd_set gotov;
    FD_ZERO(&gotov);
    FD_SET(soket(fd_), &gotov);
    timeval srazu{};
    return ::select(0, &gotov, nullptr, nullptr, &srazu) == 0;
}

void Tcp::zakryt() noexcept {
    std::lock_guard<std::mutex> z(zamok_);
    if (zakryt_.exchange(true)) return;
    if (fd_ >= 0) ::shutdown(soket(fd_), SD_BOTH);
    if (zanyato_ == 0) osvobodit_pod_zamkom();
}

bool Tcp::zakryt_li() const {
    return zakryt_.load();
}

}  // namespace talvo::os

namespace talvo::os {

std::unique_ptr<TcpPriyom> TcpPriyom::na_petle() {
    zapustit_winsock();
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw sistemnaya(oshibka_wsa(), "приём: сокет");
    // Nobody else may take the same port while this socket holds it.
    const BOOL da = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&da), sizeof da);
    sockaddr_in adres{};
    adres.sin_family = AF_INET;
    adres.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adres.sin_port = 0;
    int dl = sizeof adres;
    if (::bind(s, reinterpret_cast<sockaddr*>(&adres), sizeof adres) != 0 || ::listen(s, SOMAXCONN) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&adres), &dl) != 0) {
        const std::error_code e = oshibka_wsa();
        ::closesocket(s);
        throw sistemnaya(e, "приём: 127.0.0.1");
    }
    return std::unique_ptr<TcpPriyom>(new TcpPriyom(static_cast<int>(s), ntohs(adres.sin_port)));
}

TcpPriyom::~TcpPriyom() {
    ::closesocket(soket(fd_));
}

std::unique_ptr<Tcp> TcpPriyom::prinyat() {
    for (;;) {
        if (zakryt_.load()) return nullptr;
        fd_set gotov;
        FD_ZERO(&gotov);
        FD_SET(soket(fd_), &gotov);
        const int r = ::select(0, &gotov, nullptr, nullptr, nullptr);
        if (zakryt_.load()) return nullptr;
        if (r < 0) throw sistemnaya(oshibka_wsa(), "приём");
        if (r == 0) continue;
        const SOCKET k = ::accept(soket(fd_), nullptr, nullptr);
        if (k == INVALID_SOCKET) {
            const int e = ::WSAGetLastError();
            if (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAEINTR) continue;
            throw sistemnaya(win::oshibka(static_cast<unsigned long>(e)), "приём");
        }
        u_long neblokiruyushchiy = 1;
        ::ioctlsocket(k, FIONBIO, &neblokiruyushchiy);
        const BOOL da = TRUE;
        ::setsockopt(k, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&da), sizeof da);
        return std::unique_ptr<Tcp>(new Tcp(static_cast<int>(k)));
    }
}

void TcpPriyom::zakryt() noexcept {
    if (zakryt_.exchange(true)) return;
    // Winsock wakes no select on a listening socket that is shut down; a connection of our own wakes it,
    // and the waiting thread then sees the close.
    try {
        Tcp::soedinit("127.0.0.1", port_, 1.0);
    } catch (...) {
    }
}

}  // namespace talvo::os
