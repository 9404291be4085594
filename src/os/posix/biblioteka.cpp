#include "os/biblioteka.h"

#include <dlfcn.h>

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

void Biblioteka::zakryt(void* ruchka) {
    ::dlclose(ruchka);
}

void* Biblioteka::simvol(const char* imya) const {
    if (ruchka_ == nullptr) return nullptr;
    return ::dlsym(ruchka_, imya);
}

}  // namespace talvo
