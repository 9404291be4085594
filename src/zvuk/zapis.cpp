#include "zvuk/zapis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "yadro/obshchee.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {

Uroven::Uroven() {
    sbros();
}

void Uroven::sbros() {
    std::lock_guard<std::mutex> z(zamok_);
    polosy_.assign(POLOS, 0.0);
    slyshno_ = false;
    summa_ = 0;
    schet_ = 0;
}

void Uroven::zadat_polosy(size_t skolko) {
    std::lock_guard<std::mutex> z(zamok_);
    polosy_.assign(skolko, 0.0);
}

bool Uroven::dobavit(const std::string& d) {
    std::lock_guard<std::mutex> z(zamok_);
    const bool bylo = slyshno_;
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
        const double x = otschet_pcm(d, i);
        summa_ += x * x;
        if (++schet_ < KUSOK) continue;
        const double rms = std::sqrt(summa_ / schet_);
        if (rms >= POROG_RMS) slyshno_ = true;
        const double db = 20.0 * std::log10(std::max(rms, 1.0) / 32768.0);
        const double polosa = std::clamp((db + 55.0) / 35.0, 0.0, 1.0);
        if (!polosy_.empty()) {
            polosy_.erase(polosy_.begin());
            polosy_.push_back(polosa);
        }
        summa_ = 0;
        schet_ = 0;
    }
    return slyshno_ && !bylo;
}

std::pair<std::vector<double>, bool> Uroven::seychas() const {
    std::lock_guard<std::mutex> z(zamok_);
    return {polosy_, slyshno_};
}

std::string zapis_v_wav(const std::string& pcm, double korotko_s, const std::string& tishina) {
    if (static_cast<double>(pcm.size()) < RATE * 2 * korotko_s) {
        char sek[32];
        std::snprintf(sek, sizeof sek, "%.2f", static_cast<double>(pcm.size()) / RATE / 2);
        throw ZapisKorotkaya(std::string("запись ") + sek + " с — короче " + chislo_kratko(korotko_s) +
                             " с, не шлём");
    }
    int maks = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 64)
        maks = std::max(maks, std::abs(static_cast<int>(otschet_pcm(pcm, i))));
    if (maks < 8) throw MikrofonMolchit(tishina);
    return pcm_v_wav(pcm);
}

std::string slova_mikrofona(const std::string& oshibka, const std::string& klavisha) {
    std::string s = oshibka;
    s = malenkimi_ascii(s);
    const auto est = [&](std::initializer_list<const char*> obrazcy) {
        return std::any_of(obrazcy.begin(), obrazcy.end(),
                           [&](const char* o) { return s.find(o) != std::string::npos; });
    };
    std::string klyuch = "mic_ne_otkrylsya";
    if (est({"querying device -1", "no default input", "no input device", "invalid device", "-9996",
             "-9998"}))
        klyuch = "mic_net";
    else if (est({"device unavailable", "-9985", "exclusive"}))
        klyuch = "mic_zanyat";
    if (klavisha.empty()) return yazyki::t(klyuch + "_kratko");
    return yazyki::t(klyuch, {{"klavisha", klavisha}});
}

std::string slova_mikrofona(const std::exception& e, const std::string& klavisha) {
    return slova_mikrofona(std::string(e.what()), klavisha);
}

}  // namespace talvo
