/*
 * Writes the whole text to a temporary file, syncs and closes it, then renames it over the target,
 * waiting and retrying while the target is busy. Any failure before or during the rename leaves
 * the target's old content in place and is thrown with the system's error. The rename and the
 * pause are parameters, so a caller can substitute both.
 */
#include "os/atomarno.h"

#include <chrono>
#include <thread>

#include "os/fayl.h"
#include "os/sistema.h"

namespace talvo {

namespace fs = std::filesystem;

std::error_code pereimenovat_sistemno(const fs::path& iz, const fs::path& v) {
    return pereimenovat_s_zamenoy(iz, v);
}

bool zanyat(const std::error_code& oshibka) {
    return oshibka == std::errc::device_or_resource_busy || oshibka == std::errc::permission_denied ||
           oshibka == std::errc::operation_not_permitted || oshibka == std::errc::text_file_busy;
}

namespace {
// Removes the temporary file and raises the failure.
[[noreturn]] void brosit(const std::string& chto, const fs::path& vremennyy, std::error_code oshibka) {
    std::error_code ignor;
    fs::remove(vremennyy, ignor);
    throw fs::filesystem_error(chto, vremennyy, oshibka);
}

// The file's name as UTF-8 for the journal.
std::string imya_fayla(const fs::path& put) {
    const std::u8string u = put.filename().u8string();
    return std::string(u.begin(), u.end());
}
}  // namespace

void zapisat_atomarno(const fs::path& put, const std::string& tekst,
                      const std::function<void(const std::string&)>& log, const Pereimenovat& pereimenovat,
                      const std::function<void(double)>& pauza, bool papku) {
    // The same folder keeps the rename within one file system, and the process id keeps two
    // processes from writing to one temporary file.
    const fs::path vremennyy =
        put.parent_path() /
        (put.filename().native() + fs::path(".tmp" + std::to_string(nomer_processa())).native());

    std::error_code oshibka;
    Deskriptor d = otkryt_fayl(vremennyy, Otkrytie::zanovo, oshibka, 0600);
    if (!d) throw fs::filesystem_error("open", vremennyy, oshibka);
    // A file that existed with wider rights keeps them through emptying; the state files are 0600.
    zadat_prava(d, 0600);
    if ((oshibka = zapisat_vse(d, tekst))) brosit("write", vremennyy, oshibka);
    // Synced before the rename; otherwise a power cut could leave the new name pointing at
    // incomplete content.
    if ((oshibka = sinhronizirovat(d))) brosit("fsync", vremennyy, oshibka);
    if ((oshibka = d.zakryt())) brosit("close", vremennyy, oshibka);

    for (size_t popytka = 1; popytka <= ZANYAT_PAUZY.size() + 1; ++popytka) {
        oshibka = pereimenovat(vremennyy, put);
        if (!oshibka) {
            // The rename itself must survive a power cut too: force the folder's entry to disk.
            if (papku) sinhronizirovat_papku(put.parent_path());
            if (popytka > 1 && log) {
                log(imya_fayla(put) + ": файл был занят, записан с " + std::to_string(popytka) +
                    "-й попытки");
            }
            return;
        }
        // Other errors end the loop at once. Five pauses allow six attempts and 1.55 s of waiting
        // in all; the sixth failure stops here, before the index would pass the array.
        if (!zanyat(oshibka) || popytka > ZANYAT_PAUZY.size()) break;
        const double p = ZANYAT_PAUZY[popytka - 1];
        if (pauza) {
            pauza(p);
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(p));
        }
    }
    // A separate error code, so that the clean-up does not overwrite the rename's error thrown
    // below.
    std::error_code ignor;
    fs::remove(vremennyy, ignor);
    throw fs::filesystem_error("rename", vremennyy, put, oshibka);
}

}  // namespace talvo
