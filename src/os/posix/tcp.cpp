#include "os/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace talvo::os {

namespace {

std::system_error sistemnaya(int kod, const std::string& chto) {
    return std::system_error(kod, std::generic_category(), chto);
}

}  // namespace

Srok srok_cherez(std::optional<double> sekund) {
    if (!sekund) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(*sekund));
}

// A write to a socket that the peer closed raises SIGPIPE; the signal is held back for this thread and
// taken away if it came.
struct Tcp::Zanyato::Signal {
    Signal() {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t zhdut;
        sigpending(&zhdut);
        uzhe_zhdal = sigismember(&zhdut, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &bylo);
    }
    ~Signal() {
        if (!uzhe_zhdal) {
            sigset_t zhdut;
            sigpending(&zhdut);
            if (sigismember(&zhdut, SIGPIPE) == 1) {
                const timespec nol{0, 0};
                sigtimedwait(&pipe, nullptr, &nol);
            }
        }
        pthread_sigmask(SIG_SETMASK, &bylo, nullptr);
    }
    sigset_t pipe{}, bylo{};
    bool uzhe_zhdal = false;
};

Tcp::Zanyato::Zanyato(Tcp& t, bool bez_sigpipe) : t_(t) {
    {
        std::lock_guard<std::mutex> z(t_.zamok_);
        if (t_.zakryt_.load() || t_.fd_ < 0) throw SoketZakryt();
        ++t_.zanyato_;
    }
    if (bez_sigpipe) signal_ = std::make_unique<Signal>();
}

Tcp::Zanyato::~Zanyato() {
    signal_.reset();
    std::lock_guard<std::mutex> z(t_.zamok_);
    if (--t_.zanyato_ == 0 && t_.zakryt_.load()) t_.osvobodit_pod_zamkom();
}

std::unique_ptr<Tcp> Tcp::soedinit(const std::string& host, int port, double taymaut) {
    const Srok do_ = srok_cherez(taymaut);
    addrinfo podskazka{};
    podskazka.ai_family = AF_UNSPEC;
    podskazka.ai_socktype = SOCK_STREAM;
    addrinfo* spisok = nullptr;
    const std::string port_s = std::to_string(port);
    const int g = ::getaddrinfo(host.c_str(), port_s.c_str(), &podskazka, &spisok);
    if (g != 0) throw sistemnaya(EHOSTUNREACH, "адрес " + host + ": " + ::gai_strerror(g));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> derzhat(spisok, ::freeaddrinfo);
    int poslednyaya = ECONNREFUSED;
    for (addrinfo* a = spisok; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            poslednyaya = errno;
            continue;
        }
        std::unique_ptr<Tcp> t(new Tcp(fd));
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                poslednyaya = errno;
                continue;
            }
            t->zhdat(Zhdat::zapis, do_, "соединение");
            int e = 0;
            socklen_t dl = sizeof e;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &dl);
            if (e != 0) {
                poslednyaya = e;
                continue;
            }
        }
        const int da = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &da, sizeof da);
        return t;
    }
    throw sistemnaya(poslednyaya, "соединение");
}

Tcp::~Tcp() {
    std::lock_guard<std::mutex> z(zamok_);
    osvobodit_pod_zamkom();
}

void Tcp::osvobodit_pod_zamkom() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Tcp::zhdat(Zhdat chto_zhdat, const Srok& srok, const char* chto) {
    for (;;) {
        if (zakryt_.load()) throw SoketZakryt();
        int ms = -1;
        if (srok) {
            const auto ostalos = std::chrono::duration_cast<std::chrono::milliseconds>(
                *srok - std::chrono::steady_clock::now());
            if (ostalos.count() <= 0) throw sistemnaya(ETIMEDOUT, std::string(chto) + ": время вышло");
            ms = static_cast<int>(std::min<long long>(ostalos.count() + 1, 1 << 30));
        }
        pollfd p{fd_, static_cast<short>(chto_zhdat == Zhdat::chtenie ? POLLIN : POLLOUT), 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return;
        if (r < 0 && errno != EINTR) throw sistemnaya(errno, chto);
    }
}

std::size_t Tcp::chitat(char* kuda, std::size_t n, const Srok& srok) {
    Zanyato z(*this);
    for (;;) {
        const ssize_t r = ::recv(fd_, kuda, n, 0);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            zhdat(Zhdat::chtenie, srok, "чтение");
            continue;
        }
        if (zakryt_.load()) return 0;
        throw sistemnaya(errno, "чтение");
    }
}

void Tcp::pisat(std::string_view dannye, const Srok& srok) {
    Zanyato z(*this);
    while (!dannye.empty()) {
        const ssize_t r = ::send(fd_, dannye.data(), dannye.size(), MSG_NOSIGNAL);
        if (r >= 0) {
            dannye.remove_prefix(static_cast<std::size_t>(r));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            zhdat(Zhdat::zapis, srok, "запись");
            continue;
        }
        if (zakryt_.load()) throw SoketZakryt();
        throw sistemnaya(errno, "запись");
    }
}

bool Tcp::tikho() {
    std::lock_guard<std::mutex> z(zamok_);
    if (zakryt_.load() || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

void Tcp::zakryt() noexcept {
    std::lock_guard<std::mutex> z(zamok_);
    if (zakryt_.exchange(true)) return;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (zanyato_ == 0) osvobodit_pod_zamkom();
}

bool Tcp::zakryt_li() const {
    return zakryt_.load();
}

}  // namespace talvo::os

namespace talvo::os {

std::unique_ptr<TcpPriyom> TcpPriyom::na_petle() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sistemnaya(errno, "приём: сокет");
    sockaddr_in adres{};
    adres.sin_family = AF_INET;
    adres.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adres.sin_port = 0;
    socklen_t dl = sizeof adres;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&adres), sizeof adres) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&adres), &dl) != 0) {
        const int e = errno;
        ::close(fd);
        throw sistemnaya(e, "приём: 127.0.0.1");
    }
    return std::unique_ptr<TcpPriyom>(new TcpPriyom(fd, ntohs(adres.sin_port)));
}

TcpPriyom::~TcpPriyom() {
    ::close(fd_);
}

std::unique_ptr<Tcp> TcpPriyom::prinyat() {
    for (;;) {
        if (zakryt_.load()) return nullptr;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, -1);
        if (r < 0 && errno != EINTR) throw sistemnaya(errno, "приём");
        if (zakryt_.load()) return nullptr;
        if (r <= 0) continue;
        const int k = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (k >= 0) {
            const int da = 1;
            ::setsockopt(k, IPPROTO_TCP, TCP_NODELAY, &da, sizeof da);
            return std::unique_ptr<Tcp>(new Tcp(k));
        }
        // A connection that went away before it was taken, or a signal: take the next one.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
            errno == EPROTO)
            continue;
        if (zakryt_.load()) return nullptr;
        throw sistemnaya(errno, "приём");
    }
}

void TcpPriyom::zakryt() noexcept {
    if (zakryt_.exchange(true)) return;
    // A shut-down listening socket wakes the poll at once; the descriptor stays ours until the destructor.
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace talvo::os
