// The choice of the layer: what the settings, the platform and the command ask of it, and the layer
// built from that choice.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sloy/sloy.h"

namespace talvo {

class Nastroyki;

// What the settings ask of the layer.
struct VyborSloya {
    enum class Vid { Windows, Linux, Zaglushka } vid = Vid::Zaglushka;
    std::string hotkey;                   // Windows "right alt", Linux "f9" when the setting is empty
    std::string vstavka;                  // "bufer" when empty
    std::optional<std::string> rezhim;    // Windows: nothing when empty (the layer's default)
    std::optional<std::string> mikrofon;  // Windows: nothing when empty (the system default)
    bool zvuki = true;                    // clicks on unless the setting is literally false
    std::optional<std::filesystem::path> fail;
    std::filesystem::path home;
};

// Windows builds the Windows layer for every command; Linux builds its desktop layer only for `app`
// without --fail; anything else gets the file stub, so a Linux `run --wav` never types into other
// people's windows. `platform` is "windows", "linux" or another system's name.
VyborSloya vybrat_sloy(const Nastroyki& nastr, const std::string& platform,
                       const std::optional<std::filesystem::path>& fail, bool zhivoy,
                       const std::filesystem::path& home);

// The desktop layers are built by their own modules; the assembly hands their constructors in.
struct StroiteliSloya {
    std::function<std::unique_ptr<Sloy>(const VyborSloya&)> dlya_windows;
    std::function<std::unique_ptr<Sloy>(const VyborSloya&)> dlya_linux;
};
// The desktop layers this build can make: given by the platform's own source.
StroiteliSloya stroiteli_sloya();

std::unique_ptr<Sloy> sloy_iz_nastroek(const Nastroyki& nastr, const std::string& platform,
                                       const std::optional<std::filesystem::path>& fail, bool zhivoy,
                                       const std::filesystem::path& home,
                                       const StroiteliSloya& stroiteli = {});
std::unique_ptr<Sloy> sloy_dlya_os(const std::optional<std::filesystem::path>& fail,
                                   const StroiteliSloya& stroiteli = {});

}  // namespace talvo
