// The holder of a library used now and then: when it opens and when it is let go.
#include "os/biblioteka.h"

#include <thread>

#include "os/imya_potoka.h"

namespace talvo {

DerzhatelBiblioteki::DerzhatelBiblioteki(std::function<void()> otkryt, std::function<void()> zakryt,
                                         double prostoy_s)
    : otkryt_(std::move(otkryt)),
      zakryt_(std::move(zakryt)),
      prostoy_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(prostoy_s))) {}

DerzhatelBiblioteki::~DerzhatelBiblioteki() {
    std::unique_lock<std::mutex> z(zamok_);
    konec_ = true;
    izmeneno_.notify_all();
    izmeneno_.wait(z, [this] { return !storozh_idet_; });
}

DerzhatelBiblioteki::Arenda DerzhatelBiblioteki::vzyat() {
    std::lock_guard<std::mutex> z(zamok_);
    if (otkaz_) std::rethrow_exception(otkaz_);
    if (!otkryta_) {
        try {
            otkryt_();
        } catch (...) {
            otkaz_ = std::current_exception();
            throw;
        }
        otkryta_ = true;
        if (prostoy_ > std::chrono::steady_clock::duration::zero() && !storozh_idet_) {
            // Without a thread to let it go, the library simply stays open.
            std::thread([this] { storozh(); }).detach();
            storozh_idet_ = true;
        }
    }
    ++arend_;
    return Arenda(this);
}

void DerzhatelBiblioteki::otdat() noexcept {
    std::lock_guard<std::mutex> z(zamok_);
    if (--arend_ == 0) {
        poslednyaya_ = std::chrono::steady_clock::now();
        izmeneno_.notify_all();
    }
}

bool DerzhatelBiblioteki::otkryta() const {
    std::lock_guard<std::mutex> z(zamok_);
    return otkryta_;
}

void DerzhatelBiblioteki::storozh() {
    nazvat_potok("biblioteka");
    std::unique_lock<std::mutex> z(zamok_);
    for (;;) {
        // Sleeps while leases are held, then until the idle time since the last one has passed.
        izmeneno_.wait(z, [this] { return arend_ == 0 || konec_; });
        const auto srok = poslednyaya_ + prostoy_;
        if (konec_ || std::chrono::steady_clock::now() >= srok) break;
        izmeneno_.wait_until(
            z, srok, [this, srok] { return arend_ > 0 || konec_ || poslednyaya_ + prostoy_ != srok; });
    }
    try {
        zakryt_();
    } catch (...) {
        // A clean-up that failed still lets the library go: the next use opens it again.
    }
    otkryta_ = false;
    storozh_idet_ = false;
    izmeneno_.notify_all();  // a holder that ends waits for this
}

}  // namespace talvo
