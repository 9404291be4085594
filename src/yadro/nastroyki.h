// The person's settings: nastroyki.json in the client folder, its defaults, checks, loading, saving.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "yadro/config.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"

namespace talvo {

inline constexpr const char* HOTKEY_LINUX = "f9";
inline constexpr const char* FAYL_NASTROEK = "nastroyki.json";

// The live gateway's built-in base as an https origin (same host as the wss GATEWAY_URL); the
// window asks it for the processing modes when it has no address source.
extern const std::string GATEWAY_HTTPS_URL;

// Keys with defaults (always present after loading), optional keys (present only when the file has
// them; readers take true when absent) and window keys (written by the window).
extern const std::vector<std::string> KLYUCHI_UMOLCHANIY;
extern const std::vector<std::string> NEOBYAZATELNYE;
extern const std::vector<std::string> KLYUCHI_OKNA;
// Truthy strings of `bulevo`.
extern const std::vector<std::string> DA;

// The settings map of a running client: one flat map, shared by reference between the core and the
// window server. Single keys are read and replaced whole under a lock, so a reader sees the old or the
// new value of a key, never half.
class Nastroyki {
  public:
    Nastroyki() = default;
    explicit Nastroyki(Json karta);

    Json poluchit(const std::string& klyuch) const;  // null when absent
    bool est(const std::string& klyuch) const;
    void postavit(const std::string& klyuch, Json znachenie);
    void ubrat(const std::string& klyuch);

    // A string setting; the fallback when absent or not a string.
    std::string stroka(const std::string& klyuch, const std::string& zapas = "") const;
    // A boolean setting; the fallback when absent, and a non-boolean counts as false.
    bool flag(const std::string& klyuch, bool zapas) const;

    Json snimok() const;

  private:
    mutable std::shared_mutex zamok_;
    Json karta_ = Json::object();
};

// The defaults for an accounts base and a platform.
Json umolchaniya(const std::string& kabinet = ACCOUNTS_URL, const std::string& platform = "windows");

// Loads the folder's settings over the defaults, checks them and returns the shared map.
std::shared_ptr<Nastroyki> zagruzit(const std::filesystem::path& papka, const Log& log = {},
                                    const std::string& kabinet = ACCOUNTS_URL,
                                    const std::string& platform = "windows",
                                    const Sreda& sreda = sreda_processa);

// A boolean value: JSON true/false as is; "true", "1", "yes", "on" (trimmed, any case) true; anything
// else false with a journal line.
bool bulevo(const std::string& klyuch, const Json& znachenie, const Log& log = {});

// Puts the fallback in place of a value that is not allowed, with a journal line; returns the map.
Json& ispravit(Json& karta, const Log& log = {});

// Writes the changes over the file's current content (defaults are never mixed in).
void sohranit(const std::filesystem::path& papka, const Json& izmeneniya, const Log& log = {});

}  // namespace talvo
