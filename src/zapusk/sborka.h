// The client's core put together: the login, the queue, the layer, the engine with its senders, the
// shared state and the history, wired so that a recording goes from the queue to the window in front.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sloy/vybor.h"
#include "vhod/vhod.h"
#include "vhod/vhod_konsol.h"
#include "yadro/obshchee.h"
#include "zapusk/argumenty.h"
#include "zapusk/yadro.h"

namespace talvo {

class Nastroyki;
class Zhurnal;

// The desktop dialog for e-mail and password; when it cannot be shown, the console asks.
SprositParol dialog_vhoda();
// The password asker of the developer commands and of app mode on Linux: the environment pair, else
// the desktop dialog (where it can be shown and no terminal is there), else the console.
SprositParol sprosit_parol_stola(const std::string& platform, const Sreda& sreda);

// Assembles the core for `run` or `app`; opens the journal. `sprosit` asks for e-mail and password
// (by default the environment pair, the desktop dialog or the console).
std::shared_ptr<Yadro> sobrat(Argumenty& a, std::shared_ptr<Nastroyki> nastr,
                              const Sreda& sreda = sreda_processa, SprositParol sprosit = {},
                              const StroiteliSloya& stroiteli = stroiteli_sloya(), Log zhurnal = {});

// Opens the journal file (and the hub when the settings ask for it) for the rest of the process.
std::shared_ptr<Zhurnal> vklyuchit_zhurnal(const std::filesystem::path& papka, const Nastroyki& nastroyki,
                                           const std::string& device_id, const std::string& kabinet,
                                           const std::string& platform);

// "[7, 8]".
std::string spisok_nomerov(const std::vector<long long>& nomera);

}  // namespace talvo
