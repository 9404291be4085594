/*
 * Keeps one client per folder through a lock file and decides what a start does about the client
 * already holding it. The lock object writes its process id into the file, and a later start reads
 * that id back to name the owner or to displace it. Displacing chains the pieces: owner id, its
 * program path, its version, ending it, then retrying the lock. The remaining functions ask the
 * running client to show its window, watch the launcher, hide the console and hold the installer
 * marker, mostly by feeding system facts into small pure decisions.
 */
#include "zapusk/protsess.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "os/imya_potoka.h"
#include "os/sistema.h"
#include "os/zapusk.h"
#include "set/net.h"
#include "sloy/stol.h"
#include "yadro/config.h"
#include "yadro/json_formy.h"
#include "yadro/utf8.h"

namespace talvo {

namespace fs = std::filesystem;

Zamok::Zamok(const fs::path& home) : put_(home / FAYL_ZAMKA) {}

Zamok::~Zamok() = default;

// Safe to call repeatedly: once held, it answers true without touching the file. On refusal fd_
// stays empty, so the next call opens and tries again, which the retry loop in vytesnit relies on.
bool Zamok::vzyat() {
    if (fd_) return true;
    std::error_code oshibka;
    Deskriptor fd = otkryt_fayl(put_, Otkrytie::chtenie_zapis, oshibka, 0600);
    if (!fd) throw fs::filesystem_error("open", put_, oshibka);
    if (!zaperet_drugim(fd)) return false;
    // Bytes 0-15: the owner's id, left-aligned, padded with spaces; nothing else is written.
    char pole[17];
    // The width is fixed so that a shorter id fully covers an earlier longer one: 1234 becomes
    // four digits and twelve spaces, where a bare write over 99999 would read back as 12349. The
    // 17th byte is only snprintf's terminator and is not written.
    std::snprintf(pole, sizeof pole, "%-16d", static_cast<int>(nomer_processa()));
    if (!zapisat_na_meste(fd, std::string_view(pole, 16), 0)) sinhronizirovat(fd);
    // The descriptor has to outlive this call, because the lock lasts only as long as the file
    // stays open.
    fd_ = std::move(fd);
    return true;
}

// Opens the file separately and read-only, without trying the lock, so it works while another
// process owns it.
std::string Zamok::vladelec() const {
    std::error_code oshibka;
    const Deskriptor fd = otkryt_fayl(put_, Otkrytie::chtenie, oshibka);
    if (!fd) return "?";
    const std::string bufer = prochitat_na_meste(fd, 32, 0, oshibka);
    if (bufer.empty()) return "?";
    // Bad bytes become U+FFFD; then the surrounding white space goes.
    const auto kody = utf8::razobrat(bufer);
    // The text kept is the half-open range from a to b. NUL characters are cut like white space;
    // if nothing else is there, a meets b and the answer is "?".
    size_t a = 0, b = kody.size();
    while (a < b && (utf8::probel(kody[a]) || kody[a] == 0)) ++a;
    while (b > a && (utf8::probel(kody[b - 1]) || kody[b - 1] == 0)) --b;
    const std::string s = utf8::sobrat(std::vector<char32_t>(kody.begin() + static_cast<std::ptrdiff_t>(a),
                                                             kody.begin() + static_cast<std::ptrdiff_t>(b)));
    return s.empty() ? "?" : s;
}

// ---------------------------------------------------------------- pure decisions

bool konsol_nasha(const std::vector<long long>& v_konsoli, long long ya,
                  std::optional<long long> zagruzchik) {
    if (v_konsoli.empty()) return false;  // unknown: the console stays
    // Example: with this process 52 and launcher 40, the list {40, 52} gives true, while {31, 40,
    // 52} gives false because 31 is somebody else. all_of is true for an empty list, hence the
    // check before it.
    return std::all_of(v_konsoli.begin(), v_konsoli.end(),
                       [&](long long p) { return p == ya || (zagruzchik && p == *zagruzchik); });
}

std::vector<int> _bez_nuley(std::vector<int> v) {
    while (v.size() > 1 && v.back() == 0) v.pop_back();
    // An empty version becomes (0), so it compares equal to 0.0.0.
    if (v.empty()) v.push_back(0);
    return v;
}

std::string versiya_tekstom(const std::vector<int>& v) {
    std::string s;
    for (const int chast : _bez_nuley(v)) s += (s.empty() ? "" : ".") + std::to_string(chast);
    return s;
}

// The comparison is of path text only: relative paths are resolved against the current directory
// and "a/../b" folds to "b", but links are not followed.
bool tot_zhe_fayl(const fs::path& a, const fs::path& b, bool bez_registra) {
    std::error_code oshibka;
    std::string x = utf8::iz_puti(fs::absolute(a, oshibka).lexically_normal());
    std::string y = utf8::iz_puti(fs::absolute(b, oshibka).lexically_normal());
    if (bez_registra) {
        x = utf8::bez_registra(x);
        y = utf8::bez_registra(y);
    }
    return x == y;
}

bool adres_okna_goden(const std::string& url) {
    const std::string nachalo = "http://127.0.0.1:";
    // The prefix test comes first, so back() is never reached with an empty string. The required
    // final slash also means that each path segment is closed by a slash and therefore checked in
    // the loop below.
    if (url.rfind(nachalo, 0) != 0 || url.back() != '/') return false;
    size_t i = nachalo.size();
    const size_t port_s = i;
    while (i < url.size() && url[i] >= '0' && url[i] <= '9') ++i;
    // The port: 1 to 65535 in plain digits, then the path at once (no user, no second host).
    if (i == port_s || i - port_s > 5 || url[port_s] == '0' || i >= url.size() || url[i] != '/') return false;
    // At most five digits get here, so stol cannot overflow; 65535 passes and 65536 does not. A
    // leading zero was already refused above.
    if (std::stol(url.substr(port_s, i - port_s)) > 65535) return false;
    // Path segments of plain characters: no "." or "..", no escapes, no query, no fragment.
    size_t nachalo_segmenta = i + 1;
    // For a tail of "8080/abc/" the scan starts at "a", checks "abc" at the last slash and ends.
    // For "8080/" there is nothing to scan and the address is accepted.
    for (size_t k = i + 1; k < url.size(); ++k) {
        const char c = url[k];
        if (c == '/') {
            const std::string segment = url.substr(nachalo_segmenta, k - nachalo_segmenta);
            if (segment.empty() || segment == "." || segment == "..") return false;
            nachalo_segmenta = k + 1;
            continue;
        }
        const bool prostoy = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_' || c == '.' || c == '~';
        if (!prostoy) return false;
    }
    return true;
}

// ---------------------------------------------------------------- process facts

std::optional<long long> zagruzchik_pid(bool upakovan, const fs::path& ya_exe,
                                        std::optional<long long> roditel, const ObrazProcessa& obraz) {
    if (!upakovan || !roditel || ya_exe.empty()) return std::nullopt;
    const auto ego = obraz ? obraz(*roditel) : std::nullopt;
    // A parent running another program, such as a shell, is not a launcher; taking it for one
    // would end the client when that shell closes.
    if (!ego || !tot_zhe_fayl(*ego, ya_exe, na_windows())) return std::nullopt;
    return roditel;
}

bool storozh_roditelya(std::optional<long long> pid, std::function<void()> umeret, double period) {
    // With no parent known nothing is watched: "dead" by ignorance would mean leaving at once.
    if (!pid) return false;
    if (!umeret) umeret = [] { os::zavershit_srazu(0); };
    // The thread is detached and outlives this call, so everything it uses is captured by value.
    std::thread([p = *pid, umeret = std::move(umeret), period] {
        nazvat_potok("storozh-roditelya");
        zhdat_konca_processa(p, period);
        umeret();
    }).detach();
    return true;
}

bool spryatat_konsol(std::optional<long long> zagruzchik) {
    if (!konsol_nasha(os::processy_konsoli(), nomer_processa(), zagruzchik)) return false;
    os::spryatat_okno_konsoli();
    return true;
}

// ---------------------------------------------------------------- a second start

void skazat_cheloveku(const std::string& tekst) {
    if (os::soobshchit_oknom(tekst, "Talvo")) return;
    if (const Stol stol = stol_platformy(); stol.skazat) stol.skazat(tekst);
}

bool pokazat_rabotayushchemu(const fs::path& home, double tajmaut_s, const std::function<void()>& razreshit) {
    try {
        const Json okno = json_razobrat(prochitat_fayl(home / FAYL_OKNA));
        if (!okno.is_object() || !okno.contains("url") || !okno.at("url").is_string()) return false;
        const std::string url = okno.at("url").get<std::string>();
        if (!adres_okna_goden(url)) return false;
        // The right to the foreground is handed over before the request, because the other process
        // needs it by the time it handles the request.
        if (razreshit) {
            razreshit();
        } else {
            os::razreshit_perednij_plan();
        }
        Zapros z;
        z.metod = "POST";
        z.adres = url + POKAZAT_PUT;
        z.telo = "{}";
        z.zagolovki = {{"Content-Type", "application/json"}, {"User-Agent", UA()}};
        z.taymaut = tajmaut_s;
        z.predel = 64 * 1024;
        z.bez_proksi = true;
        const Otvet o = otkryt(z);
        if (o.status != 200 || !o.json || !o.telo.is_object() || !o.telo.contains("ok")) return false;
        // The field must equal JSON true; its mere presence is not a confirmation.
        return o.telo.at("ok") == Json(true);
    } catch (const std::exception&) {
        return false;
    }
}

// Each doubt ends in nothing, and until ubit is called the other client is left untouched. After
// that, nothing can still be returned if the lock does not come free in time.
std::optional<std::string> vytesnit(Zamok& zamok, const std::vector<int>& nasha, const fs::path& ya_exe,
                                    const ObrazProcessa& obraz, const VersiyaFayla& versiya,
                                    const UbitProcess& ubit, double zhdat_s, const Chasy& chasy) {
    const std::string vladelec = zamok.vladelec();
    // The "?" of an unreadable owner fails the digit test, and the limit of 18 digits keeps stoll
    // within range.
    if (vladelec.empty() || vladelec.size() > 18 ||
        !std::all_of(vladelec.begin(), vladelec.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const long long pid = std::stoll(vladelec);
    const auto put = obraz(pid);
    // The same program file started twice is a second start, not an older client.
    if (!put || tot_zhe_fayl(*put, ya_exe, na_windows())) return std::nullopt;
    // An unknown version counts as older: the earliest builds carried none in their properties.
    const auto ego = versiya(*put);
    // Trailing zeros go from both sides because vectors compare element by element and a shorter
    // prefix counts as less: (1, 2) would otherwise look older than (1, 2, 0, 0). Equal versions
    // do not displace each other.
    if (ego && _bez_nuley(*ego) >= _bez_nuley(nasha)) return std::nullopt;
    const std::string kak = ego ? versiya_tekstom(*ego) : "без версии в свойствах (0.3.0 и раньше)";
    if (!ubit(pid)) return std::nullopt;
    const double do_ = chasy.monotonno() + zhdat_s;
    // The lock is tried before the deadline is looked at, so even a zero wait gives one attempt.
    while (!zamok.vzyat()) {
        if (chasy.monotonno() >= do_) return std::nullopt;
        chasy.spat(0.25);
    }
    return "прежний Talvo " + kak + " (" + utf8::iz_puti(*put) + ", pid " + vladelec +
           ") закрыт: работает этот, " + versiya_tekstom(nasha);
}

bool derzhat_metku(bool upakovan) {
    return upakovan && os::derzhat_metku(METKA);
}

}  // namespace talvo
