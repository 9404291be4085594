// The client's main module: the start-up order of every command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "yadro/konsol.h"
#include "yadro/obshchee.h"
#include "yadro/otvet.h"
#include "zapusk/argumenty.h"

namespace talvo {

// The process entry: runs a command and returns the exit code.
int glavnyy(const std::vector<std::string>& args, const Sreda& sreda = sreda_processa);

// The options that print to the console they were typed in.
inline constexpr const char* KOMANDY_V_KONSOL[] = {"--version", "--self-test"};

// The `obnovlenie` command: one feed check with this client's version; a newer version's line goes to
// the journal. 0 when the feed names a newer version, else 1.
int komanda_obnovlenie(const std::string& feed_url,
                       const std::function<Otvet(const std::string&, double)>& get, const Log& zhurnal);

class Nastroyki;
// `toggle` is the Linux desktops' way to the key: on Windows the person is told the key instead.
std::string toggle_na_windows(const Nastroyki& nastroyki);

}  // namespace talvo
