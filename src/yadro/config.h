// The client's name, version and platform, its folder, and the built-in service addresses.
#pragma once

#include <filesystem>
#include <string>

#include "yadro/obshchee.h"

namespace talvo {

// Built-in origins of the operator's services (deployment values, set at build time).
extern const std::string ACCOUNTS_URL;  // https origin of the accounts service
extern const std::string BATCH_URL;     // https origin of the batch transcription service
extern const std::string GATEWAY_URL;   // wss origin of the live gateway

inline constexpr const char* CLIENT_NAME = "talvo-desktop";
inline constexpr double PREDEL_ZAPISI_S = 540;  // a recording stops by itself after nine minutes
inline constexpr const char* VERSIYA_WINDOWS = "0.6.2";
inline constexpr const char* VERSIYA_LINUX = "0.6.2";

// The name the client gives itself to its services: "windows", "macos", "linux" or "other".
std::string our_platform();

// Whether the running system is Windows (not the --platform flag).
bool na_windows();

// Version for a platform; the running one when empty.
std::string versiya(const std::string& platform = "");

// The version of the running platform.
extern const std::string VERSION;

// Addresses that live on the accounts service, derived from the base the client logs in with.
struct AdresaKabineta {
    std::string feed_url;     // the update feed of the platform
    std::string hub_log_url;  // the log hub
    std::string ustroystva;   // the person's device list
    std::string servery;      // the address endpoint
};
AdresaKabineta ot_kabineta(const std::string& baza = ACCOUNTS_URL, const std::string& platform = "windows");

extern const std::string FEED_URL;     // feed of the built-in accounts base for windows
extern const std::string HUB_LOG_URL;  // hub of the built-in accounts base

// The client folder: TALVO_DESKTOP_HOME, else LOCALAPPDATA\Talvo on Windows, else an absolute
// XDG_DATA_HOME/talvo-desktop, else ~/.local/share/talvo-desktop.
std::filesystem::path default_home(const Sreda& sreda = sreda_processa, bool windows = na_windows());

}  // namespace talvo
