// The control socket of the Linux layer: the running client hears `toggle` from a second start.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "os/fayl.h"

namespace talvo {

inline constexpr const char* SOKET = "upravlenie.sock";

// One command line in, one reply line out, then the connection closes; thread "upravlenie" serves
// every connection at once, each for a short while. The socket file is for this user only (0600).
class Upravlenie {
  public:
    using Komandy = std::map<std::string, std::function<std::string()>>;
    // How long one connection may take to send its command.
    static constexpr std::chrono::milliseconds SROK{2000};
    Upravlenie(std::filesystem::path put, Komandy komandy, std::chrono::milliseconds srok = SROK);
    ~Upravlenie();
    Upravlenie(const Upravlenie&) = delete;
    Upravlenie& operator=(const Upravlenie&) = delete;
    void start();

  private:
    struct Soedinenie;
    void sluzhit();
    bool prochitat(Soedinenie& c, bool srok_vyshel);
    std::string otvet(const std::string& komanda);

    std::filesystem::path put_;
    Komandy komandy_;
    std::chrono::milliseconds srok_;
    Deskriptor fd_;
    Deskriptor zhdat_budilnik_;  // read end: the serving thread wakes to stop
    Deskriptor budilnik_;
    std::atomic<bool> stop_{false};
    std::thread potok_;
};

// Sends one command to the running client; fails with "Talvo не запущен (нет {path})".
std::string poslat(const std::filesystem::path& put, const std::string& komanda);
// The `toggle` command: the running client's reply on standard output (0), or the failure's text on
// standard error (1).
int komanda_toggle(const std::filesystem::path& home);

}  // namespace talvo
