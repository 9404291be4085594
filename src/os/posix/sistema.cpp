#include "os/sistema.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include "os/posix/bez_pereryva.h"

namespace talvo {

long long nomer_processa() {
    return static_cast<long long>(::getpid());
}

std::filesystem::path put_programmy() {
    std::error_code e;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", e);
    if (e) return {};
    return p;
}

std::optional<std::filesystem::path> papka_uchetnoy_zapisi() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return std::nullopt;
}

bool zapolnit_sluchaynym(void* kuda, std::size_t skolko) {
    auto* b = static_cast<unsigned char*>(kuda);
    std::size_t est = 0;
    while (est < skolko) {
        const ssize_t n = bez_pereryva([&] { return ::getrandom(b + est, skolko - est, 0); });
        if (n <= 0) return false;
        est += static_cast<std::size_t>(n);
    }
    return true;
}

std::tm mestnoe_vremya(std::time_t sekundy) {
    std::tm t{};
    localtime_r(&sekundy, &t);
    return t;
}

std::vector<std::string> yazyki_polzovatelya() {
    return {};
}

}  // namespace talvo
