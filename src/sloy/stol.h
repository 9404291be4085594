// What start-up asks of the desktop beside the layer: the login dialog, a message on the screen, a
// link opened in the browser and the command to the running client. The platform's own source gives
// them; each may be empty where this build has none.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace talvo {

struct Stol {
    // The e-mail and password dialog: nothing when it cannot be shown; ("", "") when cancelled.
    std::function<std::optional<std::pair<std::string, std::string>>(const std::string& prichina)> okno_vhoda;
    // Whether the dialog can be shown at all.
    std::function<bool()> est_okno_vhoda;
    // Tells the person on the screen (a notification, a message window or standard error).
    std::function<void(const std::string& tekst)> skazat;
    // Opens an http(s) address in the person's browser: false when nothing could be started.
    std::function<bool(const std::string& adres)> otkryt_ssylku;
    // The `toggle` command to the client running in the folder: the exit code.
    std::function<int(const std::filesystem::path& home)> toggle;
    // The clipboard holder: this program started again with the command KOMANDA_DERZHATELYA, given
    // the clipboard on its standard input; it serves it until another program takes the clipboard.
    std::function<int()> derzhatel_bufera;
};

inline constexpr const char* KOMANDA_DERZHATELYA = "derzhatel-bufera";

Stol stol_platformy();

}  // namespace talvo
