// Small fixtures shared by the unit tests: a temporary folder, a test clock, a journal that
// remembers its lines, and an environment made of a map.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "yadro/obshchee.h"

namespace talvo::test {

// A fresh folder under the system's temporary folder, removed with the object.
class VremennayaPapka {
  public:
    VremennayaPapka();
    ~VremennayaPapka();
    VremennayaPapka(const VremennayaPapka&) = delete;
    VremennayaPapka& operator=(const VremennayaPapka&) = delete;
    const std::filesystem::path& put() const { return put_; }
    std::filesystem::path operator/(const std::string& imya) const { return put_ / imya; }

  private:
    std::filesystem::path put_;
};

// A journal that keeps its lines.
class ZapisannyyLog {
  public:
    Log funkciya();
    std::vector<std::string> stroki() const;
    bool est(const std::string& fragment) const;  // some line holds the fragment

  private:
    mutable std::mutex zamok_;
    std::vector<std::string> stroki_;
};

// An environment from a map; a missing name is unset.
Sreda sreda_iz(std::map<std::string, std::string> karta);

// A clock that moves only when told, or when something sleeps on it.
class TestovyeChasy : public Chasy {
  public:
    explicit TestovyeChasy(double seychas = 1'700'000'000.0, double mono = 1000.0)
        : stena_(seychas), mono_(mono) {}
    double seychas() const override;
    double monotonno() const override;
    void spat(double sekundy) const override;
    void sdvinut(double sekundy);

  private:
    mutable std::mutex zamok_;
    mutable double stena_;
    mutable double mono_;
};

// 16-bit little-endian PCM of the given samples.
std::string pcm_iz(const std::vector<int>& otschety);

std::string prochitat(const std::filesystem::path& put);
void zapisat(const std::filesystem::path& put, const std::string& tekst);

// Waits by polling until the condition holds or 30 s pass.
template <class F>
bool dozhdatsya(F uslovie) {
    const auto do_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!uslovie()) {
        if (std::chrono::steady_clock::now() > do_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace talvo::test
