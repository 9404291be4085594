// The dictation key without any platform: which keys may be chosen and their names, why a key is
// refused, the logic that turns raw key-down and key-up events into "pressed" and "released" for the
// two modes, and the decision of the Windows keyboard hook (let an event through or swallow it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace talvo {

// A key that can be the dictation key: its Windows virtual key and its name for people (the
// fallback when the language has no name for it).
struct Klavisha {
    int vk;
    std::string imya;
};

// Canonical name -> key, in the order people see them.
extern const std::vector<std::pair<std::string, Klavisha>> KLAVISHI;
// Other spellings (after normalisation) -> canonical name.
extern const std::map<std::string, std::string> SINONIMY;
// Keys refused as the dictation key -> language key of the reason.
extern const std::map<std::string, std::string> SLUZHEBNYE;
// Right Shift, right Ctrl, right Alt: a modifier dictation key is never swallowed.
extern const std::set<int> MODIFIKATORY;

inline constexpr int VK_ESC = 27;
inline constexpr int VK_LCTRL = 162;
inline constexpr int VK_RALT = 165;
inline constexpr int VK_MASKA = 232;    // a key with no meaning, sent to hide a lone Alt release
inline constexpr int SKAN_ALTGR = 541;  // the left Ctrl that Windows synthesises as part of AltGr
extern const std::set<int> ALT_WIN;

inline constexpr const char* PEREKLYUCHATEL = "pereklyuchatel";
inline constexpr const char* DERZHAT = "derzhat";

// Lower case, "-" as a blank, blank runs collapsed, trimmed. ASCII letters only change case; other
// letters are lowered through the language-neutral Unicode rule for Cyrillic and Latin-1.
std::string normalizovat(const std::string& imya);

// The canonical name of a key of the table by any accepted spelling, or nothing.
std::optional<std::string> kanon_klavishi(const std::string& imya);

// The key by any accepted spelling: (virtual key, name for people), or nothing.
std::optional<std::pair<int, std::string>> klavisha_po_imeni(const std::string& imya);

// Words why the key cannot be the dictation key, or nothing; no system call.
std::optional<std::string> prichina_zanyatosti(const std::string& imya);

// Raw key events to the two callbacks. "pereklyuchatel": a press starts, the next press stops,
// releases do nothing. "derzhat" (and any other value): the recording runs while the key is held.
// The decision is taken under the lock; the callback is called after it is released.
class KlavishaLogika {
  public:
    using Vyzov = std::function<void()>;
    KlavishaLogika(Vyzov nazhata, Vyzov otpushchena, std::string rezhim = DERZHAT);

    void sobytie(const std::string& tip);  // "down" or "up"
    void sbrosit();                        // forget the press without calling anything
    bool derzhu() const;                   // a hold is in progress (never in toggle mode)
    const std::string& rezhim() const { return rezhim_; }
    bool pereklyuchatel() const { return rezhim_ == PEREKLYUCHATEL; }

  private:
    Vyzov nazhata_;
    Vyzov otpushchena_;
    const std::string rezhim_;
    mutable std::mutex zamok_;
    bool derzhu_ = false;
    bool vnizu_ = false;  // toggle mode: the key is down
};

// The Windows low-level hook's decision for one keyboard event: true lets it through, false swallows it.
class Perehvat {
  public:
    using Vyzov = std::function<void()>;
    Perehvat(int vk, std::shared_ptr<KlavishaLogika> logika, Vyzov otmena, std::function<bool()> zapis_idet,
             Vyzov maska);

    bool operator()(bool vniz, int vk, int skan, bool vnedreno);

    // Another key or logic while running; forgets a modifier that was down.
    void zamenit(int vk, std::shared_ptr<KlavishaLogika> logika);

    int vk() const { return vk_; }
    bool modifikator() const { return MODIFIKATORY.count(vk_) != 0; }
    bool vnizu() const { return vnizu_; }
    bool odna() const { return odna_; }
    bool esc_glushu() const { return esc_glushu_; }

  private:
    bool svoya(bool vniz);

    int vk_;
    std::shared_ptr<KlavishaLogika> logika_;
    Vyzov otmena_;
    std::function<bool()> zapis_idet_;
    Vyzov maska_;
    bool vnizu_ = false;
    bool odna_ = false;
    bool esc_glushu_ = false;
};

}  // namespace talvo
