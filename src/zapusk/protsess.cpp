#include "zapusk/protsess.h"

#include <cstdio>
#include <system_error>

#include "os/sistema.h"
#include "yadro/utf8.h"

namespace talvo {

namespace fs = std::filesystem;

Zamok::Zamok(const fs::path& home) : put_(home / FAYL_ZAMKA) {}

Zamok::~Zamok() = default;

bool Zamok::vzyat() {
    if (fd_) return true;
    std::error_code oshibka;
    Deskriptor fd = otkryt_fayl(put_, Otkrytie::chtenie_zapis, oshibka, 0600);
    if (!fd) throw fs::filesystem_error("open", put_, oshibka);
    if (!zaperet_drugim(fd)) return false;
    // Bytes 0-15: the owner's id, left-aligned, padded with spaces; nothing else is written.
    char pole[17];
    std::snprintf(pole, sizeof pole, "%-16d", static_cast<int>(nomer_processa()));
    if (!zapisat_na_meste(fd, std::string_view(pole, 16), 0)) sinhronizirovat(fd);
    fd_ = std::move(fd);
    return true;
}

std::string Zamok::vladelec() const {
    std::error_code oshibka;
    const Deskriptor fd = otkryt_fayl(put_, Otkrytie::chtenie, oshibka);
    if (!fd) return "?";
    const std::string bufer = prochitat_na_meste(fd, 32, 0, oshibka);
    if (bufer.empty()) return "?";
    // Bad bytes become U+FFFD; then the surrounding white space goes.
    const auto kody = utf8::razobrat(bufer);
    size_t a = 0, b = kody.size();
    while (a < b && (utf8::probel(kody[a]) || kody[a] == 0)) ++a;
    while (b > a && (utf8::probel(kody[b - 1]) || kody[b - 1] == 0)) --b;
    const std::string s = utf8::sobrat(std::vector<char32_t>(kody.begin() + static_cast<std::ptrdiff_t>(a),
                                                             kody.begin() + static_cast<std::ptrdiff_t>(b)));
    return s.empty() ? "?" : s;
}

}  // namespace talvo
