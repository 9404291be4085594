#include "ui/popap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "os/imya_potoka.h"
#include "ui/trey.h"
#include "yadro/oshibki.h"

namespace talvo::popap {

const std::map<std::string, Cvet> TOCHKA = {
    {"zapis", {217, 48, 37}},
    {"rasshifrovka", {74, 111, 165}},
    {"oshibka", {240, 165, 0}},
};

const std::map<std::string, std::map<std::string, Cvet>> TEMA = {
    {"temnaya",
     {{"fon", {32, 33, 36}},
      {"tekst", {241, 243, 244}},
      {"sep", {78, 79, 82}},
      {"muted", {189, 193, 198}},
      {"ok", {62, 207, 142}}}},
    {"svetlaya",
     {{"fon", {248, 249, 250}},
      {"tekst", {32, 33, 36}},
      {"sep", {209, 210, 211}},
      {"muted", {95, 99, 104}},
      {"ok", {31, 157, 99}}}},
};

std::string vremya(double sek) {
    const long long s = sek > 0 && std::isfinite(sek) ? static_cast<long long>(sek) : 0;
    const long long ss = s % 60;
    return std::to_string(s / 60) + ":" + (ss < 10 ? "0" : "") + std::to_string(ss);
}

std::string tekst_zapisi(double sek) {
    return yazyki::t("pp_zapis", {{"vremya", vremya(sek)}});
}

std::string podskazka_zapisi(const std::string& imya, const std::string& rezhim) {
    return yazyki::t(rezhim == "derzhat" ? "pp_otpustite" : "pp_stop", {{"klavisha", imya}});
}

std::string slova(long long n) {
    return yazyki::mn(static_cast<double>(n), "pp_slov");
}

std::string tekst_vstavleno(long long n) {
    return yazyki::t("pp_vstavleno", {{"slova", slova(n)}});
}

// --- Popap ---

Popap::Popap(std::unique_ptr<OknoPopapa> okno, Log zhurnal)
    : okno_(std::move(okno)), zhurnal_(std::move(zhurnal)) {}

Popap::~Popap() {
    // The window's thread reads the frame until it is joined: it goes before the frame does.
    okno_.reset();
}

bool Popap::prigotovit() {
    if (!okno_ || slomana_) return false;
    std::lock_guard<std::mutex> z(zamok_sozdaniya_);
    if (slomana_) return false;
    if (gotovo_) return true;
    try {
        okno_->sozdat(*this);
        gotovo_ = true;
        return true;
    } catch (const std::exception& e) {
        slomana_ = true;
        if (zhurnal_) zhurnal_("попап: " + vid_i_tekst(e) + " — дальше без него");
        return false;
    }
}

void Popap::soobshchit_oknu() {
    if (!okno_ || !prigotovit()) return;
    try {
        okno_->obnovit();
    } catch (const std::exception& e) {
        slomana_ = true;
        if (zhurnal_) zhurnal_("попап: " + vid_i_tekst(e) + " — дальше без него");
    }
}

void Popap::pokazat(Kadr k) {
    {
        std::lock_guard<std::mutex> z(zamok_);
        // The same frame without a fade is not drawn again: the recording frame is re-sent every poll.
        if (kadr_ && !k.gasnet_s && kadr_->vid == k.vid && kadr_->tekst == k.tekst &&
            kadr_->detali == k.detali)
            return;
        kadr_ = std::move(k);
    }
    soobshchit_oknu();
}

void Popap::zapis(double sek, std::optional<std::vector<double>> polosy, const std::string& podskazka) {
    pokazat({"zapis", tekst_zapisi(sek), {std::move(polosy), podskazka}, std::nullopt});
}

void Popap::rasshifrovka() {
    pokazat({"rasshifrovka", RASSHIFROVKA.tekst(), {}, std::nullopt});
}

void Popap::vstavleno(long long n, double gasnet_s) {
    pokazat({"ok", tekst_vstavleno(n), {}, gasnet_s});
}

void Popap::oshibka(const std::string& tekst, double gasnet_s) {
    pokazat({"oshibka", tekst, {}, gasnet_s});
}

void Popap::vhod(const std::string& podskazka, double gasnet_s) {
    pokazat({"oshibka", SNACHALA_VOYDITE.tekst(), {std::nullopt, podskazka}, gasnet_s});
}

void Popap::skryt() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (!kadr_) return;
        kadr_.reset();
    }
    soobshchit_oknu();
}

void Popap::pogasit() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (!kadr_ || (kadr_->vid != "oshibka" && kadr_->vid != "ok")) return;
        kadr_.reset();
    }
    soobshchit_oknu();
}

std::optional<Kadr> Popap::kadr() const {
    std::lock_guard<std::mutex> z(zamok_);
    return kadr_;
}

std::optional<std::pair<std::string, std::string>> Popap::pokazano() const {
    std::lock_guard<std::mutex> z(zamok_);
    if (!kadr_) return std::nullopt;
    return std::make_pair(kadr_->vid, kadr_->tekst);
}

Detali Popap::detali() const {
    std::lock_guard<std::mutex> z(zamok_);
    return kadr_ ? kadr_->detali : Detali{};
}

bool Popap::slomana() const {
    return slomana_;
}

// --- Vedushchiy ---

Vedushchiy::Vedushchiy(Popap& popap, Sostoyanie& sost, std::function<std::set<Nomer>()> zhivye,
                       const Chasy& chasy, double gasnet_s, Uroven uroven,
                       std::function<std::string()> podskazka)
    : popap_(popap),
      sost_(sost),
      zhivye_(std::move(zhivye)),
      chasy_(chasy),
      gasnet_s_(gasnet_s),
      uroven_(std::move(uroven)),
      podskazka_(std::move(podskazka)),
      vstavki_(sost.vstavki().second) {}

Vedushchiy::~Vedushchiy() {
    {
        std::lock_guard<std::mutex> z(zamok_potoka_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (potok_.joinable()) potok_.join();
}

void Vedushchiy::nazhatie() {
    std::lock_guard<std::mutex> z(zamok_);
    pokazana_.reset();
    aktivno_do_ = chasy_.monotonno() + 3.0;
}

void Vedushchiy::pishet() {
    std::lock_guard<std::mutex> z(zamok_);
    const double seychas = chasy_.monotonno();
    t0_ = seychas;
    beda_do_.reset();
    ok_do_.reset();
    slov_ = 0;
    pishet_do_ = seychas + 1.0;
    kadr_zapisi(seychas);
}

void Vedushchiy::zapisano(Nomer seq) {
    std::lock_guard<std::mutex> z(zamok_);
    nashi_.insert(seq);
}

void Vedushchiy::bez_vhoda(const std::string& podskazka) {
    std::lock_guard<std::mutex> z(zamok_);
    beda_do_ = chasy_.monotonno() + VHOD_S;
    popap_.vhod(podskazka, VHOD_S);
}

void Vedushchiy::kadr_zapisi(double seychas) {
    std::pair<std::optional<std::vector<double>>, bool> u{std::nullopt, true};
    if (uroven_) u = uroven_();
    const double proshlo = seychas - t0_.value_or(seychas);
    const std::string podskazka =
        !u.second && proshlo >= TISHINA_S ? NE_SLYSHU.tekst() : (podskazka_ ? podskazka_() : std::string());
    popap_.zapis(proshlo, std::move(u.first), podskazka);
}

void Vedushchiy::shag() {
    std::lock_guard<std::mutex> z(zamok_);
    const double seychas = chasy_.monotonno();
    const auto bedy = sost_.bedy();
    std::optional<std::string> beda;
    for (const auto& istochnik : BEDY) {
        const auto it = bedy.find(istochnik);
        if (it != bedy.end() && !it->second.empty()) {
            beda = it->second;
            break;
        }
    }
    const bool zapis = sost_.zapis();
    if (zapis || (pishet_do_ && seychas < *pishet_do_)) {
        if (zapis) pishet_do_.reset();
        if (!t0_) {
            t0_ = seychas;
            beda_do_.reset();
            ok_do_.reset();
            slov_ = 0;
        }
        kadr_zapisi(seychas);
        return;
    }
    t0_.reset();
    const long long slov = sost_.vstavki().second;
    if (slov != vstavki_) {
        // Only insertions while recordings of this run wait are counted: not one left from before.
        if (!nashi_.empty()) slov_ += slov - vstavki_;
        vstavki_ = slov;
    }
    if (!nashi_.empty()) {
        const std::set<Nomer> na_diske = zhivye_();
        std::erase_if(nashi_, [&](Nomer n) { return !na_diske.count(n); });
    }
    const bool aktivno = !nashi_.empty() || (aktivno_do_ && seychas < *aktivno_do_);
    if (beda && beda != pokazana_ && aktivno) {
        pokazana_ = beda;
        beda_do_ = seychas + gasnet_s_;
        slov_ = 0;
        popap_.oshibka(*beda, gasnet_s_);
        return;
    }
    if (!beda) pokazana_.reset();
    if (beda_do_ && seychas < *beda_do_) return;
    if (!nashi_.empty() && !beda) {
        popap_.rasshifrovka();
    } else if (slov_ > 0 && !beda) {
        popap_.vstavleno(slov_, VSTAVLENO_S);
        ok_do_ = seychas + VSTAVLENO_S;
        slov_ = 0;
    } else {
        if (ok_do_ && seychas < *ok_do_) return;
        slov_ = 0;
        popap_.skryt();
    }
}

void Vedushchiy::zapustit(double pauza) {
    std::lock_guard<std::mutex> z(zamok_potoka_);
    if (potok_.joinable()) return;
    popap_.prigotovit();
    potok_ = std::thread([this, pauza] {
        nazvat_potok("popap-vedushchiy");
        std::unique_lock<std::mutex> zp(zamok_potoka_);
        while (!stop_) {
            zp.unlock();
            try {
                shag();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "попап: %s\n", vid_i_tekst(e).c_str());
            }
            zp.lock();
            stop_cv_.wait_for(zp, std::chrono::duration<double>(pauza), [this] { return stop_; });
        }
    });
}

// --- layout ---

int okrugl(double x) {
    // The default rounding mode sends a half to the even neighbour.
    return static_cast<int>(std::nearbyint(x));
}

std::vector<int> vysoty(const std::vector<double>& polosy, double m) {
    std::vector<int> v;
    v.reserve(polosy.size());
    for (double u : polosy) v.push_back(okrugl((3.0 + 15.0 * std::clamp(u, 0.0, 1.0)) * m));
    return v;
}

int vysota(double m) {
    return okrugl(40.0 * m);
}

int vysota_cherty(double m) {
    return okrugl(16.0 * m);
}

std::pair<std::vector<Element>, int> razmetka(const std::string& vid, const std::string& tekst,
                                              const Detali& detali, const Shirina& shirina, double m,
                                              bool rtl) {
    const int pad = okrugl(16 * m);
    const int gap = okrugl(10 * m);
    std::vector<Element> el;
    int x = pad;
    const int d = vid == "ok" ? okrugl(18 * m) : okrugl(10 * m);
    el.push_back({vid == "ok" ? "galka" : "tochka", x, d, {}, {}});
    x += d + gap;
    if (detali.polosy) {
        const int n = static_cast<int>(detali.polosy->size());
        const int w = n == 0 ? 0 : n * okrugl(3 * m) + (n - 1) * okrugl(2 * m);
        el.push_back({"polosy", x, w, vysoty(*detali.polosy, m), {}});
        x += w + gap;
    }
    const int wt = shirina(tekst, "t");
    el.push_back({"tekst", x, wt, {}, tekst});
    x += wt;
    if (!detali.podskazka.empty()) {
        const int wc = std::max(1, okrugl(m));
        el.push_back({"cherta", x + gap, wc, {}, {}});
        x += gap + wc + gap;
        const int wp = shirina(detali.podskazka, "h");
        el.push_back({"podskazka", x, wp, {}, detali.podskazka});
        x += wp;
    }
    const int vsego = x + pad;
    if (rtl)
        for (Element& e : el) e.x = vsego - e.x - e.w;
    return {el, vsego};
}

std::pair<int, int> mesto(const std::array<int, 4>& rabochaya, int w, int h, double masshtab) {
    const auto [levo, verh, pravo, niz] = rabochaya;
    const int shir = pravo - levo - w;
    // Rounded down, also for a popup wider than the work area.
    const int x = levo + (shir >= 0 ? shir / 2 : -((-shir + 1) / 2));
    const int y = niz - h - okrugl(48 * masshtab);
    return {std::max(levo, x), std::max(verh, y)};
}

Geometriya ramka(int shirina_razmetki, const std::array<int, 4>& rabochaya, double m) {
    const int w = std::max(0, std::min(shirina_razmetki, rabochaya[2] - rabochaya[0] - okrugl(32 * m)));
    const int h = vysota(m);
    const auto [x, y] = mesto(rabochaya, w, h, m);
    return {x, y, w, h};
}

std::array<std::pair<int, int>, 3> galka(int x, int y, int d) {
    return {{{x + 5 * d / 18, y + 9 * d / 18},
             {x + 8 * d / 18, y + 12 * d / 18},
             {x + 13 * d / 18, y + 6 * d / 18}}};
}

}  // namespace talvo::popap
