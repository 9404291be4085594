// The control socket of the Linux layer: the running client hears `toggle` from a second start.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "os/fayl.h"

namespace talvo {

inline constexpr const char* SOKET = "upravlenie.sock";

// One command line in, one reply line out, then the connection closes; thread "upravlenie".
class Upravlenie {
  public:
    using Komandy = std::map<std::string, std::function<std::string()>>;
    Upravlenie(std::filesystem::path put, Komandy komandy);
    ~Upravlenie();
    Upravlenie(const Upravlenie&) = delete;
    Upravlenie& operator=(const Upravlenie&) = delete;
    void start();

  private:
    void sluzhit();
    std::string otvet(const std::string& komanda);

    std::filesystem::path put_;
    Komandy komandy_;
    Deskriptor fd_;
    std::atomic<bool> stop_{false};
    std::thread potok_;
};

// Sends one command to the running client; fails with "Talvo не запущен (нет {path})".
std::string poslat(const std::filesystem::path& put, const std::string& komanda);
// The `toggle` command: the running client's reply on standard output (0), or the failure's text on
// standard error (1).
int komanda_toggle(const std::filesystem::path& home);

}  // namespace talvo
