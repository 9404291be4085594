// Facts about this process and its user that the operating system keeps.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace talvo {

// An operating-system failure: its text exactly as given (the journal kind is OSError).
class OshibkaOS : public std::system_error {
  public:
    explicit OshibkaOS(std::string tekst, std::errc kod = std::errc::io_error)
        : std::system_error(std::make_error_code(kod)), tekst_(std::move(tekst)) {}
    const char* what() const noexcept override { return tekst_.c_str(); }

  private:
    std::string tekst_;
};

// This process's id.
long long nomer_processa();

// The path of the running program; empty when the system does not tell.
std::filesystem::path put_programmy();

// The home folder of the account the process runs as, from the system's user database (not HOME).
std::optional<std::filesystem::path> papka_uchetnoy_zapisi();

// Fills `kuda` from the system's secure random source; false when it gave fewer bytes.
bool zapolnit_sluchaynym(void* kuda, std::size_t skolko);

// The local calendar time of a moment in whole seconds (the system's time zone).
std::tm mestnoe_vremya(std::time_t sekundy);

// The names of the user's interface language and locale as the system keeps them outside the
// environment ("ru-RU"): Windows' settings; empty elsewhere (the environment says it there).
std::vector<std::string> yazyki_polzovatelya();

}  // namespace talvo
