// Small services through which the client talks to the Linux desktop: the environment of outside
// programs, links, notifications, autostart, and Tk windows (a message, the login dialog).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sloy/linux/programmy.h"
#include "sloy/linux/tk.h"
#include "sloy/sloy.h"

namespace talvo {

inline constexpr const char* AVTOZAPUSK = "talvo-desktop.desktop";

// A packaged build's launcher sets TALVO_PAKET beside pointing LD_LIBRARY_PATH at its libraries.
bool upakovan(const Okruzhenie& env);
std::filesystem::path svoy_exe();

Okruzhenie okruzhenie_dlya_detey(const Okruzhenie& env, bool packaged);
Okruzhenie okruzhenie_dlya_detey();
bool otkryt_ssylku(const std::string& url, const Which& w = which);
std::filesystem::path put_avtozapuska(const Okruzhenie& env);
std::string exec_desktop(const std::string& path);
std::string tekst_avtozapuska(const std::string& path);
// Start at login on (true), off (false) or only asked (nothing); whether it is on now.
bool avtozapusk(std::optional<bool> vkl, const Okruzhenie& env, bool packaged,
                const std::filesystem::path& exe);
bool uvedomit_stol(const std::string& tekst, const Which& w = which);
// A plain Tk message window; false when none can be shown.
bool okno_soobshcheniya(const std::string& tekst, double sekund = 20);
// "uvedomlenie", "okno" or "stderr", by how the person was told.
std::string skazat_na_ekrane(const std::string& tekst, const Which& w = which,
                             const std::function<bool(const std::string&)>& okno = nullptr);
// The e-mail and password dialog: nothing when Tk cannot show it; ("", "") when cancelled.
std::optional<std::pair<std::string, std::string>> okno_vhoda_tk(const std::string& prichina);

}  // namespace talvo
