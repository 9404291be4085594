// The microphone through PortAudio, opened while the program runs, so that the client starts and its
// other commands work where the library is missing.
#pragma once

#include <memory>

#include "zvuk/mikrofony.h"

namespace talvo {

// The library's names on each system; on Windows tried beside the program first and then by the
// system's search.
inline constexpr const char* IMENA_PORTAUDIO_WINDOWS[] = {"libportaudio-2.dll", "portaudio.dll",
                                                          "libportaudio.dll"};
inline constexpr const char* IMENA_PORTAUDIO_POSIX[] = {"libportaudio.so.2", "libportaudio.so"};

// Loads and initialises the library (it enumerates the devices, which takes long); raises OshibkaOS
// with the loader's reason when it cannot.
std::shared_ptr<Mikrofony> zagruzit_portaudio();

}  // namespace talvo
