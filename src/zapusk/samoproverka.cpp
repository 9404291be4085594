#include "zapusk/samoproverka.h"

#include <chrono>
#include <iostream>

#include "set/otpravka.h"
#include "set/servery.h"
#include "vhod/vhod.h"
#include "yadro/config.h"
#include "yadro/konsol.h"
#include "yadro/nastroyki.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yadro/zhurnal.h"
#include "zapusk/sborka.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

// A self-test message: standard error, and the journal file once it is open.
void soobshchit(const std::string& s) {
    std::cerr << s << "\n" << std::flush;
    if (auto z = otkrytyy_zhurnal()) (*z)(s);
}

}  // namespace

int samoproverka(Argumenty& a, const Sreda& sreda) {
    if (a.wav.size() != 1) {
        soobshchit("self-test: нужен ровно один --wav");
        return 2;
    }
    std::error_code e;
    if (!fs::exists(a.home / FILE_VHODA, e)) {
        soobshchit("self-test: в " + utf8::iz_puti(a.home) + " нет сохранённого входа — сначала `vhod`");
        return 3;
    }
    SprositParol ne_sprashivat = [](const std::optional<std::string>&) -> Para {
        throw VhodOtkaz("self-test: сохранённый вход негоден, дверь не зовём");
    };
    Vhod vhod(a.home, ne_sprashivat, a.platform, IMYA_USTROYSTVA, a.accounts_url);
    auto nastr = zagruzit(a.home, soobshchit, a.accounts_url, a.platform, sreda);
    vklyuchit_zhurnal(a.home, *nastr, vhod.device_id(), a.accounts_url, a.platform);

    const long dver_do = vhod.door_calls();
    const std::string wav = prochitat_fayl(a.wav.front());
    const auto nachalo = std::chrono::steady_clock::now();
    std::shared_ptr<Adresa> adr = adresa(a);
    Otpravka otpravka(
        vhod, [adr] { return adr->batch(); }, Zagruzka{}, soobshchit);
    std::string tekst;
    try {
        tekst = otpravka(0, wav);
    } catch (const Vremennaya& o) {
        soobshchit("self-test: не ушло: " + tehnika(o));
        return 2;
    } catch (const Brak& o) {
        soobshchit("self-test: не ушло: " + tehnika(o));
        return 2;
    }
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - nachalo)
            .count();
    soobshchit(
        "self-test: " + std::to_string(wav.size()) + " Б → " + std::to_string(utf8::razobrat(tekst).size()) +
        " симв. за " + std::to_string(ms) + " мс · device " + vhod.device_id() + " · дверь " +
        std::to_string(vhod.door_calls() - dver_do) + " · продлений " + std::to_string(vhod.refresh_calls()));
    if (tekst.empty()) {
        soobshchit("self-test: сервер вернул пустой текст");
        return 1;
    }
    std::cout << tekst << "\n" << std::flush;
    return 0;
}

}  // namespace talvo
