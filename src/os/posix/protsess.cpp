#include "os/protsess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "os/fayl.h"
#include "os/imya_potoka.h"
#include "os/posix/bez_pereryva.h"

extern char** environ;

namespace talvo {

Okruzhenie okruzhenie_processa() {
    Okruzhenie r;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string s = *e;
        const auto p = s.find('=');
        if (p != std::string::npos) r[s.substr(0, p)] = s.substr(p + 1);
    }
    return r;
}

bool taynaya_peremennaya(const std::string& imya) {
    for (const char* t : TAYNYE_PEREMENNYE)
        if (imya == t) return true;
    return false;
}

namespace {

// The argument and environment arrays of exec, over strings that live as long as the object.
struct Massivy {
    std::vector<std::string> stroki_env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    Massivy(const std::vector<std::string>& a, const Okruzhenie& env) {
        for (const auto& [k, v] : env)
            if (!taynaya_peremennaya(k)) stroki_env.push_back(k + "=" + v);
        for (const auto& s : a) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        for (auto& s : stroki_env) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
};

int dozhdatsya(pid_t pid) {
    int status = 0;
    bez_pereryva([&] { return ::waitpid(pid, &status, 0); });
    return status;
}

// Reaps the child in a named thread of its own.
void pozhat_v_fone(pid_t pid, const std::string& imya_potoka_) {
    std::thread([pid, imya_potoka_] {
        nazvat_potok(imya_potoka_);
        dozhdatsya(pid);
    }).detach();
}

}  // namespace

ItogProgrammy zapustit(const std::vector<std::string>& argv, const Okruzhenie& env, const std::string& vhod,
                       double limit_s, std::size_t predel) {
    ItogProgrammy itog;
    if (argv.empty()) {
        itog.kod = 127;
        return itog;
    }
    Massivy m(argv, env);
    Truba v = sozdat_trubu();
    if (!v.chitat) return itog;
    Truba iz = sozdat_trubu();
    if (!iz.chitat) return itog;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(v.chitat.rodnoy(), 0);
        ::dup2(iz.pisat.rodnoy(), 1);
        const int nul = ::open("/dev/null", O_WRONLY);
        if (nul >= 0) ::dup2(nul, 2);
        ::execvpe(m.argv[0], m.argv.data(), m.envp.data());
        ::_exit(127);
    }
    v.chitat.zakryt();
    iz.pisat.zakryt();
    if (pid < 0) {
        itog.kod = 127;
        return itog;
    }
    // The end of the child, not the end of its output: a program that leaves a helper behind
    // (wl-copy serves the clipboard from a forked child) has ended when it exits.
#if defined(SYS_pidfd_open)
    const Deskriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    const Deskriptor pidfd;
#endif
    ::fcntl(v.pisat.rodnoy(), F_SETFL, O_NONBLOCK);
    ::fcntl(iz.chitat.rodnoy(), F_SETFL, O_NONBLOCK);
    size_t napisano = 0;
    Deskriptor vhod_fd = std::move(v.pisat);
    if (vhod.empty()) vhod_fd.zakryt();
    Deskriptor vyvod_fd = std::move(iz.chitat);
    auto chitat = [&] {
        char buf[4096];
        while (vyvod_fd && !itog.lishnee) {
            const ssize_t r = bez_pereryva([&] { return ::read(vyvod_fd.rodnoy(), buf, sizeof buf); });
            if (r > 0) {
                itog.vyvod.append(buf, static_cast<size_t>(r));
                itog.lishnee = itog.vyvod.size() > predel;
                continue;
            }
            if (r == 0 || errno != EAGAIN) vyvod_fd.zakryt();
            break;
        }
    };
    const auto konec = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    int status = 0;
    bool konchilsya = false;
    while (!konchilsya) {
        const auto ostalos =
            std::chrono::duration_cast<std::chrono::milliseconds>(konec - std::chrono::steady_clock::now());
        if (ostalos.count() <= 0) {
            itog.prervan = true;
            break;
        }
        pollfd p[3] = {
            {vyvod_fd.rodnoy(), POLLIN, 0}, {vhod_fd.rodnoy(), POLLOUT, 0}, {pidfd.rodnoy(), POLLIN, 0}};
        if (::poll(p, 3, static_cast<int>(ostalos.count())) < 0 && errno == EINTR) continue;
        if (vhod_fd && (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t w = ::write(vhod_fd.rodnoy(), vhod.data() + napisano, vhod.size() - napisano);
            if (w > 0) napisano += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) napisano = vhod.size();
            if (napisano >= vhod.size()) vhod_fd.zakryt();
        }
        if (vyvod_fd && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) chitat();
        if (itog.lishnee) break;
        if (pidfd ? (p[2].revents & POLLIN) != 0 : !vyvod_fd) {
            status = dozhdatsya(pid);
            konchilsya = true;
        }
    }
    if (!konchilsya) {
        ::kill(pid, SIGKILL);
        status = dozhdatsya(pid);
    }
    chitat();  // what is left in the pipe
    if (!itog.prervan && !itog.lishnee && WIFEXITED(status)) itog.kod = WEXITSTATUS(status);
    return itog;
}

std::optional<int> zapustit_otdelno(const std::vector<std::string>& argv, const Okruzhenie& env,
                                    const std::string& imya_potoka_) {
    if (argv.empty()) return std::nullopt;
    Massivy m(argv, env);
    Truba signal = sozdat_trubu();
    if (!signal.chitat) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int nul = ::open("/dev/null", O_RDWR);
        if (nul >= 0) {
            ::dup2(nul, 0);
            ::dup2(nul, 1);
            ::dup2(nul, 2);
        }
        ::execvpe(m.argv[0], m.argv.data(), m.envp.data());
        const char b = 1;
        [[maybe_unused]] auto n = ::write(signal.pisat.rodnoy(), &b, 1);
        ::_exit(127);
    }
    signal.pisat.zakryt();
    if (pid < 0) return std::nullopt;
    // The write end closes at exec: nothing read means the program started.
    char b = 0;
    const ssize_t r = bez_pereryva([&] { return ::read(signal.chitat.rodnoy(), &b, 1); });
    signal.chitat.zakryt();
    pozhat_v_fone(pid, imya_potoka_);
    if (r > 0) return std::nullopt;
    return static_cast<int>(pid);
}

std::optional<long long> roditel_pid() {
    const pid_t p = ::getppid();
    if (p <= 0) return std::nullopt;
    return static_cast<long long>(p);
}

std::optional<std::filesystem::path> obraz_processa(long long pid) {
    std::error_code oshibka;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", oshibka);
    if (oshibka || p.empty()) return std::nullopt;
    return p;
}

bool ubit_process(long long pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::optional<std::vector<int>> versiya_fayla(const std::filesystem::path&) {
    return std::nullopt;
}

void zhdat_konca_processa(long long pid, double period) {
    // An orphan is adopted by another process: the parent id changes at the parent's death.
    const bool roditel = static_cast<long long>(::getppid()) == pid;
    auto konchilsya = [&] {
        if (roditel) return static_cast<long long>(::getppid()) != pid;
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    };
#if defined(SYS_pidfd_open)
    const Deskriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
#else
    const Deskriptor pidfd;
#endif
    const auto shag = std::chrono::duration<double>(period > 0 ? period : 0.5);
    while (!konchilsya()) {
        if (pidfd) {
            // Readable once the process has exited, even while nobody has reaped it yet.
            pollfd p{pidfd.rodnoy(), POLLIN, 0};
            const int ms =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(shag).count());
            if (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0) return;
        } else {
            std::this_thread::sleep_for(shag);
        }
    }
}

std::optional<int> zapustit_bez_konsoli(const std::vector<std::string>& argv, const Okruzhenie& env,
                                        const std::string& imya_potoka_) {
    return zapustit_otdelno(argv, env, imya_potoka_);
}

bool zapustit_v_fone(const std::vector<std::string>& argv, const std::string& imya_potoka_) {
    if (argv.empty()) return false;
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    Massivy m({}, okruzhenie_processa());
    pid_t pid = 0;
    if (::posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), m.envp.data()) != 0) return false;
    pozhat_v_fone(pid, imya_potoka_);
    return true;
}

}  // namespace talvo
