#include "os/biblioteka.h"

#include <windows.h>

#include "os/windows/obshchee.h"
#include "os/windows/shiroko.h"

namespace talvo {

// `dlya_drugih` means nothing on Windows: a library names the library each of its imports comes from,
// and one that is loaded already is found by its name, so Tk finds Tcl's functions without help.
// A bare name is looked for beside the program and in the system's folders, never in the working
// folder (as dlopen never looks there); a name with a folder is that file, and its own folder serves
// the libraries it needs in turn.
Biblioteka Biblioteka::otkryt(const std::vector<std::string>& imena, bool) {
    Biblioteka b;
    for (const auto& imya : imena) {
        const bool put = imya.find_first_of("/\\") != std::string::npos;
        const DWORD flagi = put ? LOAD_WITH_ALTERED_SEARCH_PATH : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
        if (HMODULE h = ::LoadLibraryExW(os::shiroko(imya).c_str(), nullptr, flagi)) {
            b.ruchka_ = h;
            b.imya_ = imya;
            b.oshibka_.clear();
            return b;
        }
        // In the form of dlerror: the name, then why.
        b.oshibka_ = imya + ": " + win::tekst_oshibki(::GetLastError());
    }
    return b;
}

void Biblioteka::zakryt(void* ruchka) {
    ::FreeLibrary(static_cast<HMODULE>(ruchka));
}

void* Biblioteka::simvol(const char* imya) const {
    if (ruchka_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(ruchka_), imya));
}

}  // namespace talvo
