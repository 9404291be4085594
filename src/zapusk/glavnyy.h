// The client's main module: the start-up order of every command.
#pragma once

#include <string>
#include <vector>

#include "yadro/konsol.h"
#include "yadro/obshchee.h"
#include "zapusk/argumenty.h"

namespace talvo {

// The process entry: runs a command and returns the exit code.
int glavnyy(const std::vector<std::string>& args, const Sreda& sreda = sreda_processa);

// The options that print to the console they were typed in.
inline constexpr const char* KOMANDY_V_KONSOL[] = {"--version", "--self-test"};

class Nastroyki;
// `toggle` is the Linux desktops' way to the key: on Windows the person is told the key instead.
std::string toggle_na_windows(const Nastroyki& nastroyki);

}  // namespace talvo
