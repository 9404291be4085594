// Every thread of the client carries its documented name, so that a look at the running process
// tells which part is busy.
#pragma once

#include <string>

namespace talvo {

// Names the calling thread; the kernel keeps 15 bytes, so a longer name is cut there.
void nazvat_potok(const std::string& imya);

// The calling thread's name ("" when unknown).
std::string imya_potoka();

}  // namespace talvo
