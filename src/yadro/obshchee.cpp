#include "yadro/obshchee.h"

#include <cctype>
#include <system_error>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "os/fayl.h"
#include "os/zapusk.h"

namespace talvo {

std::optional<std::string> sreda_processa(const std::string& imya) {
    return os::peremennaya(imya);
}

namespace {
struct NastoyashchieChasy final : Chasy {
    double seychas() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    double monotonno() const override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    void spat(double sekundy) const override {
        if (sekundy > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sekundy));
    }
};
}  // namespace

const Chasy& nastoyashchie_chasy() {
    static const NastoyashchieChasy chasy;
    return chasy;
}

std::string chislo_kratko(double x) {
    char bufer[64];
    std::snprintf(bufer, sizeof bufer, "%.6g", x);
    return bufer;
}

// Reads a whole file; nullopt when it does not exist. Other failures go to the caller.
std::optional<std::string> prochitat_esli_est(const std::filesystem::path& put) {
    std::error_code oshibka;
    const Deskriptor d = otkryt_fayl(put, Otkrytie::chtenie, oshibka);
    if (!d) {
        if (oshibka == std::errc::no_such_file_or_directory) return std::nullopt;
        throw std::filesystem::filesystem_error("open", put, oshibka);
    }
    std::string out;
    if ((oshibka = prochitat_vse(d, out))) throw std::filesystem::filesystem_error("read", put, oshibka);
    return out;
}

std::string prochitat_fayl(const std::filesystem::path& put) {
    if (auto s = prochitat_esli_est(put)) return *s;
    throw std::filesystem::filesystem_error("open", put,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
}

std::string obrezat(std::string_view s) {
    constexpr std::string_view PROBELY = " \t\n\v\f\r";
    const size_t a = s.find_first_not_of(PROBELY);
    if (a == std::string_view::npos) return "";
    return std::string(s.substr(a, s.find_last_not_of(PROBELY) - a + 1));
}

std::string malenkimi_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string zaglavnymi_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace talvo
