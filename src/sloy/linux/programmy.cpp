#include "sloy/linux/programmy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace talvo {

std::optional<std::string> which(const std::string& imya) {
    if (imya.find('/') != std::string::npos) {
        if (::access(imya.c_str(), X_OK) == 0) return imya;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::stringstream ss(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string papka;
    while (std::getline(ss, papka, ':')) {
        if (papka.empty()) continue;
        const std::string p = papka + "/" + imya;
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

}  // namespace talvo
