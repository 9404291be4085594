#include "zapusk/prilozhenie.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "okno/pokaz.h"
#include "okno/server.h"
#include "okno/server_api.h"
#include "okno/slushatel.h"
#include "os/imya_potoka.h"
#include "os/okna.h"
#include "os/protsess.h"
#include "os/reestr.h"
#include "os/signaly.h"
#include "os/sistema.h"
#include "os/zapusk.h"
#include "set/otpravka.h"
#include "set/potok.h"
#include "set/servery.h"
#include "sloy/sloy.h"
#include "sloy/sloy_klavishi.h"
#include "ui/popap.h"
#include "ui/trey.h"
#include "ui/trey_menyu.h"
#include "vhod/vhod.h"
#include "yadro/nastroyki.h"
#include "yadro/obshchee.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"
#include "zapusk/protsess.h"
#include "zvuk/portaudio.h"
#include "zvuk/szhatie.h"
#include "zvuk/wav.h"

namespace talvo {

std::string pro_mikrofon(const std::exception& e) {
    std::string tekst = e.what();
    if (tekst.empty()) tekst = vid_oshibki(e);
    const std::string pref = yazyki::t("pref_mikrofon");
    const std::string a = utf8::bez_registra(tekst);
    const std::string b = utf8::bez_registra(pref);
    if (!b.empty() && a.compare(0, b.size(), b) == 0) return tekst;
    return pref + ": " + tekst;
}

namespace {

// The text with its first character in lower case.
std::string s_malenkoy(const std::string& s) {
    std::vector<char32_t> kody = utf8::razobrat(s);
    if (kody.empty()) return s;
    std::string pervaya = utf8::bez_registra(utf8::sobrat({kody[0]}));
    return pervaya + utf8::sobrat(std::vector<char32_t>(kody.begin() + 1, kody.end()));
}

void zapisat(const Log& zhurnal, const std::string& s) {
    if (zhurnal) zhurnal(s);
}

}  // namespace

std::optional<double> dlitelnost_teksta(const Ochered& ochered, const std::string& tekst) {
    for (Nomer seq : ochered.nomera()) {
        auto t = ochered.tekst(seq);
        if (!t) return std::nullopt;
        if (t->text != tekst) continue;
        try {
            Wav w = prochitat_wav(ochered.wav(seq));
            if (w.rate <= 0) return std::nullopt;
            return static_cast<double>(w.otschetov()) / w.rate;
        } catch (const std::exception&) {
            return std::nullopt;  // gone or damaged: no duration
        }
    }
    return std::nullopt;
}

// ---- Alarm --------------------------------------------------------------------------------------

BudilnikPotok::BudilnikPotok() : potok_([this] { petlya(); }) {}

BudilnikPotok::~BudilnikPotok() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        stop_ = true;
    }
    izmeneno_.notify_all();
    if (potok_.joinable()) {
        if (potok_.get_id() == std::this_thread::get_id())
            potok_.detach();
        else
            potok_.join();
    }
}

void BudilnikPotok::postavit(double sekundy, std::function<void()> f) {
    {
        std::lock_guard<std::mutex> z(zamok_);
        kogda_ = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(sekundy));
        f_ = std::move(f);
    }
    izmeneno_.notify_all();
}

void BudilnikPotok::snyat() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        kogda_.reset();
        f_ = nullptr;
    }
    izmeneno_.notify_all();
}

void BudilnikPotok::petlya() {
    nazvat_potok("predel");
    std::unique_lock<std::mutex> z(zamok_);
    while (!stop_) {
        if (!kogda_) {
            izmeneno_.wait(z);
            continue;
        }
        izmeneno_.wait_until(z, *kogda_);
        if (stop_ || !kogda_ || std::chrono::steady_clock::now() < *kogda_) continue;
        auto f = std::move(f_);
        f_ = nullptr;
        kogda_.reset();
        z.unlock();
        if (f) f();
        z.lock();
    }
}

// ---- Parts of a recording -----------------------------------------------------------------------

ChastiZapisi chasti_zapisi(const Nesushchee& n) {
    ChastiZapisi c;
    if (Potoki* p = n.potoki) {
        c.nachat_potok = [p] { p->nachat(); };
        c.otmena_potok = [p] { p->otmena(); };
        c.privyazat_potok = [p](const std::function<Nomer()>& f) { return p->privyazat(f); };
    }
    if (std::shared_ptr<Zapisi> z = n.zapisi) {
        c.nachat_szhatie = [z] { z->nachat(); };
        c.otmena_szhatie = [z] { z->otmena(); };
        c.privyazat_szhatie = [z](const std::function<Nomer()>& f) { return z->privyazat(f); };
    }
    if (Otpravka* o = n.otpravka) c.progret = [o] { o->progret(); };
    return c;
}

// ---- Key handlers -------------------------------------------------------------------------------

Zapisyvatel::Zapisyvatel(Sloy& sloy, Ochered& ochered, Sostoyanie& sost, ChastiZapisi chasti,
                         Budilnik& budilnik, Log zhurnal, std::function<bool()> bez_vhoda, double predel_s,
                         PokazatOkno pokazat_okno)
    : sloy_(sloy),
      ochered_(ochered),
      sost_(sost),
      chasti_(std::move(chasti)),
      budilnik_(budilnik),
      zhurnal_(std::move(zhurnal)),
      bez_vhoda_(std::move(bez_vhoda)),
      predel_s_(predel_s),
      pokazat_okno_(std::move(pokazat_okno)) {}

namespace {

// The recording popup and its driver, kept alive by the key handlers that call them.
struct PopapZapisi {
    popap::Popap popap;
    popap::Vedushchiy vedushchiy;
    PopapZapisi(std::unique_ptr<popap::OknoPopapa> okno, Sloy& sloy, Ochered& ochered, Sostoyanie& sost,
                const Chasy& chasy, const Log& zhurnal)
        : popap(std::move(okno), zhurnal),
          vedushchiy(
              popap, sost,
              [&ochered] {
                  const std::vector<Nomer> v = ochered.nomera();
                  return std::set<Nomer>(v.begin(), v.end());
              },
              chasy, popap::GASNET_S,
              [&sloy] {
                  auto u = sloy.uroven_zapisi();
                  if (!u) return std::make_pair(std::optional<std::vector<double>>(), true);
                  return std::make_pair(std::optional<std::vector<double>>(std::move(u->first)), u->second);
              },
              [&sloy] {
                  const std::string imya = sloy.imya_klavishi().value_or(sloy.hotkey().value_or(""));
                  return popap::podskazka_zapisi(imya, sloy.rezhim().value_or(PEREKLYUCHATEL));
              }) {}
};

}  // namespace

// The layer that inserts into a given window (Windows) shows the recording popup; where the popup has
// no window, nothing drives it (its driver would poll for nothing to show).
void podklyuchit_popap(ChastiZapisi& chasti, Sloy& sloy, Ochered& ochered, Sostoyanie& sost,
                       const Chasy& chasy, const Log& zhurnal) {
    std::unique_ptr<popap::OknoPopapa> okno = popap::okno_popapa(zhurnal);
    if (!okno) return;
    auto p = std::make_shared<PopapZapisi>(std::move(okno), sloy, ochered, sost, chasy, zhurnal);
    chasti.pri_nazhatii = [p] { p->vedushchiy.nazhatie(); };
    chasti.pri_zapisi = [p] { p->vedushchiy.pishet(); };
    chasti.zapisano = [p](Nomer seq) { p->vedushchiy.zapisano(seq); };
    chasti.bez_vhoda = [p] { p->vedushchiy.bez_vhoda(utf8::s_bolshoy(yazyki::t("vb_nuzhen"))); };
    p->vedushchiy.zapustit();
}

void Zapisyvatel::nazhata() {
    if (chasti_.pri_nazhatii) chasti_.pri_nazhatii();
    if (bez_vhoda_ && bez_vhoda_()) {
        zapisat(zhurnal_, "без входа: запись не начата — «Сначала войдите», окно Talvo → вход");
        if (chasti_.bez_vhoda) chasti_.bez_vhoda();
        if (pokazat_okno_)
            pokazat_okno_("vhod");
        else
            zapisat(zhurnal_,
                    "без входа: окна Talvo нет (сервер окна не встал) — войти негде, перезапустите Talvo");
        return;
    }
    if (chasti_.nachat_potok) chasti_.nachat_potok();
    if (chasti_.nachat_szhatie) chasti_.nachat_szhatie();
    if (chasti_.progret) chasti_.progret();
    try {
        sloy_.zapis_start();
    } catch (const std::exception& e) {
        if (chasti_.otmena_potok) chasti_.otmena_potok();
        if (chasti_.otmena_szhatie) chasti_.otmena_szhatie();
        const std::string slova = pro_mikrofon(e);
        sost_.beda("mikrofon", slova);
        zapisat(zhurnal_, slova);
        return;
    }
    sost_.beda("mikrofon", std::nullopt);
    if (chasti_.pri_zapisi) chasti_.pri_zapisi();
    std::optional<Okno> okno = sloy_.okno_v_fokuse();
    std::lock_guard<std::recursive_mutex> z(zamok_);
    okno_ = okno;
    sost_.zapis(true);
    const long long n = ++schetchik_;
    budilnik_.postavit(predel_s_, [this, n] { predel(n); });
}

void Zapisyvatel::otpushchena() {
    std::lock_guard<std::recursive_mutex> z(zamok_);
    if (!sost_.zapis()) return;
    budilnik_.snyat();
    bool v_ocheredi = false;
    try {
        const std::string wav = sloy_.zapis_stop();
        // The compression store's binding appends to the queue; the live streams bind that number.
        std::function<Nomer()> dobavit = [&] { return ochered_.dobavit(wav); };
        std::function<Nomer()> szhatie = [&] {
            return chasti_.privyazat_szhatie ? chasti_.privyazat_szhatie(dobavit) : dobavit();
        };
        const Nomer seq = chasti_.privyazat_potok ? chasti_.privyazat_potok(szhatie) : szhatie();
        v_ocheredi = true;
        if (chasti_.zapisano) chasti_.zapisano(seq);
        if (okno_ && chasti_.zapomnit_okno) chasti_.zapomnit_okno(seq, *okno_);
        zapisat(zhurnal_, "#" + std::to_string(seq) + " записано");
    } catch (const ZapisKorotkaya& e) {
        zapisat(zhurnal_, e.what());
    } catch (const MikrofonMolchit& e) {
        sost_.beda("mikrofon", std::string(e.what()));
        zapisat(zhurnal_, e.what());
    } catch (const std::exception& e) {
        sost_.beda("mikrofon", pro_mikrofon(e));
        zapisat(zhurnal_, "запись не сохранена: " + vid_i_tekst(e));
    }
    if (auto slova = sloy_.vzyat_posledniy_obryv(); slova && !slova->empty()) {
        sost_.beda("mikrofon", *slova);
        zapisat(zhurnal_, *slova);
    }
    if (!v_ocheredi) {
        if (chasti_.otmena_potok) chasti_.otmena_potok();
        if (chasti_.otmena_szhatie) chasti_.otmena_szhatie();
    }
    sost_.zapis(false);
}

void Zapisyvatel::otmena() {
    {
        std::lock_guard<std::recursive_mutex> z(zamok_);
        if (!sost_.zapis()) return;
        budilnik_.snyat();
        sost_.zapis(false);
        sloy_.zapis_otmena();
        if (chasti_.otmena_potok) chasti_.otmena_potok();
        if (chasti_.otmena_szhatie) chasti_.otmena_szhatie();
    }
    zapisat(zhurnal_, "запись отменена (Esc) — ничего не ушло");
}

void Zapisyvatel::predel(long long schetchik) {
    std::lock_guard<std::recursive_mutex> z(zamok_);
    if (schetchik != schetchik_ || !sost_.zapis()) return;
    const std::string minut = chislo_kratko(predel_s_ / 60.0);
    sost_.beda("mikrofon", yazyki::t("predel_zapisi", {{"min", minut}}));
    zapisat(zhurnal_, "запись остановлена: дольше " + minut + " мин — записанное ушло");
    KlavishaLogika* logika = sloy_.logika();
    if (logika && logika->derzhu())
        logika->sobytie("up");
    else
        otpushchena();
}

// ---- The window ----------------------------------------------------------------------------------

void OknoCheloveka::zapomnit(Okno okno) {
    std::lock_guard<std::mutex> z(zamok_);
    okno_ = okno;
}

std::optional<Okno> OknoCheloveka::okno() const {
    std::lock_guard<std::mutex> z(zamok_);
    return okno_;
}

OknoKlienta::OknoKlienta(std::unique_ptr<okno::Okno> server, std::unique_ptr<okno::Api> api,
                         std::shared_ptr<OknoCheloveka> chelovek)
    : server_(std::move(server)), api_(std::move(api)), chelovek_(std::move(chelovek)) {}

OknoKlienta::~OknoKlienta() {
    if (server_) server_->zakryt();
    api_.reset();
}

void OknoKlienta::pokazat(const std::optional<std::string>& razdel) const {
    server_->pokazat(razdel);
}

namespace {

// The Windows ways of showing the page: our window raised, the window process, the embedded web view's
// process, Edge as an app window, the default browser.
okno::Pokazat pokaz_windows(std::function<bool(const std::string&)> brauzer,
                            const std::filesystem::path& dom) {
    auto process_okna = std::make_shared<std::atomic<long long>>(0);
    okno::SposobyPokaza s;
    s.windows = true;
    s.podnyat_nashe = [ya = nomer_processa()] {
        for (const os::OknoStola& o : os::okna_stola())
            if (okno::nashe_okno(o, ya)) {
                os::vyvesti_vpered(o.ruchka);
                return true;
            }
        return false;
    };
    s.process_okna_zhiv = [process_okna] {
        const long long pid = process_okna->load();
        return pid > 0 && obraz_processa(pid).has_value();
    };
    s.webview2_versiya = [] {
        return okno::webview2_versiya([](bool mashina, const std::string& klyuch, const std::string& imya) {
            return mashina ? os::prochitat_iz_reestra_mashiny(klyuch, imya)
                           : os::prochitat_iz_reestra(klyuch, imya);
        });
    };
    s.edge_put = [] {
        return okno::edge_put(os::peremennaya, [](const std::filesystem::path& p) {
            std::error_code e;
            return std::filesystem::is_regular_file(p, e);
        });
    };
    s.zapustit = [](const std::vector<std::string>& komanda) -> long long {
        const std::optional<int> pid = zapustit_bez_konsoli(komanda, okruzhenie_processa(), "okno-process");
        if (!pid) throw OshibkaOS("не запустился " + komanda.front());
        return *pid;
    };
    s.zapomnit = [process_okna](long long pid) { process_okna->store(pid); };
    s.programma = put_programmy();
    s.otkryt = std::move(brauzer);
    s.dom = dom;
    return
        [s = std::move(s)](const std::string& adres, bool zhiva) { return okno::pokazat(s, adres, zhiva); };
}

}  // namespace

std::unique_ptr<OknoKlienta> otkryt_okno(Argumenty& args, Nastroyki& nastr, Yadro& yadro,
                                         std::function<bool(const std::string&)> brauzer, Log zhurnal,
                                         const Chasy& chasy) {
    Vhod& vhod = *yadro.vhod;
    std::function<bool()> voshel = [&vhod, &chasy] { return est_vhod(vhod.s(), chasy.seychas()); };
    // The window in front when the browser is brought up for the page is the person's; a live page is
    // in front itself, so a show request then changes nothing.
    Sloy& sloy = *yadro.sloy;
    auto chelovek = std::make_shared<OknoCheloveka>();
    const bool windows = args.platform == "windows";
    okno::Pokazat pokaz = [pokaz = windows ? pokaz_windows(brauzer, args.home)
                                           : okno::pokaz_linux(brauzer, args.home),
                           chelovek, &sloy](const std::string& adres, bool zhiva) {
        if (!zhiva)
            if (const std::optional<Okno> v_fokuse = sloy.okno_v_fokuse()) chelovek->zapomnit(*v_fokuse);
        return pokaz(adres, zhiva);
    };
    std::unique_ptr<okno::Okno> server;
    try {
        server = std::make_unique<okno::Okno>(args.home, zhurnal, voshel, std::move(pokaz), chasy);
    } catch (const std::exception& e) {
        zapisat(zhurnal, "окно: сервер не встал (" + vid_i_tekst(e) + ")");
        return nullptr;
    }
    // One audio library for the level test and the microphone list, loaded at their first request.
    const okno::ZagruzitMikrofony portaudio = okno::zagruzhat_odin_raz(zagruzit_portaudio);
    okno::Klient k{.dom = args.home,
                   .nastr = nastr,
                   .vhod = vhod,
                   .sloy = sloy,
                   .sost = *yadro.sost,
                   .istoriya = *yadro.istoriya,
                   .platforma = args.platform,
                   .zhurnal = zhurnal,
                   .gateway = [adr = adresa(args)] { return adr->gateway(); },
                   .get = {},
                   .brauzer = brauzer,
                   .ustanovlen = false,
                   .slushatel = std::make_shared<okno::Slushatel>(portaudio, &sloy, zhurnal, chasy),
                   .mikrofony = std::make_shared<okno::SpisokMikrofonov>(portaudio, zhurnal),
                   .poyas = nullptr,
                   .prezhnee = [chelovek] { return chelovek->okno(); },
                   .svernut =
                       [ya = nomer_processa()] {
                           for (const os::OknoStola& o : os::okna_stola())
                               if (okno::nashe_okno(o, ya)) os::svernut_okno(o.ruchka);
                       }};
    auto api = std::make_unique<okno::Api>(*server, std::move(k), chasy);
    auto o = std::make_unique<OknoKlienta>(std::move(server), std::move(api), chelovek);
    // On Windows the person's window last in front is followed all along, for the window's insert-again.
    if (windows)
        o->sled = std::make_unique<okno::SledPrezhnego>(
            os::okno_vperedi, nomer_processa(),
            [chelovek](std::uintptr_t ruchka) { chelovek->zapomnit(ruchka); });
    if (!voshel()) o->pokazat("vhod");
    return o;
}

// ---- Start and stop -----------------------------------------------------------------------------

void otdat_bufer(VstavkaSloya& sloy) {
    try {
        sloy.bufer_pri_vyhode();
    } catch (const std::exception& e) {
        std::cerr << "буфер при выходе: " << vid_i_tekst(e) << "\n" << std::flush;
    }
}

yazyki::ChitatelUstanovki chitatel_ustanovki() {
    return [] { return os::vzyat_iz_reestra(yazyki::KLYUCH_USTANOVKI, yazyki::IMYA_USTANOVKI); };
}

void yazyk_pri_starte(Nastroyki& nastr, const Log& zhurnal, const Sreda& sreda, const std::string& komanda,
                      const std::filesystem::path& home, bool windows,
                      const yazyki::ChitatelUstanovki& ustanovki) {
    if (windows && komanda == "app") {
        const auto kod =
            yazyki::iz_ustanovki(nastr.poluchit("yazyk"), yazyki::yazyk_ustanovki(ustanovki), sreda, windows);
        if (kod) {
            sohranit(home, Json{{"yazyk", *kod}}, zhurnal);
            nastr.postavit("yazyk", *kod);
            zapisat(zhurnal, "язык: из установщика — " + *kod);
        }
    }
    const std::string kod = yazyki::ustanovit(nastr.poluchit("yazyk"), sreda);
    const std::string nastroyka = nastr.stroka("yazyk");
    zapisat(zhurnal, "язык: " + kod + " (настройка " +
                         (nastroyka.empty() ? std::string("как в системе") : nastroyka) + ", система " +
                         yazyki::sistemnyy(sreda) + ")");
}

namespace {

// The recorder and its alarm, kept alive by the callbacks the layer holds. The alarm is destroyed
// first, so a limit in progress finishes before the recorder goes.
struct Rabota {
    std::optional<Zapisyvatel> z;
    BudilnikPotok budilnik;
};

}  // namespace

void app(const Argumenty& args, Nastroyki& nastr, Yadro& yadro, std::function<void()> fon, Log zhurnal,
         SozdatTrey trey, std::function<void()> zhdat, const Sreda& sreda, const Chasy& chasy,
         OknoKlienta* okno) {
    PokazatOkno pokazat_okno;
    if (okno) pokazat_okno = [okno](const std::optional<std::string>& razdel) { okno->pokazat(razdel); };
    Vhod& vhod = *yadro.vhod;
    Ochered& ochered = *yadro.ochered;
    Sloy& sloy = *yadro.sloy;
    Sostoyanie& sost = *yadro.sost;
    Istoriya& istoriya = *yadro.istoriya;
    istoriya.zadat_dlitelnost([&ochered](const std::string& t) { return dlitelnost_teksta(ochered, t); });

    auto zadano = [&](const char* imya) {
        auto v = sreda(imya);
        return v && !v->empty();
    };
    std::function<bool()> bez_vhoda;
    if (args.platform == "windows" && !(zadano("TALVO_DESKTOP_EMAIL") && zadano("TALVO_DESKTOP_PASSWORD")))
        bez_vhoda = [&vhod, &chasy] { return !est_vhod(vhod.s(), chasy.seychas()); };

    auto rabota = std::make_shared<Rabota>();
    ChastiZapisi chasti = chasti_zapisi(yadro.nesushchee());
    if (sloy.mozhno_vstavit_v()) {
        {
            std::lock_guard<std::mutex> z(yadro.okna_zamok);
            if (!yadro.okna) yadro.okna = std::make_shared<OknaZapisey>();
        }
        chasti.zapomnit_okno = [&yadro, &ochered, okno_klienta = okno](Nomer seq, Okno kuda) {
            if (okno_klienta) okno_klienta->zapomnit_okno(kuda);
            const std::vector<Nomer> v_ocheredi = ochered.nomera();
            std::lock_guard<std::mutex> z(yadro.okna_zamok);
            // Only the recordings still waiting for their insertion keep a window.
            for (auto it = yadro.okna->begin(); it != yadro.okna->end();) {
                if (std::find(v_ocheredi.begin(), v_ocheredi.end(), it->first) == v_ocheredi.end())
                    it = yadro.okna->erase(it);
                else
                    ++it;
            }
            (*yadro.okna)[seq] = kuda;
        };
    }
    if (sloy.mozhno_vstavit_v()) podklyuchit_popap(chasti, sloy, ochered, sost, chasy, zhurnal);
    rabota->z.emplace(sloy, ochered, sost, std::move(chasti), rabota->budilnik, zhurnal, std::move(bez_vhoda),
                      PREDEL_ZAPISI_S, pokazat_okno);

    sloy.zadat_pri_zvuke([&sost] { sost.beda("mikrofon", std::nullopt); });
    sloy.zadat_otmena([rabota] { rabota->z->otmena(); });

    const std::string hotkey = sloy.hotkey().value_or(nastr.stroka("hotkey"));
    const std::string imya = sloy.imya_klavishi().value_or(hotkey);
    if (sloy.rezhim() == PEREKLYUCHATEL)
        zapisat(zhurnal, "клавиша " + imya +
                             ": переключатель, Esc — отмена; держите вместо нажатий — \"rezhim_klavishi\": "
                             "\"derzhat\" в nastroyki.json");

    try {
        sloy.klavisha([rabota] { rabota->z->nazhata(); }, [rabota] { rabota->z->otpushchena(); });
    } catch (const std::exception& e) {
        sost.beda("klavisha", yazyki::t("pref_klavisha") + ": " + e.what());
        zapisat(zhurnal, std::string("клавиша: ") + e.what());
    }

    const std::string podskazka = yazyki::po_russki([&sloy] {
                                      return sloy.podskazka();
                                  }).value_or("Держите " + zaglavnymi_ascii(hotkey) + " и говорите");
    zapisat(zhurnal, s_malenkoy(podskazka) + "; выход — меню трея или Ctrl+C");

    // On Windows the updater is made here: the window's update button and the tray's item both reach
    // it through the state, and an installation that is ready ends the client as Ctrl+C does.
    if (args.platform == "windows") {
        sost.obnovlenie(obnovlenie_prilozheniya(args.home, yadro.sost, zhurnal));
        sost.obnovit_seychas([w = std::weak_ptr<Sostoyanie>(yadro.sost)] {
            const std::shared_ptr<Sostoyanie> s = w.lock();
            return s && obnovit_seychas(*s, poprosit_vyyti,
                                        [](const std::string& url) { return obnovlenie::otkryt(url); });
        });
    }

    std::unique_ptr<TreySistemy> t;
    try {
        if (!trey) throw NeRealizovano("трей в этой сборке не собран");
        ParametryTreya p;
        p.sost = &sost;
        p.istoriya = &istoriya;
        p.vstavit = [&sloy](const std::string& tekst) { sloy.vstavit(tekst); };
        p.hotkey = hotkey;
        p.pri_vyhode = [] {};
        if (sloy.podskazka()) p.podskazka = [&sloy] { return sloy.podskazka().value_or(""); };
        p.bufer_pri_vyhode = [&sloy] { otdat_bufer(sloy); };
        p.pokazat_okno = pokazat_okno;
        p.zhurnal = zhurnal;
        t = trey(std::move(p));
    } catch (const std::exception& e) {
        zapisat(zhurnal, "трея нет (" + vid_i_tekst(e) + "), работаю в консоли");
    }
    if (t) {
        zapisat(zhurnal, "трей: " + t->gde());
        const bool upakovan = !sreda("TALVO_PAKET").value_or("").empty();
        t->run([fon, upakovan] {
            // A console of the client's own (a start by double click) leaves only the icon; the
            // person's own command prompt keeps its console. Where no console list exists, nothing hides.
            if (spryatat_konsol(zagruzchik_pid(upakovan, put_programmy(), roditel_pid(), obraz_processa)))
                otdat_perednee(nomer_processa());
            if (fon) fon();
        });
        return;
    }
    if (fon) fon();
    if (zhdat) zhdat();
    otdat_bufer(sloy);
}

bool otdat_perednee(long long ya, const std::function<std::optional<os::OknoStola>()>& vperedi,
                    const std::function<std::vector<os::OknoStola>()>& vse,
                    const std::function<bool(std::uintptr_t)>& vpered) {
    auto cheloveka = [ya](const os::OknoStola& o) {
        return o.ruchka != 0 && o.vidno && o.pid != ya &&
               std::find(okno::OBOLOCHKA.begin(), okno::OBOLOCHKA.end(), o.klass) == okno::OBOLOCHKA.end();
    };
    if (const auto o = vperedi(); o && cheloveka(*o)) return false;
    for (const os::OknoStola& o : vse())
        if (cheloveka(o) && !o.zaglavie.empty()) return vpered(o.ruchka);
    return false;
}

std::optional<std::string> zanyat_dlya_obnovleniya(bool zapis, long long v_ocheredi) {
    if (zapis) return yazyki::t("obn_zanyat_zapis");
    if (v_ocheredi > 0) return yazyki::t("obn_zanyat_ochered", {{"n", std::to_string(v_ocheredi)}});
    return std::nullopt;
}

std::shared_ptr<Obnovlenie> obnovlenie_prilozheniya(const std::filesystem::path& home,
                                                    std::weak_ptr<Sostoyanie> sost, Log zhurnal,
                                                    ChastiObnovleniya chasti) {
    auto o = std::make_shared<Obnovlenie>(
        home,
        [sost = std::move(sost)]() -> std::optional<std::string> {
            const auto s = sost.lock();
            return s ? zanyat_dlya_obnovleniya(s->zapis(), s->zhdut()) : std::nullopt;
        },
        std::move(zhurnal), std::move(chasti));
    o->ubrat();
    return o;
}

}  // namespace talvo
