#include "sloy/linux/upravlenie.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "os/imya_potoka.h"
#include "os/posix/bez_pereryva.h"
#include "sloy/sloy_vstavka.h"
#include "yadro/obshchee.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

// A command longer than this is taken as it is, cut here.
constexpr size_t DLINA_KOMANDY = 64;
// Connections served at once; when one more comes, the oldest is dropped.
constexpr size_t SOEDINENIY = 16;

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

[[noreturn]] void ne_zapushchen(const fs::path& put, int oshibka) {
    throw OshibkaOS("сокет управления " + put.string() + ": " + std::strerror(oshibka));
}

}  // namespace

// One connection while its command comes in.
struct Upravlenie::Soedinenie {
    Deskriptor fd;
    std::string prinyato;
    std::chrono::steady_clock::time_point srok;
};

Upravlenie::Upravlenie(fs::path put, Komandy komandy, std::chrono::milliseconds srok)
    : put_(std::move(put)), komandy_(std::move(komandy)), srok_(srok) {}

Upravlenie::~Upravlenie() {
    stop_ = true;
    if (budilnik_) {
        const char c = 0;
        [[maybe_unused]] const ssize_t n = bez_pereryva([&] { return ::write(budilnik_.rodnoy(), &c, 1); });
    }
    if (potok_.joinable()) potok_.join();
}

void Upravlenie::start() {
    adres(put_);  // a path too long for a socket fails here, before anything is made
    // Bound inside a fresh folder that only this user can enter, given its rights there, and only then
    // moved to its place: nobody else can reach it in between, and the process-wide umask stays as it
    // is for the other threads.
    std::string obrazec = (put_.parent_path() / ".upravlenie-XXXXXX").string();
    if (::mkdtemp(obrazec.data()) == nullptr) ne_zapushchen(put_, errno);
    const fs::path papka = obrazec;
    const fs::path vremennyy = papka / "s";
    const sockaddr_un v = adres(vremennyy);
    fd_ = Deskriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int oshibka = fd_ ? 0 : errno;
    if (oshibka == 0 && ::bind(fd_.rodnoy(), reinterpret_cast<const sockaddr*>(&v), sizeof v) != 0)
        oshibka = errno;
    if (oshibka == 0 && ::chmod(vremennyy.c_str(), 0600) != 0) oshibka = errno;
    if (oshibka == 0 && ::listen(fd_.rodnoy(), 4) != 0) oshibka = errno;
    if (oshibka == 0 && ::rename(vremennyy.c_str(), put_.c_str()) != 0) oshibka = errno;
    std::error_code e;
    fs::remove(vremennyy, e);
    fs::remove(papka, e);
    int kontsy[2] = {-1, -1};
    if (oshibka == 0 && ::pipe2(kontsy, O_CLOEXEC) != 0) oshibka = errno;
    if (oshibka != 0) {
        fd_.zakryt();
        ne_zapushchen(put_, oshibka);
    }
    zhdat_budilnik_ = Deskriptor(kontsy[0]);
    budilnik_ = Deskriptor(kontsy[1]);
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

// Reads what has come; whether the connection is done with: its command answered, or dropped.
bool Upravlenie::prochitat(Soedinenie& c, bool srok_vyshel) {
    bool konec = false;
    char buf[DLINA_KOMANDY];
    while (!konec && c.prinyato.size() < DLINA_KOMANDY) {
        const ssize_t n =
            bez_pereryva([&] { return ::recv(c.fd.rodnoy(), buf, DLINA_KOMANDY - c.prinyato.size(), 0); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) return true;
        if (n == 0) konec = true;
        c.prinyato.append(buf, static_cast<size_t>(n));
    }
    // The command is all that came once its line end, the connection's end, the length limit or the
    // deadline is reached; nothing at all by then is no command and gets no answer.
    const bool gotovo = konec || srok_vyshel || c.prinyato.find('\n') != std::string::npos ||
                        c.prinyato.size() >= DLINA_KOMANDY;
    if (!gotovo) return false;
    if (c.prinyato.empty()) return true;
    const std::string komanda = obrezat(utf8::ispravit(c.prinyato));
    try {
        otpravit_vse(c.fd, otvet(komanda) + "\n");
    } catch (...) {
    }
    return true;
}

void Upravlenie::sluzhit() {
    nazvat_potok("upravlenie");
    std::vector<Soedinenie> soedineniya;
    while (!stop_) {
        std::vector<pollfd> p{{fd_.rodnoy(), POLLIN, 0}, {zhdat_budilnik_.rodnoy(), POLLIN, 0}};
        int zhdat_ms = -1;
        const auto seychas = std::chrono::steady_clock::now();
        for (const auto& c : soedineniya) {
            p.push_back({c.fd.rodnoy(), POLLIN, 0});
            const auto ostalos = std::chrono::ceil<std::chrono::milliseconds>(c.srok - seychas).count();
            const int ms = static_cast<int>(std::max<decltype(ostalos)>(ostalos, 0));
            zhdat_ms = zhdat_ms < 0 ? ms : std::min(zhdat_ms, ms);
        }
        if (::poll(p.data(), p.size(), zhdat_ms) < 0 && errno != EINTR && errno != ENOMEM) break;
        if (stop_ || p[1].revents != 0) break;
        const auto teper = std::chrono::steady_clock::now();
        std::vector<Soedinenie> dalshe;
        for (size_t i = 0; i < soedineniya.size(); ++i) {
            Soedinenie& c = soedineniya[i];
            const bool srok_vyshel = teper >= c.srok;
            if ((p[i + 2].revents == 0 && !srok_vyshel) || !prochitat(c, srok_vyshel))
                dalshe.push_back(std::move(c));
        }
        soedineniya = std::move(dalshe);
        if ((p[0].revents & POLLIN) == 0) continue;
        while (true) {
            Deskriptor c(::accept4(fd_.rodnoy(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!c) break;  // none waiting (or gone before it was taken)
            if (soedineniya.size() >= SOEDINENIY) soedineniya.erase(soedineniya.begin());
            soedineniya.push_back({std::move(c), "", std::chrono::steady_clock::now() + srok_});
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
