// The atomic replace through which every small state file of the client is written.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace talvo {

// Pauses between renames while the target stays busy (at most six renames in all).
inline constexpr std::array<double, 5> ZANYAT_PAUZY = {0.05, 0.1, 0.2, 0.4, 0.8};

// One rename: from, to → the system error (empty on success).
using Pereimenovat =
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;

std::error_code pereimenovat_sistemno(const std::filesystem::path& iz, const std::filesystem::path& v);

// Whether a rename failure means the target is busy or access was refused (worth another try).
bool zanyat(const std::error_code& oshibka);

// Replaces the file at `put` with `tekst` as a whole: a temporary file beside it (path + ".tmp" +
// process id), forced to disk, created 0600, renamed over the target with the busy retries. A reader
// sees the old content or the new one, never a mix. A late success is told to `log` (the journal
// function). The folder is forced to disk after the rename, unless `papku` is false: then the
// caller forces it once after renames of its own. Throws std::filesystem::filesystem_error.
void zapisat_atomarno(const std::filesystem::path& put, const std::string& tekst,
                      const std::function<void(const std::string&)>& log = {},
                      const Pereimenovat& pereimenovat = pereimenovat_sistemno,
                      const std::function<void(double)>& pauza = {}, bool papku = true);

}  // namespace talvo
