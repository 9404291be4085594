#include "zapusk/glavnyy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "obnovlenie/obnovlenie.h"
#include "okno/pokaz.h"
#include "okno/process_okna.h"
#include "os/fayl.h"
#include "os/protsess.h"
#include "os/zapusk.h"
#include "set/net.h"
#include "set/servery.h"
#include "sloy/sloy_klavishi.h"
#include "sloy/stol.h"
#include "ui/veb_okno.h"
#include "vhod/sekrety.h"
#include "vhod/vhod.h"
#include "vhod/vhod_konsol.h"
#include "yadro/config.h"
#include "yadro/json_formy.h"
#include "yadro/nastroyki.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yadro/zhurnal.h"
#include "zapusk/prilozhenie.h"
#include "zapusk/run.h"
#include "zapusk/samoproverka.h"
#include "zapusk/sborka.h"

namespace talvo {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- start-up

std::string toggle_na_windows(const Nastroyki& nastroyki) {
    const std::string hotkey = nastroyki.stroka("hotkey");
    const auto klavisha = klavisha_po_imeni(hotkey);
    const char* kak = nastroyki.stroka("rezhim_klavishi") == DERZHAT ? "держите" : "нажмите";
    return std::string("на Windows ") + kak + " " + (klavisha ? klavisha->second : zaglavnymi_ascii(hotkey)) +
           "; toggle — для Linux/Wayland";
}

namespace {

int ne_vstroeno(const std::string& chto) {
    std::cerr << chto << ": в этой сборке ещё не работает\n";
    return 1;
}

// The window-display child process: exactly one loopback address of the window.
int komanda_okno(const std::vector<std::string>& args) {
    if (!okno::argumenty_okna_verny(args)) {
        std::cerr << "okno: нужен адрес окна http://127.0.0.1:<порт>/<секрет>/\n";
        return 2;
    }
    if (!na_windows()) return ne_vstroeno("okno");
    okno::ChastiProcessaOkna c;
    c.sozdat = sozdat_veb_okno;
    // The client's own server on the loopback: never through a proxy.
    c.get = [](const std::string& url, double taymaut) {
        Zapros z;
        z.adres = url;
        z.taymaut = taymaut;
        z.bez_proksi = true;
        z.zagolovki = {{"User-Agent", UA()}};
        return otkryt(z);
    };
    c.edge_put = [] {
        return okno::edge_put(os::peremennaya, [](const fs::path& p) {
            std::error_code e;
            return fs::is_regular_file(p, e);
        });
    };
    c.zapustit = [](const std::vector<std::string>& komanda) {
        return zapustit_bez_konsoli(komanda, okruzhenie_processa(), "okno-edge").has_value();
    };
    c.brauzer = stol_platformy().otkryt_ssylku;
    c.oshibka = [](const std::string& stroka) { std::cerr << stroka << "\n" << std::flush; };
    // The profile beside the client's own files: the program's folder may not be writable.
    c.papka_dannyh = utf8::iz_puti(default_home() / "webview2");
    return okno::protsess_okna(args[1], std::move(c));
}

// The secret store's process: one call on the desktop's store, the secret through the standard streams
// (read up to the answer's cap: a longer one is no secret of ours).
int komanda_hranilishcha(const std::vector<std::string>& args) {
    const std::shared_ptr<Hranilishche> h = hranilishche_sekretov();
    if (!h) return 1;
    std::string vhod;
    if (args[1] == "polozhit") {
        char bufer[4096];
        for (size_t n; vhod.size() <= PREDEL_OTVETA_HRANILISHCHA &&
                       (n = std::fread(bufer, 1, sizeof bufer, stdin)) > 0;)
            vhod.append(bufer, n);
        if (vhod.size() > PREDEL_OTVETA_HRANILISHCHA) return 1;
    }
    std::string vyvod;
    const int kod = sluzhit_hranilishchu(*h, args[1], args[2], vhod, vyvod);
    std::fwrite(vyvod.data(), 1, vyvod.size(), stdout);
    return std::fflush(stdout) == 0 ? kod : 74;
}

bool sozdat_papku(const fs::path& papka) {
    std::error_code e;
    if (fs::is_directory(papka, e)) return true;
    if (papka.has_parent_path()) fs::create_directories(papka.parent_path(), e);
    if (const auto oshibka = sozdat_odnu_papku(papka, 0700); oshibka && oshibka != std::errc::file_exists) {
        std::cerr << "папка клиента " << utf8::iz_puti(papka) << " не создана: " << oshibka.message() << "\n";
        return false;
    }
    return true;
}

// The vhod command: a token (the password door only without a usable one on disk) and the counters.
int komanda_vhod(const Argumenty& a, const Sreda& sreda) {
    try {
        Vhod vhod(a.home, sprosit_parol_stola(a.platform, sreda), a.platform, IMYA_USTROYSTVA,
                  a.accounts_url);
        vhod.token();
        const Json s = vhod.s();
        Json stroka = Json::object();
        stroka["device_id"] = vhod.device_id();
        stroka["platform"] = a.platform;
        stroka["tier"] = s.contains("tier") ? s["tier"] : Json(nullptr);
        stroka["door_calls"] = vhod.door_calls();
        stroka["refresh_calls"] = vhod.refresh_calls();
        const std::string tekst = json_stroka(stroka) + "\n";
        std::fwrite(tekst.data(), 1, tekst.size(), stdout);
        std::fflush(stdout);
        return 0;
    } catch (const VhodOtkaz& e) {
        std::cerr << "вход не удался: " << e.what() << "\n";
        return 3;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int komanda_obnovlenie(const std::string& feed_url, const obnovlenie::Get& get, const Log& zhurnal) {
    try {
        const obnovlenie::Proverka p = obnovlenie::proverit(feed_url, VERSION, get, zhurnal);
        const auto s = obnovlenie::soobshchenie(p.itog, p.lenta);
        if (s && zhurnal) zhurnal(*s);
        return p.itog == obnovlenie::NOVAYA ? 0 : 1;
    } catch (const std::exception& e) {
        if (zhurnal) zhurnal("обновление: " + vid_i_tekst(e));
        return 1;
    }
}

int glavnyy(const std::vector<std::string>& args, const Sreda& sreda) {
    os::chetkost_na_monitorah();
    if (!args.empty() && args[0] == "okno") return komanda_okno(args);
    if (args.size() == 3 && args[0] == KOMANDA_HRANILISHCHA) return komanda_hranilishcha(args);
    // The console options print to the console they were typed in; app and the window never touch it.
    for (const char* opciya : KOMANDY_V_KONSOL)
        if (std::find(args.begin(), args.end(), opciya) != args.end()) {
            os::konsol_roditelya();
            break;
        }
    if (args.size() == 1 && args[0] == KOMANDA_DERZHATELYA) {
        const Stol stol = stol_platformy();
        return stol.derzhatel_bufera ? stol.derzhatel_bufera() : ne_vstroeno(KOMANDA_DERZHATELYA);
    }

    Argumenty a;
    try {
        a = argumenty(args, sreda);
    } catch (const PlohieArgumenty& e) {
        std::cerr << ispolzovanie() << "talvo-desktop: ошибка: " << e.what() << "\n";
        return 2;
    }
    if (a.version) {
        std::cout << CLIENT_NAME << " " << VERSION << "\n";
        return 0;
    }
    if (a.help) {
        std::cout << ispolzovanie();
        return 0;
    }
    // The address source: built now, started after the core is assembled.
    // The self-test's standard output holds its text alone: its lines go to standard error.
    Log zhurnal_adresov = a.self_test ? Log([](const std::string& s) { std::cerr << s << "\n"; }) : Log(log);
    a.adresa = std::make_shared<Adresa>(a.home, a.adres_serverov(), a.batch_url, a.gateway_url, a.servery_s,
                                        zhurnal_adresov);
    if (a.self_test) {
        int kod = 1;
        try {
            kod = samoproverka(a, sreda);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
        }
        if (auto z = otkrytyy_zhurnal()) z->dozhdatsya(5);
        return kod;
    }
    if (a.cmd == "toggle" && na_windows()) {
        std::cerr << toggle_na_windows(*zagruzit(a.home, log, a.accounts_url, a.platform, sreda)) << "\n";
        return 2;
    }
    if (a.cmd == "toggle") {
        const Stol stol = stol_platformy();
        return stol.toggle ? stol.toggle(a.home) : ne_vstroeno(a.cmd);
    }

    if (!sozdat_papku(a.home)) return 1;
    auto nastroyki = zagruzit(a.home, log, a.accounts_url, a.platform, sreda);
    yazyk_pri_starte(*nastroyki, log, sreda, a.cmd, a.home);
    if (a.cmd == "vhod") return komanda_vhod(a, sreda);
    if (a.cmd == "obnovlenie") {
        const int kod = komanda_obnovlenie(nastroyki->stroka("feed_url"), get_json, log);
        if (auto z = otkrytyy_zhurnal()) z->dozhdatsya(5);
        return kod;
    }
    if (a.cmd == "run" || a.cmd == "app") {
        try {
            return komanda_run(a, nastroyki, sreda);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    return ne_vstroeno(a.cmd);
}

}  // namespace talvo
