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

}  // namespace talvo
