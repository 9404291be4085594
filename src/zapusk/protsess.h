// Rules about the client's own process. Here: one client per client folder, held by a lock that the
// operating system keeps on the open file, so that a killed client leaves no stale lock behind.
#pragma once

#include <filesystem>
#include <string>

#include "os/fayl.h"

namespace talvo {

inline constexpr int KOD_UZHE_ZAPUSHCHEN = 4;  // exit code of a start that finds the folder taken
inline constexpr const char* FAYL_ZAMKA = "klient.lock";
inline constexpr long long SMESHCHENIE = 4096;  // the locked byte on Windows, past the process id

class Zamok {
  public:
    explicit Zamok(const std::filesystem::path& home);
    ~Zamok();  // the lock ends with the process; an object destroyed earlier releases it
    Zamok(const Zamok&) = delete;
    Zamok& operator=(const Zamok&) = delete;

    // Tries the lock without waiting; on success writes this process's id and keeps the file open.
    // A failure to create or open the file goes to the caller.
    bool vzyat();
    // The owner's process id as text, "?" when unreadable or empty.
    std::string vladelec() const;
    const std::filesystem::path& put() const { return put_; }

  private:
    std::filesystem::path put_;
    Deskriptor fd_;
};

}  // namespace talvo
