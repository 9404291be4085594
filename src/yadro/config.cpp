#include "yadro/config.h"

#include "os/sistema.h"
#include "yadro/utf8.h"

namespace talvo {

const std::string ACCOUNTS_URL = TALVO_ACCOUNTS_URL;
const std::string BATCH_URL = TALVO_BATCH_URL;
const std::string GATEWAY_URL = TALVO_GATEWAY_URL;

std::string our_platform() {
#if defined(_WIN32) || defined(__CYGWIN__)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "other";
#endif
}

bool na_windows() {
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

std::string versiya(const std::string& platform) {
    const std::string p = platform.empty() ? our_platform() : platform;
    return p == "windows" ? VERSIYA_WINDOWS : VERSIYA_LINUX;
}

const std::string VERSION = versiya();

AdresaKabineta ot_kabineta(const std::string& baza, const std::string& platform) {
    std::string b = baza;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return {b + "/download/version-" + platform + ".json", b + "/api/log", b + "/cabinet/devices",
            b + "/api/servery"};
}

const std::string FEED_URL = ot_kabineta(ACCOUNTS_URL, "windows").feed_url;
const std::string HUB_LOG_URL = ot_kabineta(ACCOUNTS_URL, "windows").hub_log_url;

std::filesystem::path default_home(const Sreda& sreda, bool windows) {
    namespace fs = std::filesystem;
    auto ne_pusto = [&](const char* imya) -> std::optional<std::string> {
        auto v = sreda(imya);
        if (v && !v->empty()) return v;
        return std::nullopt;
    };
    if (auto v = ne_pusto("TALVO_DESKTOP_HOME")) return utf8::v_put(*v);
    if (windows) {
        if (auto v = ne_pusto("LOCALAPPDATA")) return utf8::v_put(*v) / "Talvo";
    }
    if (auto v = ne_pusto("XDG_DATA_HOME"); v && utf8::v_put(*v).is_absolute())
        return utf8::v_put(*v) / "talvo-desktop";
    fs::path dom;
    if (auto v = ne_pusto("HOME")) {
        dom = utf8::v_put(*v);
    } else if (auto uchetnaya = papka_uchetnoy_zapisi()) {
        dom = *uchetnaya;
    } else {
        dom = ".";
    }
    return dom / ".local" / "share" / "talvo-desktop";
}

}  // namespace talvo
