#include "sloy/linux/upravlenie.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "os/imya_potoka.h"
#include "os/posix/bez_pereryva.h"
#include "sloy/sloy_vstavka.h"
#include "yadro/obshchee.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

sockaddr_un adres(const fs::path& put) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string s = put.string();
    if (s.size() >= sizeof a.sun_path) throw OshibkaOS("путь сокета слишком длинный: " + s);
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return a;
}

void otpravit_vse(const Deskriptor& fd, const std::string& s) {
    size_t n = 0;
    while (n < s.size()) {
        const ssize_t w =
            bez_pereryva([&] { return ::send(fd.rodnoy(), s.data() + n, s.size() - n, MSG_NOSIGNAL); });
        if (w <= 0) throw OshibkaOS(std::string("сокет: ") + std::strerror(errno));
        n += static_cast<size_t>(w);
    }
}

}  // namespace

Upravlenie::Upravlenie(fs::path put, Komandy komandy) : put_(std::move(put)), komandy_(std::move(komandy)) {}

Upravlenie::~Upravlenie() {
    stop_ = true;
    if (fd_) ::shutdown(fd_.rodnoy(), SHUT_RDWR);
    if (potok_.joinable()) potok_.join();
}

void Upravlenie::start() {
    std::error_code e;
    fs::remove(put_, e);
    const sockaddr_un a = adres(put_);
    fd_ = Deskriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) throw OshibkaOS(std::string("сокет управления: ") + std::strerror(errno));
    const mode_t prezhnyaya = ::umask(0177);
    const int b = ::bind(fd_.rodnoy(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const int oshibka = errno;
    ::umask(prezhnyaya);
    if (b != 0 || ::listen(fd_.rodnoy(), 4) != 0) {
        const std::string t = std::strerror(b != 0 ? oshibka : errno);
        fd_.zakryt();
        throw OshibkaOS("сокет управления " + put_.string() + ": " + t);
    }
    potok_ = std::thread([this] { sluzhit(); });
}

std::string Upravlenie::otvet(const std::string& komanda) {
    auto it = komandy_.find(komanda);
    if (it == komandy_.end()) return "нет команды '" + komanda + "'";
    try {
        return "ok " + it->second();
    } catch (const std::exception& e) {
        return "ошибка " + vid_i_tekst(e);
    } catch (...) {
        return "ошибка Exception: ";
    }
}

void Upravlenie::sluzhit() {
    nazvat_potok("upravlenie");
    while (!stop_) {
        const Deskriptor c(::accept4(fd_.rodnoy(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (stop_) break;
            if (errno == EBADF || errno == EINVAL) break;
            continue;
        }
        timeval tv{3, 0};
        ::setsockopt(c.rodnoy(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c.rodnoy(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        char buf[64];
        const ssize_t n = bez_pereryva([&] { return ::recv(c.rodnoy(), buf, sizeof buf, 0); });
        const std::string komanda =
            obrezat(utf8::ispravit(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)));
        try {
            otpravit_vse(c, otvet(komanda) + "\n");
        } catch (...) {
        }
    }
}

std::string poslat(const fs::path& put, const std::string& komanda) {
    const std::string net = "Talvo не запущен (нет " + put.string() + ")";
    const sockaddr_un a = adres(put);
    const Deskriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw SvyaziNet(net, net);
    timeval tv{3, 0};
    ::setsockopt(fd.rodnoy(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.rodnoy(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.rodnoy(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        throw SvyaziNet(net, net);
    std::string otvet;
    {
        otpravit_vse(fd, komanda + "\n");
        char buf[256];
        while (otvet.size() < 256) {
            const ssize_t n = bez_pereryva([&] { return ::recv(fd.rodnoy(), buf, 256 - otvet.size(), 0); });
            if (n < 0) throw OshibkaOS(std::string("сокет управления: ") + std::strerror(errno));
            if (n == 0) break;
            otvet.append(buf, static_cast<size_t>(n));
            if (otvet.find('\n') != std::string::npos) break;
        }
    }
    return obrezat(utf8::ispravit(otvet));
}

int komanda_toggle(const fs::path& home) {
    try {
        std::cout << poslat(home / SOKET, "toggle") << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace talvo
