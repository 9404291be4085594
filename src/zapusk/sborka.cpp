#include "zapusk/sborka.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "yadro/config.h"
#include "zapusk/glavnyy.h"
#include "os/imya_potoka.h"
#include "os/signaly.h"
#include "os/terminal.h"
#include "yadro/nastroyki.h"
#include "yadro/ochered.h"
#include "yadro/oshibki.h"
#include "set/otpravka.h"
#include "set/potok.h"
#include "zapusk/prilozhenie.h"
#include "zapusk/protsess.h"
#include "set/servery.h"
#include "sloy/linux/sloy_linux.h"
#include "zvuk/szhatie.h"
#include "zvuk/wav.h"
#include "ui/trey.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"
#include "yadro/zhurnal.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

void zapisat(const Log& zhurnal, const std::string& s) {
    if (zhurnal) zhurnal(s);
}


}  // namespace

std::string spisok_nomerov(const std::vector<long long>& nomera) {
    std::string s = "[";
    for (size_t i = 0; i < nomera.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(nomera[i]);
    }
    return s + "]";
}

// ---- Insertion ----------------------------------------------------------------------------------

std::optional<Okno> okno_dlya_teksta(const Ochered& ochered, const OknaZapisey& okna, const std::string& tekst) {
    if (okna.empty()) return std::nullopt;
    for (Nomer seq : ochered.nomera()) {
        auto t = ochered.tekst(seq);
        if (!t) return std::nullopt;
        if (t->text != tekst) continue;
        auto it = okna.find(seq);
        if (it == okna.end()) return std::nullopt;
        return it->second;
    }
    return std::nullopt;
}

Vstavit funkciya_vstavki(ChastiVstavki c) {
    return [c = std::move(c)](const std::string& tekst) {
        Sloy& sloy = *c.sloy;
        const std::optional<Okno> okno = c.okno ? c.okno(tekst) : std::nullopt;
        std::optional<std::string> prichina;
        if (auto* n = umeet<VstavlyatNekuda>(sloy)) prichina = n->vstavlyat_nekuda();
        if (!prichina && !okno && c.chuzhoe_perednee && c.chuzhoe_perednee()) prichina = yazyki::t("vs_ne_okno");
        if (prichina) throw NeSeychas(*prichina);
        try {
            auto* v = umeet<VstavitV>(sloy);
            if (okno && v) v->vstavit_v(tekst, *okno);
            else sloy.vstavit(tekst);
        } catch (const std::exception& e) {
            const Oshibka* o = dynamic_cast<const Oshibka*>(&e);
            std::string slova = o ? o->cheloveku() : std::string();
            if (slova.empty()) slova = yazyki::t("vs_ne_udalas");
            c.sost->beda("vstavka", yazyki::t("pref_vstavka") + ": " + slova);
            if (dynamic_cast<const PosleVstavki*>(&e) != nullptr) {
                // The text did arrive (what failed came after it): it counts and is kept in the
                // history like any other; the engine will never insert it again.
                c.sost->vstavleno(tekst);
                try {
                    if (c.v_istoriyu) c.v_istoriyu(tekst);
                } catch (const std::exception&) {
                }
            }
            throw;
        }
        c.sost->beda("vstavka", std::nullopt);
        c.sost->vstavleno(tekst);
        try {
            if (c.v_istoriyu) c.v_istoriyu(tekst);
        } catch (const std::exception& e) {
            throw PosleVstavki("История не записалась (" + vid_i_tekst(e) + ")");
        }
    };
}

// ---- Assembly -----------------------------------------------------------------------------------

Yadro::~Yadro() {
    // The engine's threads use everything else: it stops and goes first.
    if (dvizhok) dvizhok->stop();
    dvizhok.reset();
}

Nesushchee Yadro::nesushchee() const {
    Nesushchee n;
    n.potoki = potoki.get();
    n.zapisi = zapisi;
    n.otpravka = otpravka.get();
    return n;
}

StroiteliSloya stroiteli_sloya() {
    StroiteliSloya s;
    s.dlya_linux = linux_sloy;
    return s;
}

SprositParol dialog_vhoda() {
    return [](const std::optional<std::string>& prichina) -> Para {
        if (auto p = okno_vhoda_tk(prichina.value_or(""))) return *p;
        return vopros_v_konsoli(prichina);
    };
}

SprositParol sprosit_parol_stola(const std::string& platform, const Sreda& sreda) {
    return sprosit_parol(platform, sreda, est_tk() ? dialog_vhoda() : SprositParol{});
}

std::shared_ptr<Yadro> sobrat(Argumenty& a, std::shared_ptr<Nastroyki> nastr, const Sreda& sreda,
                              SprositParol sprosit, const StroiteliSloya& stroiteli, Log zhurnal) {
    if (!zhurnal) zhurnal = log;
    auto y = std::make_shared<Yadro>();
    if (!sprosit) sprosit = sprosit_parol_stola(a.platform, sreda);
    y->vhod = std::make_unique<Vhod>(a.home, std::move(sprosit), a.platform, IMYA_USTROYSTVA, a.accounts_url);
    y->ochered = std::make_unique<Ochered>(a.home, zhurnal);
    y->ochered->ubrat_ostatki();  // the folder's lock is held: what is half-written belongs to no one
    y->sloy = sloy_iz_nastroek(*nastr, a.platform, a.fail, a.cmd == "app", a.home, stroiteli);

    Ochered* ochered = y->ochered.get();
    y->sost = std::make_shared<Sostoyanie>([ochered] { return static_cast<long long>(ochered->nomera().size()); });
    y->istoriya = std::make_unique<Istoriya>(a.home, 10, zhurnal);

    if (auto* z = umeet<ZhurnalSloya>(*y->sloy)) z->zadat_zhurnal(zhurnal);
    if (auto* u = umeet<UvedomitSloya>(*y->sloy)) {
        ObratnyyTekst svoe = u->uvedomit();
        std::weak_ptr<Sostoyanie> sost = y->sost;
        u->zadat_uvedomit([sost, svoe, zhurnal](const std::string& tekst) {
            if (auto s = sost.lock()) s->oshibka(tekst);
            zapisat(zhurnal, tekst);
            if (svoe) svoe(tekst);
        });
    }

    vklyuchit_zhurnal(a.home, *nastr, y->vhod->device_id(), a.accounts_url, a.platform);

    std::shared_ptr<Adresa> adr = adresa(a);
    Vhod* vhod = y->vhod.get();
    y->potoki = std::make_unique<Potoki>(
        [adr]() -> std::optional<std::string> {
            std::string g = adr->gateway_ws();
            if (g.empty()) return std::nullopt;
            return g;
        },
        [vhod] { return vhod->token(); },
        [vhod] {
            const Json s = vhod->s();
            auto it = s.find("tier");
            return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
        },
        [nastr]() -> std::shared_ptr<const Nastroyki> { return nastr; }, zhurnal);
    y->zapisi = std::make_shared<Zapisi>(RATE, zhurnal);
    if (auto* k = umeet<PriKuske>(*y->sloy)) {
        Potoki* potoki = y->potoki.get();
        std::shared_ptr<Zapisi> zapisi = y->zapisi;
        k->zadat_pri_kuske([potoki, zapisi](const std::string& pcm) {
            potoki->kusok(pcm);
            zapisi->kusok(pcm);
        });
    }

    y->otpravka = std::make_unique<Otpravka>(*vhod, [adr] { return adr->batch(); }, Zagruzka{}, zhurnal, nullptr,
                                             std::make_shared<Soedinenie>(proksi_sistemy, zhurnal));
    y->otpravka->zadat_zapisi(y->zapisi);
    Otpravka* otpravka = y->otpravka.get();
    Batch batch;
    batch.otpravit = [otpravka](long long seq, const std::string& wav) { return (*otpravka)(seq, wav); };
    batch.sbrosit_limit = [] { zadat_posledniy_limit(std::nullopt); };
    batch.nedostupen = nedostupen;
    y->s_potokom = std::make_unique<SPotokom>(*y->potoki, std::move(batch), zhurnal);

    ChastiVstavki cv;
    cv.sloy = y->sloy.get();
    cv.sost = y->sost.get();
    cv.v_istoriyu = [ist = y->istoriya.get()](const std::string& t) { ist->dobavit(t); };
    Yadro* yp = y.get();
    cv.okno = [yp](const std::string& tekst) -> std::optional<Okno> {
        std::lock_guard<std::mutex> z(yp->okna_zamok);
        if (!yp->okna) return std::nullopt;
        return okno_dlya_teksta(*yp->ochered, *yp->okna, tekst);
    };
    SPotokom* s_potokom = y->s_potokom.get();
    y->dvizhok = std::make_unique<Dvizhok>(
        *ochered, y->sost->obernut([s_potokom](Nomer seq, const std::string& wav) { return (*s_potokom)(seq, wav); }),
        funkciya_vstavki(std::move(cv)), a.parallel, OTSTUPY, TIK, nastoyashchie_chasy(), zhurnal);

    vhod->posle_vhoda([ochered, zhurnal] {
        const std::vector<Nomer> zhdali = ochered->razbudit_vhod();
        if (!zhdali.empty())
            zapisat(zhurnal, "вход получен — ждавшие его записи " + spisok_nomerov(zhdali) + " уходят сейчас");
    });
    return y;
}

// ---- Start at login -----------------------------------------------------------------------------

void avtozapusk_posle_vhoda(Sloy& sloy, const Nastroyki& nastr, const Log& zhurnal) {
    auto* az = umeet<Avtozapusk>(sloy);
    if (!az) return;
    try {
        // The loaded settings hold a boolean here (or nothing: on).
        const bool vkl = az->avtozapusk(nastr.flag("avtozapusk", true));
        zapisat(zhurnal, vkl ? "автозапуск: включён" : "автозапуск: выключен");
    } catch (const std::exception& e) {
        zapisat(zhurnal, "автозапуск: " + vid_i_tekst(e));
    }
}

// ---- Background starter -------------------------------------------------------------------------

bool nuzhen_storozh(const std::exception_ptr& pervyy_vhod, const Vhod& vhod) {
    if (vhod.prichina()) return true;
    if (!pervyy_vhod) return false;
    try {
        std::rethrow_exception(pervyy_vhod);
    } catch (const SvyaziNet&) {
        return true;
    } catch (...) {
        return false;
    }
}

Fon::Fon(std::shared_ptr<Yadro> yadro, std::exception_ptr pervyy_vhod, std::shared_ptr<Stop> stop, Log zhurnal,
         std::function<void(std::function<void()>)> v_potoke)
    : yadro_(std::move(yadro)), pervyy_vhod_(std::move(pervyy_vhod)), stop_(std::move(stop)),
      zhurnal_(std::move(zhurnal)), v_potoke_(std::move(v_potoke)) {
    if (!v_potoke_) v_potoke_ = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
}

void Fon::operator()() {
    if (zapushchen_.exchange(true)) return;
    yadro_->dvizhok->start();
    if (!nuzhen_storozh(pervyy_vhod_, *yadro_->vhod)) return;
    // The keeper holds the core: a daemon thread never outlives what it uses.
    v_potoke_([y = yadro_, stop = stop_, zhurnal = zhurnal_] {
        nazvat_potok("vhod");
        std::weak_ptr<Sostoyanie> sost = y->sost;
        derzhat_vhod(*y->vhod, [sost](const std::optional<std::string>& t) {
            if (auto s = sost.lock()) s->beda("vhod", t);
        }, *stop, zhurnal);
    });
}

// ---- Self-test ----------------------------------------------------------------------------------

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
        soobshchit("self-test: в " + a.home.string() + " нет сохранённого входа — сначала `vhod`");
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
    Otpravka otpravka(vhod, [adr] { return adr->batch(); }, Zagruzka{}, soobshchit);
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
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - nachalo).count();
    soobshchit("self-test: " + std::to_string(wav.size()) + " Б → " + std::to_string(utf8::razobrat(tekst).size()) +
               " симв. за " + std::to_string(ms) + " мс · device " + vhod.device_id() + " · дверь " +
               std::to_string(vhod.door_calls() - dver_do) + " · продлений " + std::to_string(vhod.refresh_calls()));
    if (tekst.empty()) {
        soobshchit("self-test: сервер вернул пустой текст");
        return 1;
    }
    std::cout << tekst << "\n" << std::flush;
    return 0;
}

// ---- run and app --------------------------------------------------------------------------------

int komanda_run(Argumenty& a, std::shared_ptr<Nastroyki> nastr, const Sreda& sreda) {
    Zamok zamok(a.home);
    if (!zamok.vzyat()) {
        const std::string kto = "Talvo уже запущен (pid " + zamok.vladelec() + ", папка " + a.home.string() + ")";
        log(kto + ": второй экземпляр клавишу не слушает и очередь не трогает. Закройте первый — трей → «Выход».");
        if (a.cmd == "app")
            skazat_na_ekrane(yazyki::t("uzhe_zapushchen", {{"pid", zamok.vladelec()}, {"papka", a.home.string()}}));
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
        Sloy* sloy = y->sloy.get();
        std::function<void()> avtozapusk = [sloy, nastr, sdelano] {
            if (!umeet<Avtozapusk>(*sloy) || sdelano->exchange(true)) return;
            avtozapusk_posle_vhoda(*sloy, *nastr, log);
        };
        std::function<void()> hook = vhod.posle_vhoda();
        vhod.posle_vhoda([hook, avtozapusk] {
            if (hook) hook();
            avtozapusk();
        });
        if (!pervyy) avtozapusk();
    }

    y->istoriya->zadat_dlitelnost([o = y->ochered.get()](const std::string& t) { return dlitelnost_teksta(*o, t); });
    zadat_nastroyki_otpravki(nastr);

    for (const fs::path& f : a.wav) {
        const Nomer seq = y->ochered->dobavit(prochitat_fayl(f));
        log("#" + std::to_string(seq) + " в очереди: " + f.filename().string());
    }
    const std::string potok = [&] {
        const std::string g = y->potoki->gw();
        return g.empty() ? std::string("—") : g;
    }();
    log("очередь на диске: " + spisok_nomerov(y->ochered->nomera()) + " · батч " + adresa(a)->batch() + " · поток " +
        potok + " · pid " + std::to_string(::getpid()));

    auto stop = std::make_shared<Stop>();
    auto fon = std::make_shared<Fon>(y, pervyy, stop, log);
    int kod = 0;
    if (a.cmd == "app") {
        app(a, *nastr, vhod, *y->ochered, *y->sloy, y->nesushchee(), *y->sost, *y->istoriya, [fon] { (*fon)(); }, log,
            {}, [&preryvanie] { preryvanie.zhdat(-1); }, sreda);
    } else {
        (*fon)();
        if (a.until_empty) {
            const auto do_ = std::chrono::steady_clock::now() + std::chrono::duration<double>(*a.until_empty);
            bool pusto = false;
            while (!preryvanie.bylo()) {
                const double ostalos =
                    std::chrono::duration<double>(do_ - std::chrono::steady_clock::now()).count();
                // The engine's wait is cut into short slices so that Ctrl+C is heard.
                pusto = y->dvizhok->zhdat_pusto(std::max(0.0, std::min(ostalos, 0.2)));
                if (pusto || ostalos <= 0.2) break;
            }
            if (!preryvanie.bylo()) {
                if (pusto) {
                    log("очередь пуста");
                } else {
                    log("очередь НЕ опустела за " + chislo_kratko(*a.until_empty) + " с: " +
                        spisok_nomerov(y->ochered->nomera()));
                    kod = 1;
                }
            }
        } else {
            while (!preryvanie.zhdat(3600)) {
            }
        }
    }
    stop->postavit();
    y->dvizhok->stop();
    // Sends still in flight are not waited for: the core stays alive until the process ends.
    static auto* ostatok = new std::vector<std::shared_ptr<Yadro>>();
    ostatok->push_back(y);
    if (auto z = otkrytyy_zhurnal()) z->dozhdatsya(5);
    return kod;
}

}  // namespace talvo
