#include "fixtury.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace talvo::test {

namespace fs = std::filesystem;

VremennayaPapka::VremennayaPapka() {
    static std::atomic<int> schetchik{0};
    put_ = fs::temp_directory_path() /
           ("talvo-test-" + std::to_string(::getpid()) + "-" + std::to_string(schetchik++));
    fs::remove_all(put_);
    fs::create_directories(put_);
}

VremennayaPapka::~VremennayaPapka() {
    std::error_code e;
    fs::remove_all(put_, e);
}

Log ZapisannyyLog::funkciya() {
    return [this](const std::string& s) {
        std::lock_guard<std::mutex> z(zamok_);
        stroki_.push_back(s);
    };
}

std::vector<std::string> ZapisannyyLog::stroki() const {
    std::lock_guard<std::mutex> z(zamok_);
    return stroki_;
}

bool ZapisannyyLog::est(const std::string& fragment) const {
    std::lock_guard<std::mutex> z(zamok_);
    for (const auto& s : stroki_)
        if (s.find(fragment) != std::string::npos) return true;
    return false;
}

Sreda sreda_iz(std::map<std::string, std::string> karta) {
    return [karta = std::move(karta)](const std::string& imya) -> std::optional<std::string> {
        auto it = karta.find(imya);
        if (it == karta.end()) return std::nullopt;
        return it->second;
    };
}

double TestovyeChasy::seychas() const {
    std::lock_guard<std::mutex> z(zamok_);
    return stena_;
}

double TestovyeChasy::monotonno() const {
    std::lock_guard<std::mutex> z(zamok_);
    return mono_;
}

void TestovyeChasy::spat(double sekundy) const {
    std::lock_guard<std::mutex> z(zamok_);
    stena_ += sekundy;
    mono_ += sekundy;
}

void TestovyeChasy::sdvinut(double sekundy) {
    spat(sekundy);
}

std::string prochitat(const fs::path& put) {
    std::ifstream f(put, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void zapisat(const fs::path& put, const std::string& tekst) {
    std::ofstream f(put, std::ios::binary | std::ios::trunc);
    f << tekst;
}

std::string pcm_iz(const std::vector<int>& otschety) {
    std::string s;
    for (int x : otschety) {
        s += static_cast<char>(x & 0xFF);
        s += static_cast<char>((x >> 8) & 0xFF);
    }
    return s;
}

}  // namespace talvo::test
