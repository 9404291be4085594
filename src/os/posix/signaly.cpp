#include "os/signaly.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "os/fayl.h"

namespace talvo {

namespace {
std::atomic<bool> bylo_preryvanie{false};
std::atomic<int> pisat_v_trubu{-1};

// Notes the interrupt and wakes the wait through the pipe.
void obrabotchik(int) {
    const int sohranen = errno;
    bylo_preryvanie.store(true);
    const char c = 1;
    const int pisat = pisat_v_trubu.load();
    if (pisat >= 0 && ::write(pisat, &c, 1) < 0) {
        // nothing to do inside a signal handler
    }
    errno = sohranen;
}
}  // namespace

struct Preryvanie::Vnutri {
    Deskriptor chitat;
    Deskriptor pisat;
    struct sigaction byl_int {};
    struct sigaction byl_term {};
};

Preryvanie::Preryvanie() : v_(std::make_unique<Vnutri>()) {
    int truba[2];
    if (::pipe2(truba, O_CLOEXEC | O_NONBLOCK) == 0) {
        v_->chitat = Deskriptor(truba[0]);
        v_->pisat = Deskriptor(truba[1]);
    }
    pisat_v_trubu.store(v_->pisat.rodnoy());
    struct sigaction sa {};
    sa.sa_handler = &obrabotchik;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &v_->byl_int);
    sigaction(SIGTERM, &sa, &v_->byl_term);
}

Preryvanie::~Preryvanie() {
    sigaction(SIGINT, &v_->byl_int, nullptr);
    sigaction(SIGTERM, &v_->byl_term, nullptr);
    pisat_v_trubu.store(-1);
}

bool Preryvanie::zhdat(double sekundy) {
    if (bylo_preryvanie.load()) return true;
    pollfd p{v_->chitat.rodnoy(), POLLIN, 0};
    const int ms = sekundy < 0 ? -1 : static_cast<int>(sekundy * 1000);
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR && !bylo_preryvanie.load());
    return bylo_preryvanie.load();
}

bool Preryvanie::bylo() const {
    return bylo_preryvanie.load();
}

int Preryvanie::deskriptor() const {
    return v_->chitat.rodnoy();
}

void poprosit_vyyti() {
    obrabotchik(SIGINT);
}

void ignorirovat_obryv_truby() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace talvo
