/*
 * Answers level requests from one of two sources: a running recording, or a test stream opened on
 * demand whose sound callback fills a shared meter. Each request stamps `posledniy_`, and a
 * watchdog thread closes the stream once that stamp grows too old. Requests, the watchdog and
 * zakryt() share all this state under `zamok_`, and a generation number tells a watchdog that
 * zakryt() has dismissed it. The microphone list and the load-once wrapper are separate and have
 * locks of their own.
 */
#include "okno/slushatel.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <utility>

#include "os/imya_potoka.h"
#include "os/sistema.h"
#include "yadro/oshibki.h"

namespace talvo::okno {

namespace {
// The library, or the loader's reason.
std::shared_ptr<Mikrofony> vzyat_biblioteku(const ZagruzitMikrofony& f) {
    if (!f) throw OshibkaOS("звуковой библиотеки в этой сборке нет");
    return f();
}
}  // namespace

// `zapis` and `chasy` are kept as a pointer and a reference, not owned: both must outlive this
// object.
Slushatel::Slushatel(ZagruzitMikrofony zagruzit, const ZapisSloya* zapis, Log zhurnal, const Chasy& chasy,
                     double tik)
    : zagruzit_(std::move(zagruzit)), zapis_(zapis), zhurnal_(std::move(zhurnal)), chasy_(chasy), tik_(tik) {}

Slushatel::~Slushatel() {
    zakryt();
}

void Slushatel::zapisat(const std::string& stroka) const {
    if (zhurnal_) zhurnal_(stroka);
}

Json Slushatel::uroven(const std::optional<std::string>& mikrofon) {
    std::lock_guard<std::mutex> z(zamok_);
    posledniy_ = chasy_.monotonno();
    if (zapis_ != nullptr && zapis_->zapis_idet()) {
        // A recording that has no level to give yet falls through to the test stream below.
        if (auto u = zapis_->uroven_zapisi()) {
            // The recording listens already: its own level, and no second stream on the microphone.
            zakryt_potok();
            std::vector<double> polosy(UROVEN_POLOS, 0.0);
            const std::vector<double>& svoi = u->first;
            // Bars are aligned at the end: 8 of the recording's own follow 12 zeros, and of 30
            // only the last 20 are kept.
            const size_t skolko = std::min(svoi.size(), polosy.size());
            std::copy(svoi.end() - static_cast<std::ptrdiff_t>(skolko), svoi.end(),
                      polosy.end() - static_cast<std::ptrdiff_t>(skolko));
            return Json{{"ok", true}, {"polosy", polosy}, {"slyshno", u->second}, {"zapis", true}};
        }
    }
    if (!potok_ || mikrofon_ != mikrofon) {
        zakryt_potok();
        try {
            otkryt_potok(mikrofon);
        } catch (const std::exception& e) {
            zapisat("окно: уровень: микрофон не открылся: " + vid_i_tekst(e));
            return Json{{"ok", false}, {"oshibka", slova_mikrofona(e, "")}};
        }
    }
    auto [polosy, slyshno] = metr_->seychas();
    return Json{{"ok", true}, {"polosy", polosy}, {"slyshno", slyshno}, {"zapis", false}};
}

void Slushatel::otkryt_potok(const std::optional<std::string>& mikrofon) {
    if (!mikrofony_) mikrofony_ = vzyat_biblioteku(zagruzit_);
    // Every stream gets a new meter, which its callback co-owns, so a late block from an old
    // stream cannot reach the new bars or freed memory.
    auto metr = std::make_shared<Uroven>();
    metr->zadat_polosy(UROVEN_POLOS);
    // The captured sound feeds the meter and nothing else.
    std::unique_ptr<PotokZvuka> p = mikrofony_->otkryt(
        mikrofon, [metr](const std::string& pcm, const std::optional<VremyaBloka>&) { metr->dobavit(pcm); });
    // The members are set only after a successful start, so a failure leaves `potok_` null and the
    // next request tries again. An error while closing is swallowed to let the original one
    // through.
    try {
        p->start();
    } catch (...) {
        try {
            p->zakryt();
        } catch (...) {
        }
        throw;
    }
    potok_ = std::move(p);
    mikrofon_ = mikrofon;
    metr_ = std::move(metr);
    zapisat("окно: уровень: микрофон " + (mikrofon ? *mikrofon : std::string("системный")) +
            " открыт (без записи)");
    if (!storozh_idet_) {
        // The one before has left its loop, or is about to: it needs the lock no more.
        if (storozh_.joinable()) storozh_.join();
        storozh_idet_ = true;
        // The generation is copied here, under the lock; read inside the new thread, it could
        // already be the one after a zakryt().
        storozh_ = std::thread([this, moye = pokolenie_] { storozh(moye); });
    }
}

void Slushatel::zakryt_potok() {
    // Moved out first, so `potok_` is null whatever the steps below throw. Each step catches its
    // own error, so a failed stop still leads to close.
    std::unique_ptr<PotokZvuka> p = std::move(potok_);
    if (!p) return;
    const auto shag = [&](const char* imya, void (PotokZvuka::*f)()) {
        try {
            ((*p).*f)();
        } catch (const std::exception& e) {
            zapisat(std::string("окно: уровень: ") + imya + ": " + vid_i_tekst(e));
        }
    };
    shag("stop", &PotokZvuka::stop);
    shag("close", &PotokZvuka::zakryt);
    zapisat("окно: уровень: микрофон закрыт");
}

void Slushatel::storozh(unsigned moye) {
    nazvat_potok("okno-uroven");
    std::unique_lock<std::mutex> z(zamok_);
    // A watchdog left behind by zakryt() ends even when a new stream opened meanwhile.
    while (potok_ && moye == pokolenie_) {
        budilnik_.wait_for(z, std::chrono::duration<double>(tik_));
        if (!potok_ || moye != pokolenie_) break;
        // With the default tick of 0.5 s the stream closes roughly 2.0 to 2.5 s after the last
        // request.
        if (chasy_.monotonno() - posledniy_ > UROVEN_S) {
            zakryt_potok();
            break;
        }
    }
    // After zakryt() the flag may already belong to a newer watchdog, so an old one leaves it
    // alone.
    if (moye == pokolenie_) storozh_idet_ = false;
}

void Slushatel::zakryt() {
    std::thread t;
    {
        std::lock_guard<std::mutex> z(zamok_);
        zakryt_potok();
        ++pokolenie_;
        storozh_idet_ = false;
        t = std::move(storozh_);
    }
    budilnik_.notify_all();
    // Joined outside the lock, because the watchdog must take `zamok_` again to leave its wait;
    // joining while holding it would deadlock.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

bool Slushatel::otkryt() const {
    std::lock_guard<std::mutex> z(zamok_);
    return potok_ != nullptr;
}

SpisokMikrofonov::SpisokMikrofonov(ZagruzitMikrofony zagruzit, Log zhurnal)
    : zagruzit_(std::move(zagruzit)), zhurnal_(std::move(zhurnal)) {}

std::vector<std::string> SpisokMikrofonov::spisok() {
    std::lock_guard<std::mutex> z(zamok_);
    if (gotovo_) return *gotovo_;
    try {
        // Set only on success; an empty list obtained without an error is kept too.
        gotovo_ = imena_mikrofonov(*vzyat_biblioteku(zagruzit_));
        return *gotovo_;
    } catch (const std::exception& e) {
        if (zhurnal_) zhurnal_("окно: микрофоны: " + vid_i_tekst(e));
        return {};
    }
}

ZagruzitMikrofony zagruzhat_odin_raz(ZagruzitMikrofony zagruzit) {
    struct Odin {
        std::mutex zamok;
        ZagruzitMikrofony zagruzit;
        std::shared_ptr<Mikrofony> gotovo;
    };
    // The state is shared, so copies of the returned function use the same lock and library.
    auto o = std::make_shared<Odin>();
    o->zagruzit = std::move(zagruzit);
    return [o]() -> std::shared_ptr<Mikrofony> {
        std::lock_guard<std::mutex> z(o->zamok);
        if (!o->gotovo) o->gotovo = vzyat_biblioteku(o->zagruzit);
        return o->gotovo;
    };
}

}  // namespace talvo::okno
