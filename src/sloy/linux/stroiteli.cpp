// The Linux desktop as the core and start-up see it: its layer and its desktop services.
#include "sloy/linux/sloy_linux.h"
#include "sloy/stol.h"
#include "sloy/vybor.h"
#ifdef TALVO_X11
#include "sloy/x11/x11.h"
#endif

namespace talvo {

StroiteliSloya stroiteli_sloya() {
    StroiteliSloya s;
    s.dlya_linux = linux_sloy;
    return s;
}

Stol stol_platformy() {
    Stol s;
    s.okno_vhoda = okno_vhoda_tk;
    s.est_okno_vhoda = est_tk;
    s.skazat = [](const std::string& tekst) { skazat_na_ekrane(tekst); };
    s.toggle = komanda_toggle;
    s.otkryt_ssylku = [](const std::string& url) { return otkryt_ssylku(url); };
#ifdef TALVO_X11
    s.derzhatel_bufera = x11::derzhatel_bufera;
#endif
    return s;
}

}  // namespace talvo
