// Libraries opened while the program runs: the optional desktop and codec libraries, so that the
// program starts where they are missing. Each library gets a small typed table of its functions,
// filled through vzyat().
#pragma once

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

}  // namespace talvo
