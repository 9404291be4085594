#include "sloy/sloy_klavishi.h"

#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace {

std::vector<std::pair<std::string, Klavisha>> sostavit_klavishi() {
    std::vector<std::pair<std::string, Klavisha>> k;
    for (int i = 1; i <= 24; ++i) k.push_back({"f" + std::to_string(i), {111 + i, "F" + std::to_string(i)}});
    k.push_back({"right alt", {165, "правый Alt"}});
    k.push_back({"right ctrl", {163, "правый Ctrl"}});
    k.push_back({"right shift", {161, "правый Shift"}});
    k.push_back({"pause", {19, "Pause"}});
    k.push_back({"scroll lock", {145, "Scroll Lock"}});
    k.push_back({"insert", {45, "Insert"}});
    k.push_back({"caps lock", {20, "Caps Lock"}});
    k.push_back({"menu", {93, "клавиша меню"}});
    k.push_back({"print screen", {44, "Print Screen"}});
    return k;
}

// Lower case for ASCII, Latin-1 and Cyrillic letters; every other byte sequence is kept as is.
std::string malenkimi(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            r += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
            char32_t c =
                (static_cast<char32_t>(b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
            if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
                c += 0x20;
            else if (c >= 0x410 && c <= 0x42F)
                c += 0x20;
            else if (c >= 0x400 && c <= 0x40F)
                c += 0x50;
            utf8::dobavit(r, c);
            i += 2;
            continue;
        }
        r += s[i++];
    }
    return r;
}

}  // namespace

const std::vector<std::pair<std::string, Klavisha>> KLAVISHI = sostavit_klavishi();

const std::map<std::string, std::string> SINONIMY = {
    {"ralt", "right alt"},     {"right_alt", "right alt"},
    {"alt gr", "right alt"},   {"altgr", "right alt"},
    {"alt_gr", "right alt"},   {"правый alt", "right alt"},
    {"rctrl", "right ctrl"},   {"right_ctrl", "right ctrl"},
    {"rshift", "right shift"}, {"right_shift", "right shift"},
    {"apps", "menu"},          {"scrolllock", "scroll lock"},
    {"capslock", "caps lock"}, {"printscreen", "print screen"},
    {"prtsc", "print screen"},
};

const std::map<std::string, std::string> SLUZHEBNYE = {
    {"esc", "sl_esc"},
    {"escape", "sl_esc"},
    {"f10", "sl_f10"},
    {"left alt", "sl_alt"},
    {"alt", "sl_alt"},
    {"ctrl", "sl_ctrl"},
    {"left ctrl", "sl_ctrl"},
    {"shift", "sl_shift"},
    {"left shift", "sl_shift"},
    {"windows", "sl_win"},
    {"win", "sl_win"},
    {"left windows", "sl_win"},
    {"right windows", "sl_win"},
    {"ctrl+alt+del", "sl_cad"},
    {"ctrl+alt+delete", "sl_cad"},
    {"tab", "sl_tab"},
    {"enter", "sl_enter"},
    {"space", "sl_space"},
    {"backspace", "sl_backspace"},
    {"delete", "sl_delete"},
};

const std::set<int> MODIFIKATORY = {161, 163, 165};
const std::set<int> ALT_WIN = {91, 92, 164, 165};

std::string normalizovat(const std::string& imya) {
    const std::string s = malenkimi(imya);
    std::string r;
    bool probel = false;
    for (char c : s) {
        const bool pustoy =
            c == ' ' || c == '-' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (pustoy) {
            probel = true;
            continue;
        }
        if (probel && !r.empty()) r += ' ';
        probel = false;
        r += c;
    }
    return r;
}

std::optional<std::string> kanon_klavishi(const std::string& imya) {
    std::string n = normalizovat(imya);
    if (auto s = SINONIMY.find(n); s != SINONIMY.end()) n = s->second;
    for (const auto& k : KLAVISHI) {
        if (k.first == n) return n;
    }
    return std::nullopt;
}

std::optional<std::pair<int, std::string>> klavisha_po_imeni(const std::string& imya) {
    const std::optional<std::string> n = kanon_klavishi(imya);
    if (!n) return std::nullopt;
    for (const auto& [kanon, k] : KLAVISHI) {
        if (kanon == *n) return std::make_pair(k.vk, yazyki::imya_klavishi(kanon, k.imya));
    }
    return std::nullopt;
}

std::optional<std::string> prichina_zanyatosti(const std::string& imya) {
    const std::string n = normalizovat(imya);
    if (auto s = SLUZHEBNYE.find(n); s != SLUZHEBNYE.end()) return yazyki::t(s->second);
    // Exactly one character, whatever its byte length.
    if (utf8::simvolov(n) == 1) return yazyki::t("sl_pechataet");
    if (!klavisha_po_imeni(imya)) return yazyki::t("sl_net_klavishi", {{"imya", imya}});
    return std::nullopt;
}

KlavishaLogika::KlavishaLogika(Vyzov nazhata, Vyzov otpushchena, std::string rezhim)
    : nazhata_(std::move(nazhata)), otpushchena_(std::move(otpushchena)), rezhim_(std::move(rezhim)) {}

void KlavishaLogika::sobytie(const std::string& tip) {
    const Vyzov* vyzov = nullptr;
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (pereklyuchatel()) {
            if (tip == "down" && !vnizu_) {
                vnizu_ = true;
                vyzov = &nazhata_;
            } else if (tip == "up") {
                vnizu_ = false;
            }
        } else if (tip == "down" && !derzhu_) {
            derzhu_ = true;
            vyzov = &nazhata_;
        } else if (tip == "up" && derzhu_) {
            derzhu_ = false;
            vyzov = &otpushchena_;
        }
    }
    if (vyzov != nullptr && *vyzov) (*vyzov)();
}

void KlavishaLogika::sbrosit() {
    std::lock_guard<std::mutex> z(zamok_);
    derzhu_ = false;
    vnizu_ = false;
}

bool KlavishaLogika::derzhu() const {
    std::lock_guard<std::mutex> z(zamok_);
    return derzhu_;
}

Perehvat::Perehvat(int vk, std::shared_ptr<KlavishaLogika> logika, Vyzov otmena,
                   std::function<bool()> zapis_idet, Vyzov maska)
    : vk_(vk),
      logika_(std::move(logika)),
      otmena_(std::move(otmena)),
      zapis_idet_(std::move(zapis_idet)),
      maska_(std::move(maska)) {}

void Perehvat::zamenit(int vk, std::shared_ptr<KlavishaLogika> logika) {
    vk_ = vk;
    logika_ = std::move(logika);
    vnizu_ = false;
    odna_ = false;
}

bool Perehvat::operator()(bool vniz, int vk, int skan, bool vnedreno) {
    if (vnedreno) return true;
    if (vk == vk_) return svoya(vniz);
    if (vk == VK_LCTRL && skan == SKAN_ALTGR) return true;
    if (vniz && vnizu_ && odna_ && modifikator()) {
        odna_ = false;
        if (!logika_->pereklyuchatel() && logika_->derzhu()) {
            logika_->sbrosit();
            if (otmena_) otmena_();
        }
    }
    if (vk == VK_ESC) {
        if (vniz && (esc_glushu_ || (zapis_idet_ && zapis_idet_()))) {
            if (!esc_glushu_) {
                esc_glushu_ = true;
                if (otmena_) otmena_();
            }
            return false;
        }
        if (!vniz && esc_glushu_) {
            esc_glushu_ = false;
            return false;
        }
    }
    return true;
}

bool Perehvat::svoya(bool vniz) {
    if (!modifikator()) {
        logika_->sobytie(vniz ? "down" : "up");
        return false;
    }
    if (vniz) {
        if (!vnizu_) {
            vnizu_ = true;
            odna_ = true;
            if (!logika_->pereklyuchatel()) logika_->sobytie("down");
        }
        return true;
    }
    if (!vnizu_) return true;
    vnizu_ = false;
    const bool odna = odna_;
    odna_ = false;
    if (odna && ALT_WIN.count(vk_) != 0 && maska_) maska_();
    if (!logika_->pereklyuchatel()) {
        logika_->sobytie("up");
    } else if (odna) {
        logika_->sobytie("down");
        logika_->sobytie("up");
    }
    return true;
}

}  // namespace talvo
