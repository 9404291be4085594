// talvo-stend: the operator's services on 127.0.0.1 for tests and offline demos.
//
//   talvo-stend [--port N] [--dir DIR] [--tls] [--polzovatel EMAIL:PAROL:TIER[:MINUT]]...
//               [--stt auto|pocketsphinx|dlina|tekst:TEXT] [--access-s SECONDS] [--predel-ustroystv N]
//
// When ready it prints one JSON line with its addresses and serves until SIGINT or SIGTERM.
#include "akkaunty.h"
#include "kontrol.h"
#include "raspoznavanie.h"
#include "server.h"
#include "tls.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Argumenty {
    int port = 0;
    std::optional<std::filesystem::path> papka;
    bool tls = false;
    std::vector<stend::Polzovatel> lyudi;
    std::string stt = "auto";
    int access_s = 3600;
    int predel_ustroystv = 5;
};

const char* const SPRAVKA =
    "talvo-stend [--port N] [--dir DIR] [--tls] [--polzovatel EMAIL:PAROL:TIER[:MINUT]]...\n"
    "            [--stt auto|pocketsphinx|dlina|tekst:TEXT] [--access-s SECONDS] [--predel-ustroystv N]\n";

int celoe(const std::string& imya, const std::string& v, int ot, int do_) {
    std::size_t konec = 0;
    long x = 0;
    try {
        x = std::stol(v, &konec);
    } catch (const std::exception&) {
        konec = 0;
    }
    if (konec != v.size() || v.empty() || x < ot || x > do_)
        throw std::invalid_argument(imya + ": целое от " + std::to_string(ot) + " до " + std::to_string(do_) +
                                    ", а не '" + v + "'");
    return static_cast<int>(x);
}

Argumenty razobrat(int argc, char** argv) {
    Argumenty a;
    std::vector<std::string> s(argv + 1, argv + argc);
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::string imya = s[i], znachenie;
        bool est = false;
        if (const auto r = imya.find('='); imya.rfind("--", 0) == 0 && r != std::string::npos) {
            znachenie = imya.substr(r + 1);
            imya = imya.substr(0, r);
            est = true;
        }
        const auto vzyat = [&]() -> std::string {
            if (est) return znachenie;
            if (i + 1 >= s.size()) throw std::invalid_argument(imya + ": нужно значение");
            return s[++i];
        };
        if (imya == "--port")
            a.port = celoe(imya, vzyat(), 0, 65535);
        else if (imya == "--dir")
            a.papka = std::filesystem::path(vzyat());
        else if (imya == "--tls" && !est)
            a.tls = true;
        else if (imya == "--polzovatel")
            a.lyudi.push_back(stend::razobrat_polzovatelya(vzyat()));
        else if (imya == "--stt")
            a.stt = vzyat();
        else if (imya == "--access-s")
            a.access_s = celoe(imya, vzyat(), 1, 100000000);
        else if (imya == "--predel-ustroystv")
            a.predel_ustroystv = celoe(imya, vzyat(), 0, 1000000);
        else if (imya == "--help" || imya == "-h") {
            std::cout << SPRAVKA;
            std::exit(0);
        } else
            throw std::invalid_argument("неизвестный аргумент '" + s[i] + "'");
    }
    if (a.lyudi.empty()) a.lyudi.push_back({"test@example.com", "test", "free", 60.0});
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by sigwait below; every thread made later inherits the mask.
    sigset_t signaly;
    sigemptyset(&signaly);
    sigaddset(&signaly, SIGINT);
    sigaddset(&signaly, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signaly, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        const Argumenty a = razobrat(argc, argv);
        std::optional<std::filesystem::path> papka = a.papka;
        if (papka) {
            std::filesystem::create_directories(*papka);
        } else if (a.tls) {
            char shablon[] = "/tmp/talvo-stend-XXXXXX";
            if (!mkdtemp(shablon)) throw std::runtime_error("не создана временная папка для ca.pem");
            papka = std::filesystem::path(shablon);
        }

        const auto t0 = std::chrono::steady_clock::now();
        auto rasp = stend::sdelat_raspoznavatel(a.stt);
        const double zagruzka = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::cerr << "стенд: распознавание " << rasp->imya() << " готово за " << zagruzka << " с"
                  << std::endl;

        stend::Nastroyki n;
        n.access_s = a.access_s;
        n.predel_ustroystv = a.predel_ustroystv;
        n.papka = a.papka;
        stend::Akkaunty akk(a.lyudi, n);
        stend::Kontrol kontrol;
        stend::Server server(akk, *rasp, kontrol, papka);
        if (a.tls) {
            const auto k = stend::sdelat_tls(*papka);
            server.vklyuchit_tls(k.sertifikat_pem, k.klyuch_pem);
            std::cerr << "стенд: TLS, удостоверяющий центр в " << k.ca.string() << std::endl;
        }
        server.slushat(static_cast<std::uint16_t>(a.port));
        server.zapustit();

        std::printf("{\"base\": \"%s\", \"ws\": \"%s\", \"pid\": %d}\n", server.base().c_str(),
                    server.ws().c_str(), static_cast<int>(getpid()));
        std::fflush(stdout);

        int signal_ = 0;
        sigwait(&signaly, &signal_);
        std::cerr << "стенд: сигнал " << signal_ << ", останавливаюсь" << std::endl;
        if (!server.ostanovit()) {
            std::cerr << "стенд: распознавание ещё идёт — выхожу, не дожидаясь" << std::endl;
            std::fflush(nullptr);
            std::_Exit(0);
        }
        return 0;
    } catch (const std::exception& x) {
        std::cerr << "talvo-stend: " << x.what() << std::endl;
        return 2;
    }
}
