#include "os/biblioteka.h"

#include <dlfcn.h>

#include <utility>

namespace talvo {

Biblioteka Biblioteka::otkryt(const std::vector<std::string>& imena, bool dlya_drugih) {
    Biblioteka b;
    for (const auto& imya : imena) {
        if (void* h = ::dlopen(imya.c_str(), RTLD_NOW | (dlya_drugih ? RTLD_GLOBAL : RTLD_LOCAL))) {
            b.ruchka_ = h;
            b.imya_ = imya;
            b.oshibka_.clear();
            return b;
        }
        const char* oshibka = ::dlerror();
        b.oshibka_ = oshibka != nullptr ? oshibka : "не загрузилась";
    }
    return b;
}

Biblioteka::~Biblioteka() {
    if (ruchka_ != nullptr && !navsegda_) ::dlclose(ruchka_);
}

Biblioteka::Biblioteka(Biblioteka&& drugaya) noexcept
    : ruchka_(std::exchange(drugaya.ruchka_, nullptr)),
      navsegda_(drugaya.navsegda_),
      imya_(std::move(drugaya.imya_)),
      oshibka_(std::move(drugaya.oshibka_)),
      nedostayet_(std::move(drugaya.nedostayet_)) {}

Biblioteka& Biblioteka::operator=(Biblioteka&& drugaya) noexcept {
    if (this != &drugaya) {
        if (ruchka_ != nullptr && !navsegda_) ::dlclose(ruchka_);
        ruchka_ = std::exchange(drugaya.ruchka_, nullptr);
        navsegda_ = drugaya.navsegda_;
        imya_ = std::move(drugaya.imya_);
        oshibka_ = std::move(drugaya.oshibka_);
        nedostayet_ = std::move(drugaya.nedostayet_);
    }
    return *this;
}

void* Biblioteka::simvol(const char* imya) const {
    if (ruchka_ == nullptr) return nullptr;
    return ::dlsym(ruchka_, imya);
}

}  // namespace talvo
