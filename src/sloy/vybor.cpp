#include "sloy/vybor.h"

#include "sloy/zaglushka.h"
#include "yadro/config.h"
#include "yadro/nastroyki.h"

namespace talvo {

namespace fs = std::filesystem;

VyborSloya vybrat_sloy(const Nastroyki& nastr, const std::string& platform,
                       const std::optional<fs::path>& fail, bool zhivoy, const fs::path& home) {
    VyborSloya v;
    v.fail = fail;
    v.home = home;
    const auto ili = [&](const char* klyuch, const char* zapas) {
        const std::string s = nastr.stroka(klyuch, "");
        return s.empty() ? std::string(zapas) : s;
    };
    const auto esli_est = [&](const char* klyuch) -> std::optional<std::string> {
        const std::string s = nastr.stroka(klyuch, "");
        if (s.empty()) return std::nullopt;
        return s;
    };
    if (platform == "windows") {
        v.vid = VyborSloya::Vid::Windows;
        v.hotkey = ili("hotkey", "right alt");
        v.vstavka = ili("vstavka", "bufer");
        v.rezhim = esli_est("rezhim_klavishi");
        v.mikrofon = esli_est("mikrofon");
        v.zvuki = nastr.poluchit("zvuki") != Json(false);
    } else if (platform == "linux" && zhivoy && !fail) {
        v.vid = VyborSloya::Vid::Linux;
        v.hotkey = ili("hotkey", HOTKEY_LINUX);
        v.vstavka = ili("vstavka", "bufer");
        v.zvuki = nastr.poluchit("zvuki") != Json(false);
    }
    return v;
}

std::unique_ptr<Sloy> sloy_iz_nastroek(const Nastroyki& nastr, const std::string& platform,
                                       const std::optional<fs::path>& fail, bool zhivoy, const fs::path& home,
                                       const StroiteliSloya& stroiteli) {
    const VyborSloya v = vybrat_sloy(nastr, platform, fail, zhivoy, home);
    switch (v.vid) {
        case VyborSloya::Vid::Windows:
            if (!stroiteli.dlya_windows) throw NeRealizovano("слоя Windows в этой сборке нет");
            return stroiteli.dlya_windows(v);
        case VyborSloya::Vid::Linux:
            if (!stroiteli.dlya_linux) throw NeRealizovano("слоя Linux в этой сборке нет");
            return stroiteli.dlya_linux(v);
        case VyborSloya::Vid::Zaglushka:
            break;
    }
    return std::make_unique<Zaglushka>(v.fail);
}

std::unique_ptr<Sloy> sloy_dlya_os(const std::optional<fs::path>& fail, const StroiteliSloya& stroiteli) {
    return sloy_iz_nastroek(Nastroyki(), our_platform(), fail, false, fs::path(), stroiteli);
}

}  // namespace talvo
