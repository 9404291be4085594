// The microphone of the Windows layer: PortAudio, opened while the program runs, so that the client
// starts and its other commands work where the library is missing.
#pragma once

#include <memory>

#include "sloy/windows/sloy_windows_os.h"

namespace talvo {

// The library's names, tried beside the program first and then by the system's search.
inline constexpr const char* IMENA_PORTAUDIO[] = {"libportaudio-2.dll", "portaudio.dll", "libportaudio.dll"};

// Loads and initialises the library (it enumerates the devices, which takes long); raises OshibkaOS
// with the loader's reason when it cannot.
std::shared_ptr<Mikrofony> zagruzit_portaudio();

}  // namespace talvo
