#include "os/zapusk.h"

#include <cstdlib>

namespace talvo::os {

std::vector<std::string> argumenty(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> peremennaya(const std::string& imya) {
    const char* v = std::getenv(imya.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void ustanovit_peremennuyu(const std::string& imya, const std::string& znachenie) {
    ::setenv(imya.c_str(), znachenie.c_str(), 1);
}

std::vector<std::string> kornevye_sertifikaty() {
    return {};
}

void chetkost_na_monitorah() {}
void konsol_roditelya() {}

std::vector<long long> processy_konsoli() {
    return {};
}
void spryatat_okno_konsoli() {}
void razreshit_perednij_plan() {}
bool derzhat_metku(const std::string&) {
    return false;
}
bool soobshchit_oknom(const std::string&, const std::string&) {
    return false;
}

void zavershit_srazu(int kod) {
    std::quick_exit(kod);
}

}  // namespace talvo::os
