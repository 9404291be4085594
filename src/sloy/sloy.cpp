#include "sloy/sloy.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <numbers>
#include <system_error>
#include <thread>

#include "yadro/config.h"
#include "os/fayl.h"
#include "os/imya_potoka.h"
#include "yadro/json_formy.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {
void polozhit16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void polozhit32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t vzyat32(const std::string& s, size_t i) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    return v;
}
uint16_t vzyat16(const std::string& s, size_t i) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[i]) | (static_cast<unsigned char>(s[i + 1]) << 8));
}
int16_t otschet(const std::string& s, size_t i) { return static_cast<int16_t>(vzyat16(s, i)); }
}  // namespace

// ---- Recording ----------------------------------------------------------------------------------

std::string pcm_v_wav(const std::string& pcm, int rate) {
    std::string w;
    w.reserve(44 + pcm.size());
    const auto dlina = static_cast<uint32_t>(pcm.size());
    w += "RIFF";
    polozhit32(w, 36 + dlina);
    w += "WAVEfmt ";
    polozhit32(w, 16);
    polozhit16(w, 1);  // PCM
    polozhit16(w, 1);  // mono
    polozhit32(w, static_cast<uint32_t>(rate));
    polozhit32(w, static_cast<uint32_t>(rate) * 2);
    polozhit16(w, 2);
    polozhit16(w, 16);
    w += "data";
    polozhit32(w, dlina);
    w += pcm;
    return w;
}

long long Wav::otschetov() const {
    const int kadr = kanaly * ((bity + 7) / 8);
    return kadr > 0 ? static_cast<long long>(dannye.size()) / kadr : 0;
}

Wav prochitat_wav(const std::string& b) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        throw PlohoyWav("нет заголовка RIFF/WAVE");
    Wav w;
    bool est_fmt = false;
    size_t i = 12;
    while (i + 8 <= b.size()) {
        const std::string id = b.substr(i, 4);
        const uint32_t razmer = vzyat32(b, i + 4);
        const size_t nachalo = i + 8;
        if (razmer > b.size() - nachalo) throw PlohoyWav("кусок '" + id + "' обрезан");
        if (id == "fmt ") {
            if (razmer < 16) throw PlohoyWav("кусок 'fmt ' короче 16 байт");
            const uint16_t format = vzyat16(b, nachalo);
            if (format != 1) throw PlohoyWav("формат " + std::to_string(format) + " — не PCM");
            w.kanaly = vzyat16(b, nachalo + 2);
            w.rate = static_cast<int>(std::min<uint32_t>(vzyat32(b, nachalo + 4), 0x7FFFFFFF));
            w.bity = vzyat16(b, nachalo + 14);
            if (w.kanaly < 1) throw PlohoyWav("0 каналов");
            if (w.rate < 1) throw PlohoyWav("частота 0");
            if (w.bity < 1 || w.bity > 32 || w.bity % 8 != 0) throw PlohoyWav(std::to_string(w.bity) + " бит на отсчёт");
            est_fmt = true;
        } else if (id == "data") {
            if (!est_fmt) throw PlohoyWav("кусок 'data' раньше 'fmt '");
            w.dannye = b.substr(nachalo, razmer);
            return w;
        }
        i = nachalo + razmer + (razmer & 1);
    }
    throw PlohoyWav(est_fmt ? "нет куска 'data'" : "нет куска 'fmt '");
}

Uroven::Uroven() { sbros(); }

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
        const double x = otschet(d, i);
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
        throw ZapisKorotkaya(std::string("запись ") + sek + " с — короче " + chislo_kratko(korotko_s) + " с, не шлём");
    }
    int maks = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 64) maks = std::max(maks, std::abs(static_cast<int>(otschet(pcm, i))));
    if (maks < 8) throw MikrofonMolchit(tishina);
    return pcm_v_wav(pcm);
}

std::string ton(const std::vector<double>& chastoty, double dlit_s, double gromk, int rate) {
    const auto n = static_cast<long long>(std::floor(rate * dlit_s));
    const auto kray = static_cast<long long>(std::floor(rate * 0.006));
    std::string pcm;
    pcm.reserve(static_cast<size_t>(n) * 2 * chastoty.size());
    for (double f : chastoty) {
        for (long long i = 0; i < n; ++i) {
            double g = 1.0;
            if (kray > 0) g = std::min({1.0, static_cast<double>(i) / kray, static_cast<double>(n - 1 - i) / kray});
            const double x = 32767.0 * gromk * g * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / rate);
            polozhit16(pcm, static_cast<uint16_t>(static_cast<int16_t>(std::trunc(x))));
        }
    }
    return pcm_v_wav(pcm, rate);
}

const std::string& ZVUK_START() {
    static const std::string wav = ton({660, 880}, 0.03);
    return wav;
}

const std::string& ZVUK_STOP() {
    static const std::string wav = ton({880, 660}, 0.05);
    return wav;
}

std::string slova_mikrofona(const std::string& oshibka, const std::string& klavisha) {
    std::string s = oshibka;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto est = [&](std::initializer_list<const char*> obrazcy) {
        return std::any_of(obrazcy.begin(), obrazcy.end(), [&](const char* o) { return s.find(o) != std::string::npos; });
    };
    std::string klyuch = "mic_ne_otkrylsya";
    if (est({"querying device -1", "no default input", "no input device", "invalid device", "-9996", "-9998"}))
        klyuch = "mic_net";
    else if (est({"device unavailable", "-9985", "exclusive"}))
        klyuch = "mic_zanyat";
    if (klavisha.empty()) return yazyki::t(klyuch + "_kratko");
    return yazyki::t(klyuch, {{"klavisha", klavisha}});
}

std::string slova_mikrofona(const std::exception& e, const std::string& klavisha) {
    return slova_mikrofona(std::string(e.what()), klavisha);
}

// ---- Ordered worker -----------------------------------------------------------------------------

namespace {
struct Ochered {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> dela;
    bool zakryta = false;
};
// Closes the worker's queue when the last copy of the posting operation goes.
struct Ruchka {
    std::shared_ptr<Ochered> o;
    ~Ruchka() {
        {
            std::lock_guard<std::mutex> z(o->m);
            o->zakryta = true;
        }
        o->cv.notify_all();
    }
};
}  // namespace

Postavit potok_po_poryadku(const std::string& imya, Log oshibki) {
    auto o = std::make_shared<Ochered>();
    if (!oshibki) oshibki = [](const std::string& s) { std::cerr << s << std::endl; };
    std::thread([o, imya, oshibki] {
        nazvat_potok(imya);
        for (;;) {
            std::function<void()> delo;
            {
                std::unique_lock<std::mutex> z(o->m);
                o->cv.wait(z, [&] { return !o->dela.empty() || o->zakryta; });
                if (o->dela.empty()) return;
                delo = std::move(o->dela.front());
                o->dela.pop_front();
            }
            try {
                delo();
            } catch (const std::exception& e) {
                oshibki(imya + ": " + vid_i_tekst(e));
            } catch (...) {
                oshibki(imya + ": Exception: ");
            }
        }
    }).detach();
    // Built in place: a temporary Ruchka would close the queue as it is destroyed.
    auto ruchka = std::make_shared<Ruchka>();
    ruchka->o = o;
    return [ruchka](std::function<void()> delo) {
        {
            std::lock_guard<std::mutex> z(ruchka->o->m);
            ruchka->o->dela.push_back(std::move(delo));
        }
        ruchka->o->cv.notify_one();
    };
}

// ---- File stub ----------------------------------------------------------------------------------

Zaglushka::Zaglushka(std::optional<fs::path> fail, const Chasy& chasy) : fail_(std::move(fail)), chasy_(chasy) {}

void Zaglushka::zapis_start() { throw NeRealizovano("заглушка: микрофона нет, запись — файлом (--wav)"); }

std::string Zaglushka::zapis_stop() { throw NeRealizovano(""); }

void Zaglushka::vstavit(const std::string& tekst) {
    std::lock_guard<std::mutex> z(zamok_);
    if (fail_) {
        Json j = Json::object();
        j["t"] = chasy_.seychas();
        j["text"] = tekst;
        const std::string stroka = json_stroka(j) + "\n";
        // One write of the whole line on a file opened for appending: lines never interleave.
        std::error_code oshibka;
        const Deskriptor d = otkryt_fayl(*fail_, Otkrytie::dopisyvanie, oshibka, 0644);
        if (!d) throw fs::filesystem_error("open", *fail_, oshibka);
        if ((oshibka = zapisat_razom(d, stroka))) throw fs::filesystem_error("write", *fail_, oshibka);
    }
    vstavki_.push_back(tekst);
}

std::vector<std::string> Zaglushka::vstavki() const {
    std::lock_guard<std::mutex> z(zamok_);
    return vstavki_;
}

// ---- Choice of layer ----------------------------------------------------------------------------

VyborSloya vybrat_sloy(const Nastroyki& nastr, const std::string& platform, const std::optional<fs::path>& fail,
                       bool zhivoy, const fs::path& home) {
    VyborSloya v;
    v.fail = fail;
    v.home = home;
    const auto ili = [&](const char* klyuch, const char* zapas) {
        const std::string s = nastr.stroka(klyuch, "");
        return s.empty() ? std::string(zapas) : s;
    };
    const auto esli_est = [&](const char* klyuch) -> std::optional<std::string> {
        const std::string s = nastr.stroka(klyuch, "");
        if (s.empty()) return std::nullopt;
        return s;
    };
    if (platform == "windows") {
        v.vid = VyborSloya::Vid::Windows;
        v.hotkey = ili("hotkey", "right alt");
        v.vstavka = ili("vstavka", "bufer");
        v.rezhim = esli_est("rezhim_klavishi");
        v.mikrofon = esli_est("mikrofon");
        v.zvuki = nastr.poluchit("zvuki") != Json(false);
    } else if (platform == "linux" && zhivoy && !fail) {
        v.vid = VyborSloya::Vid::Linux;
        v.hotkey = ili("hotkey", HOTKEY_LINUX);
        v.vstavka = ili("vstavka", "bufer");
    }
    return v;
}

std::unique_ptr<Sloy> sloy_iz_nastroek(const Nastroyki& nastr, const std::string& platform,
                                       const std::optional<fs::path>& fail, bool zhivoy, const fs::path& home,
                                       const StroiteliSloya& stroiteli) {
    const VyborSloya v = vybrat_sloy(nastr, platform, fail, zhivoy, home);
    switch (v.vid) {
        case VyborSloya::Vid::Windows:
            if (!stroiteli.dlya_windows) throw NeRealizovano("слоя Windows в этой сборке нет");
            return stroiteli.dlya_windows(v);
        case VyborSloya::Vid::Linux:
            if (!stroiteli.dlya_linux) throw NeRealizovano("слоя Linux в этой сборке нет");
            return stroiteli.dlya_linux(v);
        case VyborSloya::Vid::Zaglushka: break;
    }
    return std::make_unique<Zaglushka>(v.fail);
}

std::unique_ptr<Sloy> sloy_dlya_os(const std::optional<fs::path>& fail, const StroiteliSloya& stroiteli) {
    return sloy_iz_nastroek(Nastroyki(), our_platform(), fail, false, fs::path(), stroiteli);
}

}  // namespace talvo
