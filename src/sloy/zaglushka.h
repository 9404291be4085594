// The layer of developer runs that feed WAV files.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sloy/sloy.h"
#include "yadro/obshchee.h"

namespace talvo {

// The layer of developer runs that feed WAV files: no key, no microphone; insertions are kept in a
// list and, with a --fail path, appended to that file as one JSON line each.
class Zaglushka : public Sloy {
  public:
    explicit Zaglushka(std::optional<std::filesystem::path> fail = std::nullopt,
                       const Chasy& chasy = nastoyashchie_chasy());
    void klavisha(std::function<void()>, std::function<void()>) override {}
    void zapis_start() override;
    std::string zapis_stop() override;
    void vstavit(const std::string& tekst) override;
    std::vector<std::string> vstavki() const;

  private:
    std::optional<std::filesystem::path> fail_;
    const Chasy& chasy_;
    mutable std::mutex zamok_;
    std::vector<std::string> vstavki_;
};

}  // namespace talvo
