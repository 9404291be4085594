#include "sloy/windows/sloy_windows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "os/imya_potoka.h"
#include "os/reestr.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"
#include "zvuk/wav.h"

namespace talvo {

namespace {

void v_stderr(const std::string& s) {
    std::fprintf(stderr, "%s\n", s.c_str());
}

void v_novom_potoke(const std::string& imya, std::function<void()> rabota) {
    std::thread([imya, rabota = std::move(rabota)] {
        nazvat_potok(imya);
        rabota();
    }).detach();
}

int vk_ili_oshibka(const std::string& hotkey) {
    if (auto k = klavisha_po_imeni(hotkey)) return k->first;
    throw OshibkaOS(yazyki::t("sl_net_v_raskladke", {{"imya", hotkey}}));
}

// Each hook stored by the core is called outside the layer's lock; its failure is not the layer's.
void vyzvat(const Obratnyy& f) {
    if (!f) return;
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

bool otkryt_s_popytkami(const std::function<bool()>& otkryt, const Chasy& chasy, int popytok,
                        double pauza_s) {
    for (int i = 0; i < popytok; ++i) {
        if (i > 0) chasy.spat(pauza_s);
        if (otkryt()) return true;
    }
    return false;
}

std::optional<std::string> ReestrOS::prochitat(const std::string& klyuch, const std::string& imya) {
    return os::prochitat_iz_reestra(klyuch, imya);
}

void ReestrOS::zapisat(const std::string& klyuch, const std::string& imya, const std::string& znachenie) {
    if (!os::zapisat_v_reestr(klyuch, imya, znachenie))
        throw OshibkaOS("реестр: «" + imya + "» не записалось");
}

void ReestrOS::udalit(const std::string& klyuch, const std::string& imya) {
    if (!os::udalit_iz_reestra(klyuch, imya)) throw OshibkaOS("реестр: «" + imya + "» не удалилось");
}

// The audio library, loaded once: by the "portaudio" thread ahead of the first press, or by it.
struct WindowsSloy::Zagruzka {
    std::mutex zamok;
    std::function<std::shared_ptr<Mikrofony>()> zagruzit;
    std::shared_ptr<Mikrofony> gotovo;
    std::shared_ptr<Mikrofony> vzyat() {
        std::lock_guard<std::mutex> z(zamok);
        if (!gotovo) {
            if (!zagruzit) throw OshibkaOS("звуковой библиотеки в этой сборке нет");
            gotovo = zagruzit();
        }
        return gotovo;
    }
};

WindowsSloy::WindowsSloy(ChastiWindows chasti, std::string hotkey, std::string vstavka,
                         std::optional<std::string> rezhim, std::optional<std::string> mikrofon, bool zvuki)
    : chasti_(std::move(chasti)),
      chasy_(chasti_.chasy ? *chasti_.chasy : nastoyashchie_chasy()),
      hotkey_(std::move(hotkey)),
      rezhim_(rezhim && (*rezhim == PEREKLYUCHATEL || *rezhim == DERZHAT) ? *rezhim : REZHIM),
      mikrofon_(std::move(mikrofon)),
      zvuki_(zvuki),
      uvedomit_(v_stderr),
      zhurnal_(v_stderr),
      zagruzka_(std::make_shared<Zagruzka>()) {
    if (!chasti_.v_fone) chasti_.v_fone = v_novom_potoke;
    zagruzka_->zagruzit = chasti_.zagruzit_mikrofony;
    OperaciiVstavki op;
    if (auto b = chasti_.bufer) {
        op.clip_get = [b]() -> std::optional<Soderzhimoe> {
            auto t = b->prochitat();
            if (!t) return std::nullopt;
            return Soderzhimoe::iz_teksta(std::move(*t));
        };
        op.clip_set = [b](const Soderzhimoe& s) { return b->zapisat(s.tekst); };
        op.clip_clear = [b] { return b->ochistit(); };
    }
    if (auto v = chasti_.vvod) {
        op.send_keys = [v](const std::vector<KlavishaSobytie>& k) { v->nazhat(k); };
        op.send_unicode = [v](const std::string& t) { v->napechatat(t); };
    }
    const Chasy* c = &chasy_;
    op.sleep = [c](double s) {
        c->spat(s);
        return true;
    };
    op.uvedomit = [this](const std::string& t) {
        if (auto f = uvedomit()) f(t);
    };
    op.tolko_bufer = [this]() -> std::optional<std::string> {
        {
            std::lock_guard<std::mutex> z(zamok_);
            if (tolko_bufer_) return tolko_bufer_;
        }
        return okno_admina();
    };
    vstavka_ = std::make_shared<Vstavka>(std::move(vstavka), std::move(op));
}

WindowsSloy::~WindowsSloy() = default;

bool WindowsSloy::zadat_sposob(const std::string& sposob) {
    vstavka_->zadat_sposob(sposob);
    return true;
}

std::optional<bool> WindowsSloy::v_bufer(const std::string& tekst) {
    if (const auto& set = vstavka_->operacii().clip_set) return set(Soderzhimoe::iz_teksta(tekst));
    if (chasti_.bufer) return chasti_.bufer->zapisat(tekst);
    return std::nullopt;
}

void WindowsSloy::zapisat(const std::string& stroka) const {
    if (const ObratnyyTekst f = vzyat(zhurnal_)) f(stroka);
}

double WindowsSloy::seychas() const {
    return chasy_.monotonno();
}

// ---- Keys ----------------------------------------------------------------------------------------

std::optional<std::string> WindowsSloy::hotkey() const {
    return vzyat(hotkey_);
}

std::optional<std::string> WindowsSloy::rezhim() const {
    return vzyat(rezhim_);
}

std::string WindowsSloy::imya() const {
    const std::string h = *hotkey();
    const auto kanon = kanon_klavishi(h);
    if (!kanon) return zaglavnymi_ascii(h);
    return yazyki::imya_klavishi(*kanon, klavisha_po_imeni(*kanon)->second);
}

std::optional<std::string> WindowsSloy::podskazka() const {
    const bool pereklyuchatel = *rezhim() == PEREKLYUCHATEL;
    return yazyki::t(pereklyuchatel ? "podskazka_nazhmite" : "podskazka_derzhite", {{"klavisha", imya()}});
}

KlavishaLogika* WindowsSloy::logika() {
    std::lock_guard<std::mutex> z(zamok_);
    return logika_.get();
}

void WindowsSloy::zadat_otmena(Obratnyy f) {
    zadat(otmena_, std::move(f));
}

// Toggle: a press posts the decision, which reads whether a recording runs when its turn comes, so
// it follows the real state (earlier presses, the recording limit, a microphone that failed) rather
// than a count of presses. Hold: press and release post app mode's callbacks.
std::shared_ptr<KlavishaLogika> WindowsSloy::postroit_logiku() {
    Postavit rab;
    std::function<void()> nazhata, otpushchena;
    std::string rezhim;
    {
        std::lock_guard<std::mutex> z(zamok_);
        rab = rabochiy_;
        nazhata = nazhata_;
        otpushchena = otpushchena_;
        rezhim = rezhim_;
    }
    if (rezhim == PEREKLYUCHATEL) {
        auto reshit = [this, nazhata, otpushchena] {
            const auto& f = zapis_idet_ ? otpushchena : nazhata;
            if (f) f();
        };
        return std::make_shared<KlavishaLogika>([rab, reshit] { rab(reshit); }, [] {}, PEREKLYUCHATEL);
    }
    return std::make_shared<KlavishaLogika>([rab, nazhata] { rab(nazhata); },
                                            [rab, otpushchena] { rab(otpushchena); }, DERZHAT);
}

void WindowsSloy::klavisha(std::function<void()> nazhata, std::function<void()> otpushchena) {
    if (!chasti_.sluh) throw OshibkaOS("хук клавиатуры есть только на Windows");
    const int vk = vk_ili_oshibka(*hotkey());
    Postavit rab = potok_po_poryadku("klavisha");
    if (zagruzka_->zagruzit) {
        // The library enumerates the devices on loading, which takes long: not at the first press.
        const ObratnyyTekst zh = vzyat(zhurnal_);
        try {
            chasti_.v_fone("portaudio", [z = zagruzka_, zh] {
                try {
                    z->vzyat();
                } catch (const std::exception& e) {
                    if (zh) zh("микрофон: PortAudio не поднялся заранее: " + vid_i_tekst(e));
                }
            });
        } catch (const std::exception& e) {
            zapisat("микрофон: PortAudio не поднялся заранее: " + vid_i_tekst(e));
        }
    }
    {
        std::lock_guard<std::mutex> z(zamok_);
        rabochiy_ = rab;
        nazhata_ = std::move(nazhata);
        otpushchena_ = std::move(otpushchena);
    }
    auto logika = postroit_logiku();
    zadat(logika_, logika);
    auto otmena = [this, rab] {
        if (Obratnyy f = vzyat(otmena_)) rab(f);
    };
    auto maska = [v = chasti_.vvod] {
        if (v) v->nazhat({{VK_MASKA, false}, {VK_MASKA, true}});
    };
    {
        std::lock_guard<std::mutex> z(zamok_perehvata_);
        perehvat_ = std::make_unique<Perehvat>(
            vk, logika, otmena, [this] { return zapis_idet_.load(); }, maska);
    }
    chasti_.sluh->slushat([this](bool vniz, int k, int skan, bool vnedreno) {
        // Our own mask key is sent from inside this decision, and the system asks the hook about it
        // again on the same thread before the sending returns: an injected event passes without the lock.
        if (vnedreno) return true;
        std::lock_guard<std::mutex> z(zamok_perehvata_);
        return (*perehvat_)(vniz, k, skan, vnedreno);
    });
}

void WindowsSloy::perenaznachit(const std::optional<std::string>& hotkey,
                                const std::optional<std::string>& rezhim) {
    const std::string novyy = hotkey.value_or(*this->hotkey());
    const int vk = vk_ili_oshibka(novyy);
    const std::string r = rezhim.value_or(*this->rezhim());
    if (r != PEREKLYUCHATEL && r != DERZHAT)
        throw std::invalid_argument("режим клавиши «" + r + "»: pereklyuchatel или derzhat");
    bool est_huk;
    {
        std::lock_guard<std::mutex> z(zamok_);
        hotkey_ = novyy;
        rezhim_ = r;
        est_huk = rabochiy_ != nullptr;
    }
    if (!est_huk) return;
    auto logika = postroit_logiku();
    zadat(logika_, logika);
    std::lock_guard<std::mutex> z(zamok_perehvata_);
    if (perehvat_) perehvat_->zamenit(vk, logika);
}

std::optional<std::string> WindowsSloy::klavisha_zanyata(const std::string& imya) {
    if (auto p = prichina_zanyatosti(imya)) return p;
    const int vk = klavisha_po_imeni(imya)->first;
    // A modifier cannot be probed; the current key is held by this client itself.
    if (MODIFIKATORY.count(vk) != 0) return std::nullopt;
    const auto svoy = klavisha_po_imeni(*hotkey());
    if (svoy && svoy->first == vk) return std::nullopt;
    if (!chasti_.sluh) return std::nullopt;
    return chasti_.sluh->derzhit_drugaya(vk);
}

// ---- Recording -----------------------------------------------------------------------------------

void WindowsSloy::zadat_pri_kuske(ObratnyyBayty f) {
    zadat(pri_kuske_, std::move(f));
}

void WindowsSloy::zadat_pri_zvuke(Obratnyy f) {
    zadat(pri_zvuke_, std::move(f));
}

void WindowsSloy::zadat_pri_starte(Obratnyy f) {
    zadat(pri_starte_, std::move(f));
}

void WindowsSloy::zadat_pri_zapisi(Obratnyy f) {
    zadat(pri_zapisi_, std::move(f));
}

void WindowsSloy::zadat_mikrofon(std::optional<std::string> imya) {
    zadat(mikrofon_, std::move(imya));
}

std::optional<std::string> WindowsSloy::mikrofon() const {
    return vzyat(mikrofon_);
}

std::optional<std::string> WindowsSloy::vzyat_posledniy_obryv() {
    std::lock_guard<std::mutex> z(zamok_);
    auto r = std::move(posledniy_obryv_);
    posledniy_obryv_.reset();
    return r;
}

std::shared_ptr<Mikrofony> WindowsSloy::mikrofony() {
    return zagruzka_->vzyat();
}

void WindowsSloy::kusok(const std::string& pcm, const std::optional<VremyaBloka>& vremya) {
    const size_t otschetov = pcm.size() / 2;
    // How long ago the block's first sample was captured: by the library's clock when it makes
    // sense, else from the block's length and the input latency.
    double vozrast = 0;
    if (vremya) {
        const double d = vremya->seychas - vremya->zahvat;
        if (vremya->zahvat > 0 && d >= 0 && d < 1)
            vozrast = d;
        else
            vozrast = static_cast<double>(otschetov) / RATE + zaderzhka_.load();
    }
    const double nachalo = seychas() - vozrast;
    const double s = pishem_s_.load();
    // The block as it came, or its tail when the start of the recording falls inside it: the kept
    // recording takes the only copy.
    std::string srezannyy;
    const std::string* ostatok_p = &pcm;
    if (nachalo < s) {
        if (std::isinf(s)) return;
        const double lishnih = std::ceil((s - nachalo) * RATE);
        const size_t srezat = std::min(otschetov, static_cast<size_t>(lishnih));
        srezannyy = pcm.substr(srezat * 2);
        if (srezannyy.empty()) return;
        ostatok_p = &srezannyy;
    }
    const std::string& ostatok = *ostatok_p;
    {
        std::lock_guard<std::mutex> z(zamok_kuskov_);
        kuski_.push_back(ostatok);
    }
    ObratnyyBayty pri_kuske;
    Obratnyy pri_zvuke;
    {
        std::lock_guard<std::mutex> z(zamok_);
        pri_kuske = pri_kuske_;
        pri_zvuke = pri_zvuke_;
    }
    if (pri_kuske) {
        try {
            pri_kuske(ostatok);
        } catch (...) {
        }
    }
    if (uroven_.dobavit(ostatok)) vyzvat(pri_zvuke);
}

void WindowsSloy::zapis_start() {
    std::shared_ptr<Mikrofony> lib = mikrofony();
    Obratnyy pri_starte, pri_zapisi;
    std::optional<std::string> ustroystvo;
    {
        std::lock_guard<std::mutex> z(zamok_);
        pri_starte = pri_starte_;
        pri_zapisi = pri_zapisi_;
        ustroystvo = mikrofon_;
    }
    vyzvat(pri_starte);
    // The text goes where the recording began.
    std::optional<Okno> okno = chasti_.okna ? chasti_.okna->speredi() : std::nullopt;
    zadat(okno_zapisi_, okno);
    {
        std::lock_guard<std::mutex> z(zamok_kuskov_);
        kuski_.clear();
    }
    pishem_s_ = std::numeric_limits<double>::infinity();
    uroven_.sbros();
    // The click plays while the device opens; the chunk rule cuts it away.
    const double klik_nachat = seychas();
    const std::shared_future<void> klik = zvuk(ZVUK_START(), false);
    std::unique_ptr<PotokZvuka> potok;
    try {
        potok = lib->otkryt(ustroystvo, [this](const std::string& pcm, const std::optional<VremyaBloka>& v) {
            kusok(pcm, v);
        });
        potok->start();
    } catch (const std::exception& e) {
        zapisat("микрофон не открылся: " + vid_i_tekst(e));
        if (potok) {
            try {
                potok->zakryt();
            } catch (...) {
            }
        }
        throw OshibkaOS(slova_mikrofona(e, imya()));
    }
    try {
        zaderzhka_ = potok->zaderzhka();
    } catch (...) {
        zaderzhka_ = 0;
    }
    double hvost = 0;
    if (klik.valid()) {
        const double ostalos = std::max(0.0, KLIK_ZHDAT_S - (seychas() - klik_nachat));
        if (klik.wait_for(std::chrono::duration<double>(ostalos)) == std::future_status::ready) {
            hvost = KLIK_HVOST_S;
        } else {
            // A sleeping Bluetooth output: the click may come late and be heard in the recording.
            zapisat("щелчок начала не доиграл за 0.1 с — пишу, не дожидаясь");
        }
    }
    pishem_s_ = seychas() + hvost;
    if (hvost > 0) chasy_.spat(hvost);
    {
        std::lock_guard<std::mutex> z(zamok_);
        potok_ = std::move(potok);
    }
    zapis_idet_ = true;
    vyzvat(pri_zapisi);
}

std::string WindowsSloy::zapis_stop() {
    zapis_idet_ = false;
    std::unique_ptr<PotokZvuka> potok;
    {
        std::lock_guard<std::mutex> z(zamok_);
        posledniy_obryv_.reset();
        potok = std::move(potok_);
    }
    bool obryv = false;
    if (potok) {
        try {
            potok->stop();
        } catch (const std::exception& e) {
            // The headset was pulled out: what was collected so far is kept.
            zapisat("микрофон: stop: " + vid_i_tekst(e));
            obryv = true;
            std::lock_guard<std::mutex> z(zamok_);
            posledniy_obryv_ = yazyki::t("sl_obryv");
        }
        try {
            potok->zakryt();
        } catch (const std::exception& e) {
            zapisat("микрофон: close: " + vid_i_tekst(e));
        }
    }
    zvuk(ZVUK_STOP(), false);
    std::string pcm;
    {
        std::lock_guard<std::mutex> z(zamok_kuskov_);
        for (const std::string& k : kuski_) pcm += k;
    }
    try {
        return zapis_v_wav(pcm, KOROTKO_S, yazyki::t("sl_tishina_windows"));
    } catch (const ZapisKorotkaya&) {
        if (!obryv) throw;
    } catch (const MikrofonMolchit&) {
        if (!obryv) throw;
    }
    // It broke off at the very start: these words replace the ones about a recording that was sent.
    {
        std::lock_guard<std::mutex> z(zamok_);
        posledniy_obryv_.reset();
    }
    throw OshibkaOS(yazyki::t("sl_obryv_v_nachale", {{"klavisha", imya()}}));
}

void WindowsSloy::zapis_otmena() {
    zapis_idet_ = false;
    pishem_s_ = std::numeric_limits<double>::infinity();
    std::unique_ptr<PotokZvuka> potok;
    {
        std::lock_guard<std::mutex> z(zamok_);
        potok = std::move(potok_);
    }
    {
        std::lock_guard<std::mutex> z(zamok_kuskov_);
        kuski_.clear();
    }
    if (!potok) return;
    try {
        potok->stop();
    } catch (const std::exception& e) {
        zapisat("микрофон: stop при отмене: " + vid_i_tekst(e));
    }
    try {
        potok->zakryt();
    } catch (const std::exception& e) {
        zapisat("микрофон: close при отмене: " + vid_i_tekst(e));
    }
}

// ---- Clicks --------------------------------------------------------------------------------------

void WindowsSloy::proigrat(bool start, bool dozhdatsya) {
    const std::shared_future<void> konec = zvuk(start ? ZVUK_START() : ZVUK_STOP(), false);
    if (dozhdatsya && konec.valid()) konec.wait();
}

std::shared_future<void> WindowsSloy::zvuk(const std::string& wav, bool sinhronno) {
    if (!zvuki_ || !chasti_.proigryvatel) return {};
    auto sygrano = std::make_shared<std::promise<void>>();
    std::shared_future<void> konec = sygrano->get_future().share();
    const ObratnyyTekst zh = vzyat(zhurnal_);
    // The system's player cannot play from memory asynchronously: a thread of its own plays it.
    auto igrat = [p = chasti_.proigryvatel, wav, sygrano, zh] {
        try {
            p->igrat(wav);
        } catch (const std::exception& e) {
            if (zh) zh("звук: " + vid_i_tekst(e));
        }
        sygrano->set_value();
    };
    if (sinhronno) {
        igrat();
        return konec;
    }
    try {
        chasti_.v_fone("zvuk", igrat);
    } catch (const std::exception& e) {
        zapisat("звук: " + vid_i_tekst(e));
        return {};
    }
    return konec;
}

// ---- Insertion -----------------------------------------------------------------------------------

void WindowsSloy::vstavit(const std::string& tekst) {
    if (chasti_.vstavka) {
        chasti_.vstavka(tekst);
        return;
    }
    (*vstavka_)(tekst);
}

std::optional<Okno> WindowsSloy::okno_zapisi() const {
    return vzyat(okno_zapisi_);
}

std::optional<Okno> WindowsSloy::okno_v_fokuse() {
    return okno_zapisi();
}

std::optional<std::string> WindowsSloy::vernut_okno(Okno okno, double zhdat_s) {
    if (!chasti_.okna || !chasti_.okna->zhivo(okno)) return OKNO_ZAKRYTO.tekst();
    const double do_ = seychas() + zhdat_s;
    while (chasti_.okna->speredi() != okno) {
        if (seychas() > do_) return OKNO_NE_VERNULOS.tekst();
        chasti_.okna->sdelat_perednim(okno);
        chasy_.spat(0.05);
    }
    return std::nullopt;
}

void WindowsSloy::vstavit_v(const std::string& tekst, Okno okno) {
    std::lock_guard<std::recursive_mutex> zamok(ZAMOK_VSTAVKI);
    // The window in front now (0: none), given back the front when the insertion moved it.
    const Okno bylo = chasti_.okna ? chasti_.okna->speredi().value_or(0) : 0;
    // A window that did not come back gets the text in the clipboard with these words, never a
    // Ctrl+V into whatever window is in front now.
    std::optional<std::string> prichina = vernut_okno(okno);
    {
        std::lock_guard<std::mutex> z(zamok_);
        tolko_bufer_ = std::move(prichina);
    }
    auto posle = [&] {
        {
            std::lock_guard<std::mutex> z(zamok_);
            tolko_bufer_.reset();
        }
        if (bylo != 0 && bylo != okno && chasti_.okna->zhivo(bylo) && chasti_.okna->speredi() == okno)
            chasti_.okna->sdelat_perednim(bylo);
    };
    try {
        vstavit(tekst);
    } catch (...) {
        posle();
        throw;
    }
    posle();
}

std::optional<std::string> WindowsSloy::okno_admina() {
    if (!chasti_.prava) return std::nullopt;
    const long long pid = chasti_.prava->pid_speredi();
    const long long svoy = chasti_.prava->svoy_pid();
    if (pid == 0 || pid == svoy) return std::nullopt;
    // An elevated client can press keys anywhere.
    if (chasti_.prava->povyshen(svoy) == true) return std::nullopt;
    // A token the client may not read belongs to a process above it.
    if (chasti_.prava->povyshen(pid).value_or(true)) return OKNO_ADMINA.tekst();
    return std::nullopt;
}

// ---- Start at login ------------------------------------------------------------------------------

bool WindowsSloy::avtozapusk(std::optional<bool> vkl) {
    if (!chasti_.reestr) throw NeRealizovano("этот слой не умеет автозапуск");
    const std::string put = "\"" + utf8::iz_puti(chasti_.programma) + "\"";
    // A program run from its sources only asks: the next build would start in its place.
    if (vkl == true && !chasti_.sobrana) vkl.reset();
    if (vkl == true)
        chasti_.reestr->zapisat(RUN, IMYA_ZAPUSKA, put);
    else if (vkl == false)
        chasti_.reestr->udalit(RUN, IMYA_ZAPUSKA);
    return chasti_.reestr->prochitat(RUN, IMYA_ZAPUSKA) == put;
}

// ---- Words ---------------------------------------------------------------------------------------

ObratnyyTekst WindowsSloy::uvedomit() const {
    return vzyat(uvedomit_);
}

void WindowsSloy::zadat_uvedomit(ObratnyyTekst f) {
    zadat(uvedomit_, std::move(f));
}

void WindowsSloy::zadat_zhurnal(ObratnyyTekst f) {
    zadat(zhurnal_, std::move(f));
}

}  // namespace talvo
