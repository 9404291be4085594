#include "sloy/linux/upravlenie.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtury.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A raw connection to the control socket, its replies waited for up to a generous limit.
Deskriptor podklyuchit(const fs::path& soket) {
    Deskriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, soket.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd.rodnoy(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0)
        << std::strerror(errno);
    timeval tv{30, 0};
    ::setsockopt(fd.rodnoy(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void otpravit(const Deskriptor& fd, const std::string& s) {
    ASSERT_EQ(::send(fd.rodnoy(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Everything the server sends until it closes the connection.
std::string do_kontsa(const Deskriptor& fd) {
    std::string r;
    char b[256];
    ssize_t n;
    while ((n = ::recv(fd.rodnoy(), b, sizeof b, 0)) > 0) r.append(b, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << std::strerror(errno);
    return r;
}

// Whether the server has neither answered nor closed the connection yet.
bool eshchyo_zhdyot(const Deskriptor& fd) {
    char c;
    return ::recv(fd.rodnoy(), &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A control socket started in a fresh folder, whose toggle counts its calls.
struct SoketSoSchetchikom {
    test::VremennayaPapka papka;
    const fs::path soket = papka / SOKET;
    std::atomic<int> n{0};
    Upravlenie u;
    explicit SoketSoSchetchikom(std::chrono::milliseconds srok = Upravlenie::SROK)
        : u(soket, {{"toggle", [this] { return std::to_string(++n); }}}, srok) {
        u.start();
    }
};

TEST(Upravlenie, ZhdushcheeSoedinenieNeMeshaetSleduyushchemu) {
    // A deadline far beyond the test: whatever holds a connection, only the serving order matters here.
    SoketSoSchetchikom s(std::chrono::minutes(10));
    const fs::path& soket = s.soket;
    const Deskriptor molchit = podklyuchit(soket);
    const Deskriptor polovina = podklyuchit(soket);
    otpravit(polovina, "tog");
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(poslat(soket, "toggle"), "ok " + std::to_string(i));
    EXPECT_TRUE(eshchyo_zhdyot(molchit));
    EXPECT_TRUE(eshchyo_zhdyot(polovina));

    // The rest of a command sent in pieces completes it.
    otpravit(polovina, "gle\n");
    EXPECT_EQ(do_kontsa(polovina), "ok 5\n");
    // A connection that ends without a command is closed unanswered and nothing runs.
    ::shutdown(molchit.rodnoy(), SHUT_WR);
    EXPECT_EQ(do_kontsa(molchit), "");

    // More idle connections than are served at once: the oldest make room, a command still gets through.
    std::vector<Deskriptor> tolpa;
    for (int i = 0; i < 40; ++i) tolpa.push_back(podklyuchit(soket));
    EXPECT_EQ(poslat(soket, "toggle"), "ok 6");
    EXPECT_EQ(s.n, 6);
}

TEST(Upravlenie, SrokSoedineniya) {
    SoketSoSchetchikom s(std::chrono::milliseconds(50));
    const fs::path& soket = s.soket;
    // Silent past the deadline: closed without an answer.
    const Deskriptor molchit = podklyuchit(soket);
    EXPECT_EQ(do_kontsa(molchit), "");
    // A command without a line end is taken as it is at the deadline.
    const Deskriptor bez_kontsa = podklyuchit(soket);
    otpravit(bez_kontsa, " toggle ");
    EXPECT_EQ(do_kontsa(bez_kontsa), "ok 1\n");
    EXPECT_EQ(poslat(soket, "toggle"), "ok 2");
    EXPECT_EQ(s.n, 2);
}

// The process umask as /proc tells it, without changing it for a moment as umask() would.
std::string umask_processa() {
    std::ifstream f("/proc/self/status");
    std::string stroka;
    while (std::getline(f, stroka))
        if (stroka.rfind("Umask:", 0) == 0) return stroka;
    return "";
}

TEST(Upravlenie, PravaSoketaBezUmask) {
    const mode_t prezhnyaya = ::umask(0);  // a umask that would leave the socket open to everyone
    const std::string do_starta = umask_processa();
    ASSERT_NE(do_starta, "");
    std::atomic<bool> idet{true};
    std::atomic<int> inaya{0};
    std::thread nablyudatel([&] {
        while (idet)
            if (umask_processa() != do_starta) ++inaya;
    });
    for (int i = 0; i < 100; ++i) {
        SoketSoSchetchikom s;
        struct stat st {};
        EXPECT_EQ(::lstat(s.soket.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(poslat(s.soket, "toggle"), "ok 1");
        // Only the socket is left in the folder.
        std::vector<std::string> imena;
        for (const auto& e : fs::directory_iterator(s.papka.put()))
            imena.push_back(e.path().filename().string());
        EXPECT_EQ(imena, std::vector<std::string>{SOKET});
    }
    idet = false;
    nablyudatel.join();
    EXPECT_EQ(inaya, 0) << "the umask changed while the socket started";
    EXPECT_EQ(::umask(prezhnyaya), 0u);
}

}  // namespace
}  // namespace talvo
