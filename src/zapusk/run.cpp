/*
 * Runs the client from start to exit for both the app and the console commands. The folder lock
 * comes first, then the core is built, the first login is tried, given recordings are queued, and
 * only then is the background work started. That work is one object that starts the engine, the
 * update watcher and, when login needs it, a login keeper. The threads share a stop signal and
 * reach the common state through weak pointers. At the end the signal is raised, the engine
 * stopped and the core deliberately kept alive for sends still running.
 */
#include "zapusk/run.h"

#include <chrono>
#include <thread>
#include <utility>

#include "obnovlenie/obnovlenie.h"
#include "os/imya_potoka.h"
#include "os/signaly.h"
#include "os/sistema.h"
#include "os/terminal.h"
#include "set/otpravka.h"
#include "set/potok.h"
#include "set/servery.h"
#include "sloy/sloy.h"
#include "sloy/stol.h"
#include "ui/trey.h"
#include "vhod/vhod_konsol.h"
#include "yadro/config.h"
#include "yadro/dvizhok.h"
#include "yadro/konsol.h"
#include "yadro/nastroyki.h"
#include "yadro/ochered.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yadro/zhurnal.h"
#include "yazyki/yazyki.h"
#include "zapusk/prilozhenie.h"
#include "zapusk/protsess.h"
#include "zapusk/sborka.h"

namespace talvo {

namespace fs = std::filesystem;

// A failure here is journalled and goes no further, so it cannot spoil the login it follows.
void avtozapusk_posle_vhoda(AvtozapuskSloya& sloy, const Nastroyki& nastr, const Log& zhurnal) {
    if (!sloy.mozhno_avtozapusk()) return;
    try {
        // The loaded settings hold a boolean here (or nothing: on).
        const bool vkl = sloy.avtozapusk(nastr.flag("avtozapusk", true));
        // The line reports what the layer answered, not what the setting asked for.
        if (zhurnal) zhurnal(vkl ? "автозапуск: включён" : "автозапуск: выключен");
    } catch (const std::exception& e) {
        if (zhurnal) zhurnal("автозапуск: " + vid_i_tekst(e));
    }
}

// Decides whether a thread must keep working on the login: yes when the login object holds a
// reason, or when the first attempt failed for lack of connection. Another kind of failure without
// such a reason gives false.
bool nuzhen_storozh(const std::exception_ptr& pervyy_vhod, const Vhod& vhod) {
    if (vhod.prichina()) return true;
    // rethrow_exception must not be given a null pointer, so a successful first login leaves here.
    if (!pervyy_vhod) return false;
    try {
        std::rethrow_exception(pervyy_vhod);
    } catch (const SvyaziNet&) {
        return true;
    } catch (...) {
        return false;
    }
}

void sledit_za_obnovleniyami(const ShagObnovleniya& shag, const std::weak_ptr<Sostoyanie>& sost, Stop& stop,
                             const Log& zhurnal, double pauza) {
    // The first check runs at once and the pause follows it. An exception costs only that pass;
    // the loop ends when the wait reports the stop.
    do {
        try {
            std::optional<Json> novaya = shag();
            // The state is locked anew for each result, so this thread does not keep it alive
            // through the pauses. An empty answer is passed on as well.
            if (auto s = sost.lock()) s->novaya(std::move(novaya));
        } catch (const std::exception& e) {
            if (zhurnal) zhurnal("обновление: " + vid_i_tekst(e));
        }
    } while (!stop.zhdat(pauza));
}

Fon::Fon(std::shared_ptr<Yadro> yadro, std::exception_ptr pervyy_vhod, std::shared_ptr<Stop> stop,
         Log zhurnal, std::function<void(std::function<void()>)> v_potoke, ShagObnovleniya shag_obnovleniya)
    : yadro_(std::move(yadro)),
      pervyy_vhod_(std::move(pervyy_vhod)),
      stop_(std::move(stop)),
      zhurnal_(std::move(zhurnal)),
      v_potoke_(std::move(v_potoke)),
      shag_obnovleniya_(std::move(shag_obnovleniya)) {
    // With no runner given, each job gets its own detached thread, so nobody joins it; what a job
    // uses must be owned by its captures.
    if (!v_potoke_) v_potoke_ = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
}

void Fon::operator()() {
    // The exchange is atomic, so of several calls, even from different threads, only the first
    // starts anything.
    if (zapushchen_.exchange(true)) return;
    if (shag_obnovleniya_)
        v_potoke_([shag = shag_obnovleniya_, sost = std::weak_ptr<Sostoyanie>(yadro_->sost), stop = stop_,
                   zhurnal = zhurnal_] {
            nazvat_potok("obnovlenie");
            sledit_za_obnovleniyami(shag, sost, *stop, zhurnal);
        });
    // The engine starts whether or not the login succeeded; the keeper below is added only when
    // the login needs it.
    yadro_->dvizhok->start();
    if (!nuzhen_storozh(pervyy_vhod_, *yadro_->vhod)) return;
    // The keeper holds the core: a daemon thread never outlives what it uses.
    v_potoke_([y = yadro_, stop = stop_, zhurnal = zhurnal_] {
        nazvat_potok("vhod");
        std::weak_ptr<Sostoyanie> sost = y->sost;
        derzhat_vhod(
            *y->vhod,
            [sost](const std::optional<std::string>& t) {
                if (auto s = sost.lock()) s->beda("vhod", t);
            },
            *stop, zhurnal);
    });
}

// Returns the exit code: the taken-folder code for a second start, 1 when the queue did not empty
// in time, otherwise 0.
int komanda_run(Argumenty& a, std::shared_ptr<Nastroyki> nastr, const Sreda& sreda) {
    // A packaged build's launcher starts this same program file; the client leaves when it dies.
    const bool upakovan = !sreda("TALVO_PAKET").value_or("").empty();
    if (const auto zagruzchik = zagruzchik_pid(upakovan, put_programmy(), roditel_pid(), obraz_processa))
        storozh_roditelya(zagruzchik);
    // This object must live to the end of the function, since the lock goes with it. It is taken
    // before the core is built, so a second start leaves without opening the queue.
    Zamok zamok(a.home);
    if (!zamok.vzyat()) {
        const std::string kto =
            "Talvo уже запущен (pid " + zamok.vladelec() + ", папка " + utf8::iz_puti(a.home) + ")";
        // A second start of the app brings the running client's window forward.
        if (a.cmd == "app" && pokazat_rabotayushchemu(a.home)) {
            log(kto + ": показано его окно");
            return KOD_UZHE_ZAPUSHCHEN;
        }
        log(kto +
            ": второй экземпляр клавишу не слушает и очередь не трогает. Закройте первый — трей → «Выход».");
        if (a.cmd == "app")
            skazat_cheloveku(
                yazyki::t("uzhe_zapushchen", {{"pid", zamok.vladelec()}, {"papka", utf8::iz_puti(a.home)}}));
        return KOD_UZHE_ZAPUSHCHEN;
    }
    Preryvanie preryvanie;
    std::shared_ptr<Yadro> y = sobrat(a, nastr, sreda);
    adresa(a)->start();

    Vhod& vhod = *y->vhod;
    vhod.zhurnal(log);
    if (a.cmd == "app" && a.platform == "windows") vhod.ask_password(sprosit_bez_konsoli(sreda));
    const bool srazu_snova = a.platform == "windows" || !okno_linux(a.platform, sreda, vvod_terminal());
    std::weak_ptr<Sostoyanie> sost_w = y->sost;
    BedaVhoda beda = [sost_w](const std::optional<std::string>& t) {
        if (auto s = sost_w.lock()) s->beda("vhod", t);
    };
    std::exception_ptr pervyy = voyti(vhod, beda, srazu_snova, log);

    if (a.cmd == "app") {
        // Start at login follows every successful login, once per process.
        auto sdelano = std::make_shared<std::atomic<bool>>(false);
        // A plain pointer is enough: the hook below is kept by the login object of the same core,
        // and that core is never freed once the run ends normally.
        Sloy* sloy = y->sloy.get();
        std::function<void()> avtozapusk = [sloy, nastr, sdelano] {
            // The layer is asked first, so that a login at which start at login is not possible
            // does not use up the single attempt.
            if (!sloy->mozhno_avtozapusk() || sdelano->exchange(true)) return;
            avtozapusk_posle_vhoda(*sloy, *nastr, log);
        };
        // The hook already set is kept and called first; setting the new one alone would lose it.
        std::function<void()> hook = vhod.posle_vhoda();
        vhod.posle_vhoda([hook, avtozapusk] {
            if (hook) hook();
            avtozapusk();
        });
        // The first login was tried before the hook was set, so its success has to be handled by
        // hand here. The shared flag keeps a later login from repeating it.
        if (!pervyy) avtozapusk();
    }

    y->istoriya->zadat_dlitelnost(
        [o = y->ochered.get()](const std::string& t) { return dlitelnost_teksta(*o, t); });
    zadat_nastroyki_otpravki(nastr);
    std::unique_ptr<OknoKlienta> okno;
    if (a.cmd == "app") okno = otkryt_okno(a, *nastr, *y, stol_platformy().otkryt_ssylku, log);

    {
        // Every recording given is on disk before the engine starts; they are written together.
        std::vector<std::string> wavs;
        wavs.reserve(a.wav.size());
        // All files are read before any is queued, so an exception while reading one leaves the
        // queue without a part of the list.
        for (const fs::path& f : a.wav) wavs.push_back(prochitat_fayl(f));
        const std::vector<Nomer> nomera = y->ochered->dobavit(wavs);
        // The numbers are matched to the files by position, so the queue must answer them in the
        // order given.
        for (size_t i = 0; i < nomera.size(); ++i)
            log("#" + std::to_string(nomera[i]) + " в очереди: " + utf8::iz_puti(a.wav[i].filename()));
    }
    const std::string potok = [&] {
        const std::string g = y->potoki->gw();
        return g.empty() ? std::string("—") : g;
    }();
    log("очередь на диске: " + spisok_nomerov(y->ochered->nomera()) + " · батч " + adresa(a)->batch() +
        " · поток " + potok + " · pid " + std::to_string(nomer_processa()));

    // Shared, because the detached threads may still be looking at it after this function has
    // returned.
    auto stop = std::make_shared<Stop>();
    // The watcher asks the feed at most as its last attempt in the client folder allows.
    auto sledit = std::make_shared<Sledit>(a.home, nastr->stroka("feed_url"), VERSION, get_json, log);
    auto fon = std::make_shared<Fon>(y, pervyy, stop, log, nullptr, [sledit] { return sledit->shag(); });
    int kod = 0;
    if (a.cmd == "app") {
        // Ctrl+C ends the tray's loop as its Exit does.
        auto trey = [&preryvanie](ParametryTreya p) {
            p.prervano = [&preryvanie] { return preryvanie.bylo(); };
            p.preryvanie = preryvanie.deskriptor();
            return sozdat_trey(std::move(p));
        };
        PokazatOkno pokazat;
        if (okno)
            pokazat = [o = okno.get()](const std::optional<std::string>& razdel) { o->pokazat(razdel); };
        app(
            a, *nastr, *y, [fon] { (*fon)(); }, log, trey, [&preryvanie] { preryvanie.zhdat(-1); }, sreda,
            nastoyashchie_chasy(), okno.get());
    } else {
        (*fon)();
        if (a.until_empty) {
            // The steady clock keeps the limit unaffected by changes of the system time.
            const auto do_ = std::chrono::steady_clock::now() + std::chrono::duration<double>(*a.until_empty);
            bool pusto = false;
            while (!preryvanie.bylo()) {
                // With a limit of 0.5 the waits are about 0.2, 0.2 and 0.1; the third sees no more
                // than 0.2 left and is the last. A limit of zero still asks the engine once, with
                // a zero wait.
                const double ostalos =
                    std::chrono::duration<double>(do_ - std::chrono::steady_clock::now()).count();
                // The engine's wait is cut into short slices so that Ctrl+C is heard.
                pusto = y->dvizhok->zhdat_pusto(std::max(0.0, std::min(ostalos, 0.2)));
                if (pusto || ostalos <= 0.2) break;
            }
            // An interrupted wait reports neither outcome and leaves the code at 0.
            if (!preryvanie.bylo()) {
                if (pusto) {
                    log("очередь пуста");
                } else {
                    log("очередь НЕ опустела за " + chislo_kratko(*a.until_empty) +
                        " с: " + spisok_nomerov(y->ochered->nomera()));
                    kod = 1;
                }
            }
        } else {
            // A wait that runs out without an interrupt simply begins again, so only Ctrl+C ends
            // this branch.
            while (!preryvanie.zhdat(3600)) {
            }
        }
    }
    // Raised before the engine is stopped, so the update watcher and the login keeper can leave
    // their waits meanwhile.
    stop->postavit();
    y->dvizhok->stop();
    // Sends still in flight are not waited for: the core stays alive until the process ends.
    static auto* ostatok = new std::vector<std::shared_ptr<Yadro>>();
    // The vector is allocated once and never deleted, so destructors at exit do not take the core
    // from threads still using it.
    ostatok->push_back(y);
    // Left to the end so that journal lines from the stopping above are waited for too.
    if (auto z = otkrytyy_zhurnal()) z->dozhdatsya(5);
    return kod;
}

}  // namespace talvo
