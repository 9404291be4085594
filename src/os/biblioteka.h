// Libraries opened while the program runs: the optional desktop and codec libraries, so that the
// program starts where they are missing. Each library gets a small typed table of its functions,
// filled through vzyat().
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo {

class Biblioteka {
  public:
    Biblioteka() = default;
    // Opens the first of `imena` (names or paths) that loads. `dlya_drugih`: its symbols also serve
    // libraries opened after it (Tk finds Tcl's that way). An empty object when none loads.
    static Biblioteka otkryt(const std::vector<std::string>& imena, bool dlya_drugih = false);

    ~Biblioteka() { otpustit(); }
    Biblioteka(Biblioteka&& drugaya) noexcept { zabrat(drugaya); }
    Biblioteka& operator=(Biblioteka&& drugaya) noexcept {
        if (this != &drugaya) {
            otpustit();
            zabrat(drugaya);
        }
        return *this;
    }
    Biblioteka(const Biblioteka&) = delete;
    Biblioteka& operator=(const Biblioteka&) = delete;

    explicit operator bool() const { return ruchka_ != nullptr; }
    // The name that opened.
    const std::string& imya() const { return imya_; }
    // Why the last name tried did not open ("" when one did).
    const std::string& oshibka() const { return oshibka_; }

    // The address of a symbol; nullptr when the library has none or is not open.
    void* simvol(const char* imya) const;

    // Fills one entry of a library's table. A missing function leaves nullptr, is noted in
    // nedostayet() and gives false.
    template <class F>
    bool vzyat(F& funkciya, const char* imya) {
        // The system gives an object pointer; the function's type is that of the library's header.
        funkciya = reinterpret_cast<F>(simvol(imya));
        if (funkciya == nullptr) nedostayet_.emplace_back(imya);
        return funkciya != nullptr;
    }
    // The functions that vzyat() did not find, in the order asked.
    const std::vector<std::string>& nedostayet() const { return nedostayet_; }

    // Keeps the library loaded for the rest of the process, past this object (libraries whose
    // threads or callbacks may still run).
    void ostavit_navsegda() { navsegda_ = true; }

  private:
    // Closes a handle of the system's loader.
    static void zakryt(void* ruchka);
    void otpustit() noexcept {
        if (ruchka_ != nullptr && !navsegda_) zakryt(ruchka_);
    }
    void zabrat(Biblioteka& drugaya) noexcept {
        ruchka_ = std::exchange(drugaya.ruchka_, nullptr);
        navsegda_ = drugaya.navsegda_;
        imya_ = std::move(drugaya.imya_);
        oshibka_ = std::move(drugaya.oshibka_);
        nedostayet_ = std::move(drugaya.nedostayet_);
    }

    void* ruchka_ = nullptr;
    bool navsegda_ = false;
    std::string imya_;
    std::string oshibka_;
    std::vector<std::string> nedostayet_;
};

// A library's table opened once per process and kept for good (a thread may still use it while the
// process exits): the table `zagruzit` gives, or its failure of kind `Oshibka` raised again, with the
// same words, at every later call. Each call site (each `zagruzit`) has its own.
template <class Tablica, class Oshibka, class Zagruzit>
const Tablica& odin_raz(Zagruzit zagruzit) {
    using Itog = std::pair<std::optional<Tablica>, std::string>;
    static const Itog* const rezultat = [&zagruzit] {
        try {
            return new Itog(zagruzit(), "");
        } catch (const Oshibka& e) {
            return new Itog(std::nullopt, e.what());
        }
    }();
    if (!rezultat->first) throw Oshibka(rezultat->second);
    return *rezultat->first;
}

// Keeps a library open only around its use: opened at the first vzyat(), held while any lease lives,
// and let go `prostoy_s` seconds after the last lease ended, so that a client running all day holds
// the pages of a library it needs now and then (and of the libraries that one brings) only while it
// works. Letting go runs on a thread of its own ("biblioteka"), which exists only while the library
// is open. A failure to open is raised again, the same, at every later vzyat() without opening again.
// Objects of this kind live for the whole process (a lease may still be held while it exits).
class DerzhatelBiblioteki {
  public:
    // `otkryt` opens the library and fills the owner's table, or throws; `zakryt` lets it go (the
    // library's own clean-up first). Both run under the holder's lock. `prostoy_s` <= 0: never let go.
    DerzhatelBiblioteki(std::function<void()> otkryt, std::function<void()> zakryt, double prostoy_s);
    // Lets the library go at once when it is open, and waits for the thread that would have; no lease
    // may outlive the holder.
    ~DerzhatelBiblioteki();
    DerzhatelBiblioteki(const DerzhatelBiblioteki&) = delete;
    DerzhatelBiblioteki& operator=(const DerzhatelBiblioteki&) = delete;

    // While one lives the library stays open.
    class Arenda {
      public:
        Arenda() = default;
        explicit Arenda(DerzhatelBiblioteki* d) : d_(d) {}
        Arenda(Arenda&& a) noexcept : d_(std::exchange(a.d_, nullptr)) {}
        Arenda& operator=(Arenda&& a) noexcept {
            if (this != &a) {
                otdat();
                d_ = std::exchange(a.d_, nullptr);
            }
            return *this;
        }
        ~Arenda() { otdat(); }

      private:
        void otdat() noexcept {
            if (d_ != nullptr) std::exchange(d_, nullptr)->otdat();
        }
        DerzhatelBiblioteki* d_ = nullptr;
    };

    // Opens the library when it is not open; throws what opening threw.
    Arenda vzyat();
    // Whether the library is open now (for tests and measurements).
    bool otkryta() const;

  private:
    void otdat() noexcept;
    void storozh();

    const std::function<void()> otkryt_;
    const std::function<void()> zakryt_;
    const std::chrono::steady_clock::duration prostoy_;
    mutable std::mutex zamok_;
    std::condition_variable izmeneno_;
    bool otkryta_ = false;
    bool storozh_idet_ = false;
    bool konec_ = false;
    int arend_ = 0;
    std::chrono::steady_clock::time_point poslednyaya_;
    std::exception_ptr otkaz_;
};

// A library's table held the same way: the lease gives the table, valid while the lease lives.
template <class Tablica>
class PoNadobnosti {
  public:
    // `otkryt` opens the library and gives it with its table; `zakryt` is the library's own clean-up,
    // called before the library closes.
    PoNadobnosti(std::function<std::pair<Biblioteka, Tablica>()> otkryt,
                 std::function<void(const Tablica&)> zakryt, double prostoy_s)
        : derzhatel_(
              [this, otkryt = std::move(otkryt)] {
                  auto [b, t] = otkryt();
                  biblioteka_ = std::move(b);
                  tablica_ = std::move(t);
              },
              [this, zakryt = std::move(zakryt)] {
                  if (zakryt) zakryt(*tablica_);
                  tablica_.reset();
                  biblioteka_ = Biblioteka();
              },
              prostoy_s) {}

    class Arenda {
      public:
        Arenda(DerzhatelBiblioteki::Arenda a, const Tablica* t) : a_(std::move(a)), t_(t) {}
        const Tablica& operator*() const { return *t_; }
        const Tablica* operator->() const { return t_; }

      private:
        DerzhatelBiblioteki::Arenda a_;
        const Tablica* t_;
    };

    Arenda vzyat() {
        DerzhatelBiblioteki::Arenda a = derzhatel_.vzyat();
        return Arenda(std::move(a), &*tablica_);
    }
    bool otkryta() const { return derzhatel_.otkryta(); }

  private:
    Biblioteka biblioteka_;
    std::optional<Tablica> tablica_;
    DerzhatelBiblioteki derzhatel_;  // last: its functions use the two above
};

}  // namespace talvo
