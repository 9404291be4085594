// A small driver of the desktop layer's pieces for the system tests: each command does one thing
// against the real X server or sound server and prints what happened, one line at a time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "okno/slushatel.h"
#include "sloy/linux/sloy_linux.h"
#include "sloy/pulse/pulse.h"
#include "sloy/sloy.h"
#include "sloy/stol.h"
#include "sloy/wayland/wayland.h"
#include "sloy/x11/x11.h"
#include "sloy/x11/x11_vnutri.h"
#include "yazyki/yazyki.h"
#include "zvuk/portaudio.h"

using namespace talvo;

namespace {

std::string vse_iz_stdin() {
    std::string r;
    char b[4096];
    ssize_t n;
    while ((n = ::read(0, b, sizeof b)) > 0) r.append(b, static_cast<size_t>(n));
    return r;
}

int slushat(const std::string& klavisha) {
    x11::SluhX s;
    try {
        s.slushat(klavisha, [](const std::string& tip) { std::cout << tip << std::endl; });
    } catch (const std::exception& e) {
        std::cout << "oshibka " << e.what() << std::endl;
        return 3;
    }
    std::cout << "gotov " << (s.razlichimyy() ? "razlichimyy" : "nerazlichimyy") << std::endl;
    // Until the test closes our standard input.
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// Flags after the method: "otdat" hands the clipboard to the holder at the end; "okna" lets the
// insertion see the desktop's windows; "okno=ID" inserts into that window rather than the one in front.
int vstavit(const std::string& sposob, const std::vector<std::string>& flagi) {
    auto est = [&](const std::string& f) { return std::find(flagi.begin(), flagi.end(), f) != flagi.end(); };
    std::optional<unsigned long> okno;
    for (const std::string& f : flagi) {
        if (f.rfind("okno=", 0) == 0) okno = std::stoul(f.substr(5), nullptr, 0);
    }
    const bool otdat = est("otdat");
    auto bufer = std::make_shared<x11::BuferX>();
    auto klavishi = std::make_shared<x11::KlavishiX>();
    VstavkaLinux v(sposob, bufer, klavishi,
                   [](const std::string& t) { std::cout << "uvedomlenie " << t << std::endl; });
    if (est("okna") || okno) v.zadat_okna(std::make_shared<x11::OknaX>());
    const std::string tekst = vse_iz_stdin();
    const auto nachalo = std::chrono::steady_clock::now();
    try {
        if (okno)
            v.v_okno(tekst, *okno);
        else
            v(tekst);
    } catch (const std::exception& e) {
        std::cout << "oshibka " << e.what() << std::endl;
        return 3;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - nachalo).count();
    std::cout << "posledniy " << v.posledniy() << std::endl;
    std::cout << "ms " << ms << std::endl;
    if (otdat) {
        auto pid = v.pri_vyhode();
        std::cout << "derzhatel " << (pid ? std::to_string(*pid) : "net") << std::endl;
    }
    return 0;
}

// Types standard input as a Wayland session does, through ydotool.
int pechat_wl() {
    KlavishiYdotool k;
    try {
        k.napechatat(vse_iz_stdin());
    } catch (const std::exception& e) {
        std::cout << "oshibka " << e.what() << std::endl;
        return 3;
    }
    std::cout << "napechatano" << std::endl;
    return 0;
}

int ochistit() {
    x11::BuferX b;
    b.set(Soderzhimoe::iz_teksta("x"));
    b.clear();
    std::cout << "pusto" << std::endl;
    return 0;
}

int zanyata() {
    x11::KlavishiX k;
    std::cout << (k.klaviatura_zanyata() ? "zanyata" : "svobodna") << std::endl;
    return 0;
}

int zapis(double sekund, const std::string& put) {
    PulseZapis z;
    int kuskov = 0;       // whole 50 ms chunks
    size_t peredano = 0;  // bytes passed on
    int plohih = 0;       // chunks that were short and not the last
    bool byl_korotkiy = false;
    z.zadat_pri_kuske([&](const std::string& k) {
        if (byl_korotkiy) ++plohih;
        byl_korotkiy = k.size() != PulseZapis::KUSOK;
        if (!byl_korotkiy) ++kuskov;
        peredano += k.size();
    });
    try {
        z.start();
    } catch (const std::exception& e) {
        std::cout << "oshibka " << e.what() << std::endl;
        return 3;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(sekund));  // the recording's length
    const std::string pcm = z.stop();
    std::ofstream f(put, std::ios::binary);
    f.write(pcm_v_wav(pcm).data(), static_cast<std::streamsize>(pcm.size() + 44));
    std::cout << "kuskov " << kuskov << " bayt " << pcm.size() << " peredano " << peredano << " plohih "
              << plohih << std::endl;
    if (z.obryv()) std::cout << "obryv " << *z.obryv() << std::endl;
    return 0;
}

// The window's level test on the real audio library: its microphones, then level requests as the page
// makes them until the microphone is heard (at most `sekund`), then the stream closed.
int uroven(double sekund) {
    const okno::ZagruzitMikrofony pa = okno::zagruzhat_odin_raz(zagruzit_portaudio);
    okno::SpisokMikrofonov spisok(pa,
                                  [](const std::string& s) { std::cout << "zhurnal " << s << std::endl; });
    for (const std::string& m : spisok.spisok()) std::cout << "mikrofon " << m << std::endl;
    okno::Slushatel sl(pa, nullptr, [](const std::string& s) { std::cout << "zhurnal " << s << std::endl; });
    const auto konec = std::chrono::steady_clock::now() + std::chrono::duration<double>(sekund);
    Json o;
    double pik = 0;
    do {
        o = sl.uroven(std::nullopt);
        if (!o.value("ok", false)) break;
        for (const Json& p : o["polosy"]) pik = std::max(pik, p.get<double>());
        if (o["slyshno"].get<bool>() && pik > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the page's pace
    } while (std::chrono::steady_clock::now() < konec);
    std::cout << "otvet " << o.dump() << "\npik " << pik << "\notkryt " << sl.otkryt() << std::endl;
    sl.zakryt();
    std::cout << "otkryt " << sl.otkryt() << std::endl;
    return 0;
}

// The layer as app mode drives it: the key starts and stops a recording, and the recording's
// "transcription" (its length) is inserted where the focus is.
int sloy(const std::string& home) {
    auto s = iz_okruzheniya("f9", "bufer", std::filesystem::path(home));
    s->zadat_zvuki(true);
    s->zadat_uvedomit([](const std::string& t) { std::cout << "uvedomlenie " << t << std::endl; });
    int nomer = 0;
    std::chrono::steady_clock::time_point otpushchena;
    LinuxSloy* l = s.get();
    s->klavisha(
        [l] {
            try {
                l->zapis_start();
                std::cout << "zapis" << std::endl;
            } catch (const std::exception& e) {
                std::cout << "oshibka " << e.what() << std::endl;
            }
        },
        [l, &nomer] {
            const auto t0 = std::chrono::steady_clock::now();
            try {
                const std::string wav = l->zapis_stop();
                const auto t1 = std::chrono::steady_clock::now();
                ++nomer;
                l->vstavit("диктовка " + std::to_string(nomer) + " ");
                const auto t2 = std::chrono::steady_clock::now();
                std::cout << "vstavleno " << nomer << " wav " << wav.size() << " stop_ms "
                          << std::chrono::duration<double, std::milli>(t1 - t0).count() << " vstavka_ms "
                          << std::chrono::duration<double, std::milli>(t2 - t1).count() << " "
                          << l->vstavka().posledniy() << std::endl;
            } catch (const std::exception& e) {
                std::cout << "oshibka " << e.what() << std::endl;
            }
        });
    std::cout << "gotov " << l->rezhim().value_or("") << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    auto pid = l->vstavka().pri_vyhode();
    std::cout << "derzhatel " << (pid ? std::to_string(*pid) : "net") << std::endl;
    return 0;
}

// The tray icon's services: each prints what the X server answered.
int monitory() {
    for (const Pryamougolnik& m : x11::monitory())
        std::cout << m.x << " " << m.y << " " << m.w << " " << m.h << "\n";
    std::cout << std::flush;
    return 0;
}

int lotok() {
    const auto l = x11::lotok();
    std::cout << "lotok " << (l ? std::to_string(l->okno) : "net") << std::endl;
    return 0;
}

// Docks a new window into the tray and keeps it until the test closes our standard input; the test
// watches where the window goes.
int pristykovat() {
    const auto l = x11::lotok();
    if (!l) {
        std::cout << "lotok net" << std::endl;
        return 4;
    }
    const x11::BibliotekaX& x = x11::lib();
    const unsigned long okno = x.XCreateSimpleWindow(l->d, x.XDefaultRootWindow(l->d), 0, 0, 20, 20, 0, 0, 0);
    x11::pristykovat(*l, okno);
    std::cout << "okno " << okno << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// Makes a window of its own round, then a window that is gone.
int forma_kruga() {
    const x11::BibliotekaX& x = x11::lib();
    x11::Display* d = x11::otkryt();
    const unsigned long okno = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 20, 20, 0, 0, 0);
    x.XSync(d, 0);
    std::cout << "okno " << (x11::forma_kruga(okno, 20) ? "true" : "false") << std::endl;
    x.XDestroyWindow(d, okno);
    x.XSync(d, 0);
    std::cout << "ushedshee " << (x11::forma_kruga(okno, 20) ? "true" : "false") << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    yazyki::PoRusski ru;
    const std::string cmd = argc > 1 ? argv[1] : "";
    try {
        if (cmd == "slushat" && argc > 2) return slushat(argv[2]);
        if (cmd == "vstavit" && argc > 2)
            return vstavit(argv[2], std::vector<std::string>(argv + 3, argv + argc));
        if (cmd == "ochistit") return ochistit();
        // The clipboard holder: what the handing-over starts this program again with.
        if (cmd == KOMANDA_DERZHATELYA) return x11::derzhatel_bufera();
        if (cmd == "pechat_wl") return pechat_wl();
        if (cmd == "sloy" && argc > 2) return sloy(argv[2]);
        if (cmd == "zanyata") return zanyata();
        if (cmd == "monitory") return monitory();
        if (cmd == "lotok") return lotok();
        if (cmd == "pristykovat") return pristykovat();
        if (cmd == "forma_kruga") return forma_kruga();
        if (cmd == "zapis" && argc > 3) return zapis(std::stod(argv[2]), argv[3]);
        if (cmd == "uroven" && argc > 2) return uroven(std::stod(argv[2]));
        if (cmd == "soobshchenie" && argc > 2)
            return okno_soobshcheniya(argv[2], argc > 3 ? std::stod(argv[3]) : 30) ? 0 : 4;
        if (cmd == "vhod") {
            auto r = okno_vhoda_tk(argc > 2 ? argv[2] : "");
            if (!r) return 4;
            std::cout << "pochta " << r->first << "\nparol " << r->second << std::endl;
            return 0;
        }
    } catch (const std::exception& e) {
        std::cout << "oshibka " << e.what() << std::endl;
        return 3;
    }
    std::cerr
        << "proba: slushat KEY | vstavit SPOSOB [otdat] [okna] [okno=ID] | pechat_wl | ochistit | zanyata | "
           "zapis SEK WAV | uroven SEK | soobshchenie T [SEK] | vhod [R] | monitory | lotok | pristykovat | "
           "forma_kruga\n";
    return 2;
}
