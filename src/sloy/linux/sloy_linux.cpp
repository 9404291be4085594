#include "sloy/linux/sloy_linux.h"

#include <cmath>

#ifdef TALVO_PULSE
#include "sloy/pulse/pulse.h"
#endif
#ifdef TALVO_WAYLAND
#include "sloy/wayland/wayland.h"
#endif
#ifdef TALVO_X11
#include "sloy/x11/x11.h"
#endif
#include "yadro/konsol.h"
#include "yadro/obshchee.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace fs = std::filesystem;

// ---- Session and tools ---------------------------------------------------------------------------

std::string rezhim(const Sreda& env) {
    auto est = [&](const char* imya) {
        auto v = env(imya);
        return v && !v->empty();
    };
    if (est("WAYLAND_DISPLAY") || env("XDG_SESSION_TYPE").value_or("") == "wayland") return "wayland";
    if (est("DISPLAY")) return "x11";
    return "net";
}

VyborInstrumentov vybrat(const Sreda& env, const Which& w) {
    VyborInstrumentov v;
    v.rezhim = rezhim(env);
    if (v.rezhim == "x11") {
        v.klavisha = "x11";
        v.bufer = "x11";
        v.klavishi = "xtest";
    } else if (v.rezhim == "wayland") {
        if (w("wl-copy") && w("wl-paste"))
            v.bufer = "wl";
        else if (!env("DISPLAY").value_or("").empty())
            v.bufer = "x11";
        if (w("ydotool")) v.klavishi = "ydotool";
    }
    return v;
}

// ---- The layer -----------------------------------------------------------------------------------

namespace {

// A desktop part this build was made without: the layer does without it, as without its library.
[[noreturn, maybe_unused]] void net_v_sborke(const std::string& chast) {
    throw OshibkaOS(chast + ": в этой сборке нет");
}

}  // namespace

LinuxSloy::LinuxSloy(ChastiLinux chasti, std::string hotkey, std::string vstavka,
                     std::optional<fs::path> home)
    : chasti_(std::move(chasti)),
      hotkey_(std::move(hotkey)),
      home_(std::move(home)),
      rezhim_(chasti_.rezhim) {
    if (!chasti_.mikrofon) chasti_.mikrofon = std::make_shared<MikrofonNet>();
    uvedomit_ = [](const std::string& t) { uvedomit_stol(t); };
    vstavka_ = std::make_shared<VstavkaLinux>(std::move(vstavka), chasti_.bufer, chasti_.klavishi,
                                              [this](const std::string& t) { uvedomit()(t); });
    vstavka_->zadat_okna(chasti_.okna);
}

LinuxSloy::~LinuxSloy() {
    upravlenie_.reset();
    chasti_.sluh.reset();
}

void LinuxSloy::klavisha(std::function<void()> nazhata, std::function<void()> otpushchena) {
    rabochiy_ = potok_po_poryadku("klavisha");
    Postavit rab = rabochiy_;
    auto logika = std::make_shared<KlavishaLogika>([rab, nazhata] { rab(nazhata); },
                                                   [rab, otpushchena] { rab(otpushchena); });
    {
        std::lock_guard<std::mutex> z(zamok_);
        logika_ = logika;
    }
    if (home_) {
        // A socket that cannot start (a folder path too long for a socket's) leaves the key alone.
        try {
            auto u = std::make_unique<Upravlenie>(
                *home_ / SOKET, Upravlenie::Komandy{{"toggle", [this] { return toggle(); }}});
            u->start();
            upravlenie_ = std::move(u);
        } catch (const std::exception& e) {
            upravlenie_net_ = true;
            log("сокет управления выключен, команда toggle не работает: " + vid_i_tekst(e));
        }
    }
    if (chasti_.sluh) {
        try {
            chasti_.sluh->slushat(hotkey_, [this, logika](const std::string& tip) {
                klavisha_vnizu_ = tip == "down";
                logika->sobytie(tip);
            });
        } catch (...) {
            sluh_otkazal_ = true;  // the hint no longer offers a key that does not work
            throw;
        }
    }
}

void LinuxSloy::zadat_otmena(Obratnyy f) {
    std::lock_guard<std::mutex> z(zamok_);
    otmena_ = std::move(f);
}

void LinuxSloy::esc() {
    std::shared_ptr<KlavishaLogika> l;
    Obratnyy otmena;
    {
        std::lock_guard<std::mutex> z(zamok_);
        l = logika_;
        otmena = otmena_;
    }
    // A hotkey still held keeps its hold, so that its release (and auto-repeat) starts nothing.
    if (l && !klavisha_vnizu_) l->sbrosit();
    if (otmena) otmena();
}

KlavishaLogika* LinuxSloy::logika() {
    std::lock_guard<std::mutex> z(zamok_);
    return logika_.get();
}

std::string LinuxSloy::toggle() {
    std::shared_ptr<KlavishaLogika> l;
    {
        std::lock_guard<std::mutex> z(zamok_);
        l = logika_;
    }
    if (!l) throw OshibkaOS("клавиша ещё не установлена");
    l->sobytie(l->derzhu() ? "up" : "down");
    return l->derzhu() ? "zapis" : "stop";
}

std::optional<std::string> LinuxSloy::podskazka() const {
    if (chasti_.sluh && !sluh_otkazal_)
        return yazyki::t("podskazka_derzhite", {{"klavisha", zaglavnymi_ascii(hotkey_)}});
    if (upravlenie_net_) return yazyki::t("lin_upravlenie_ne_zapushcheno");
    return yazyki::t("podskazka_toggle");
}

ObratnyyTekst LinuxSloy::uvedomit() const {
    std::lock_guard<std::mutex> z(zamok_);
    return uvedomit_;
}

void LinuxSloy::zadat_uvedomit(ObratnyyTekst f) {
    std::lock_guard<std::mutex> z(zamok_);
    uvedomit_ = std::move(f);
}

void LinuxSloy::zadat_pri_kuske(ObratnyyBayty f) {
    std::lock_guard<std::mutex> z(zamok_);
    pri_kuske_ = std::move(f);
}

std::optional<std::string> LinuxSloy::vzyat_posledniy_obryv() {
    std::lock_guard<std::mutex> z(zamok_);
    auto r = std::move(posledniy_obryv_);
    posledniy_obryv_.reset();
    return r;
}

void LinuxSloy::zvuk(const std::string& wav, bool sinhronno) {
    if (auto* z = dynamic_cast<ZvukOS*>(chasti_.mikrofon.get())) {
        try {
            z->zvuk(wav, sinhronno);
        } catch (const std::exception& e) {
            log("щелчок: " + std::string(e.what()));
        }
    }
}

bool LinuxSloy::mozhno_proigrat() const {
    if (const auto* p = dynamic_cast<const MikrofonPriPervomZapuske*>(chasti_.mikrofon.get()))
        return p->mozhno_zvuk();
    return dynamic_cast<ZvukOS*>(chasti_.mikrofon.get()) != nullptr;
}

void LinuxSloy::proigrat(bool start, bool dozhdatsya) {
    if (zvuki_) zvuk(start ? ZVUK_START() : ZVUK_STOP(), dozhdatsya);
}

bool LinuxSloy::zadat_sposob(const std::string& sposob) {
    vstavka_->zadat_sposob(sposob);
    return true;
}

std::optional<bool> LinuxSloy::v_bufer(const std::string& tekst) {
    BuferOS* b = vstavka_->bufer();
    if (!b) return std::nullopt;
    return b->set(Soderzhimoe::iz_teksta(tekst));
}

void LinuxSloy::zapis_start() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        posledniy_obryv_.reset();
    }
    uroven_.sbros();
    // Looked up at each chunk, so a later change applies.
    chasti_.mikrofon->zadat_pri_kuske([this](const std::string& kusok) {
        uroven_.dobavit(kusok);
        ObratnyyBayty f;
        {
            std::lock_guard<std::mutex> z(zamok_);
            f = pri_kuske_;
        }
        if (f) f(kusok);
    });
    chasti_.mikrofon->start();
    zapis_idet_ = true;
    // The click tells that the microphone listens: only once it does.
    if (zvuki_) zvuk(ZVUK_START(), false);
    if (auto* e = dynamic_cast<LovitEsc*>(chasti_.sluh.get())) {
        Postavit rab = rabochiy_;
        // On the key's worker, in order with the key's own events.
        e->lovit_esc([this, rab] {
            if (rab)
                rab([this] { esc(); });
            else
                esc();
        });
    }
}

void LinuxSloy::zapis_otmena() {
    zapis_idet_ = false;
    if (auto* e = dynamic_cast<LovitEsc*>(chasti_.sluh.get())) e->otpustit_esc();
    chasti_.mikrofon->stop();  // dropped: nothing of it goes anywhere
    std::lock_guard<std::mutex> z(zamok_);
    posledniy_obryv_.reset();
}

std::string LinuxSloy::zapis_stop() {
    zapis_idet_ = false;
    if (auto* e = dynamic_cast<LovitEsc*>(chasti_.sluh.get())) e->otpustit_esc();
    {
        std::lock_guard<std::mutex> z(zamok_);
        posledniy_obryv_.reset();
    }
    const std::string pcm = chasti_.mikrofon->stop();
    if (zvuki_) zvuk(ZVUK_STOP(), false);
    if (chasti_.mikrofon->obryv()) {
        const double sek = static_cast<double>(pcm.size()) / 32000.0;
        if (sek < KOROTKO_S) throw OshibkaOS(yazyki::t("lin_obryv_v_nachale"));
        const long celye = std::max(1L, std::lrint(std::nearbyint(sek)));
        std::lock_guard<std::mutex> z(zamok_);
        posledniy_obryv_ = yazyki::t("lin_obryv", {{"sek", std::to_string(celye)}});
    }
    return zapis_v_wav(pcm, KOROTKO_S, yazyki::t("sl_tishina_linux"));
}

void LinuxSloy::vstavit(const std::string& tekst) {
    (*vstavka_)(tekst);
}

void LinuxSloy::vstavit_v(const std::string& tekst, Okno okno) {
    vstavka_->v_okno(tekst, static_cast<unsigned long>(okno));
}

std::optional<Okno> LinuxSloy::okno_v_fokuse() {
    if (!chasti_.okna) return std::nullopt;
    try {
        if (auto w = chasti_.okna->v_fokuse()) return static_cast<Okno>(*w);
    } catch (const std::exception& e) {
        log("окно в фокусе: " + std::string(e.what()));
    }
    return std::nullopt;
}

std::optional<std::string> LinuxSloy::vstavlyat_nekuda() {
    if (chasti_.sluh) {
        std::shared_ptr<KlavishaLogika> l;
        {
            std::lock_guard<std::mutex> z(zamok_);
            l = logika_;
        }
        // Only a hotkey really held: a recording started by `toggle` holds no key.
        if (klavisha_vnizu_ && l && l->derzhu())
            return yazyki::t("lin_zhdu_otpustite", {{"klavisha", zaglavnymi_ascii(hotkey_)}});
    }
    if (auto* p = dynamic_cast<ProverkaKlaviatury*>(chasti_.klavishi.get())) {
        try {
            if (p->klaviatura_zanyata()) return yazyki::t("lin_ekran_zablokirovan");
        } catch (const std::exception& e) {
            log("пробный захват клавиатуры: " + std::string(e.what()));
        }
    }
    return std::nullopt;
}

bool LinuxSloy::avtozapusk(std::optional<bool> vkl) {
    const fs::path exe = svoy_exe();
    const Okruzhenie env = okruzhenie_processa();
    // TALVO_PAKET says "packaged" for a program run from its build tree, as the tests do.
    return talvo::avtozapusk(vkl, env, ustanovlen(exe) || upakovan(env), programma_avtozapuska(exe));
}

void MikrofonNet::start() {
    throw OshibkaOS(yazyki::t("pulse_net_libpulse"));
}

MikrofonPriPervomZapuske::MikrofonPriPervomZapuske(Sdelat sdelat,
                                                   std::function<void(const std::exception&)> pri_oshibke)
    : sdelat_(std::move(sdelat)), pri_oshibke_(std::move(pri_oshibke)) {}

std::shared_ptr<MikrofonOS> MikrofonPriPervomZapuske::sdelannyy() const {
    std::lock_guard<std::mutex> z(zamok_);
    return m_;
}

std::shared_ptr<MikrofonOS> MikrofonPriPervomZapuske::sdelat() {
    std::lock_guard<std::mutex> z(zamok_);
    if (!m_) {
        try {
            m_ = sdelat_();
        } catch (const std::exception& e) {
            if (pri_oshibke_) pri_oshibke_(e);
        }
        if (!m_) m_ = std::make_shared<MikrofonNet>();
        if (pri_kuske_) m_->zadat_pri_kuske(pri_kuske_);
        sdelat_ = nullptr;
    }
    return m_;
}

void MikrofonPriPervomZapuske::start() {
    sdelat()->start();
}

std::string MikrofonPriPervomZapuske::stop() {
    const auto m = sdelannyy();
    return m ? m->stop() : std::string();
}

std::optional<std::string> MikrofonPriPervomZapuske::obryv() const {
    const auto m = sdelannyy();
    return m ? m->obryv() : std::nullopt;
}

void MikrofonPriPervomZapuske::zadat_pri_kuske(std::function<void(const std::string&)> f) {
    std::shared_ptr<MikrofonOS> m;
    {
        std::lock_guard<std::mutex> z(zamok_);
        pri_kuske_ = f;
        m = m_;
    }
    if (m) m->zadat_pri_kuske(std::move(f));
}

void MikrofonPriPervomZapuske::zvuk(const std::string& wav, bool sinhronno) {
    if (auto* z = dynamic_cast<ZvukOS*>(sdelat().get())) z->zvuk(wav, sinhronno);
}

bool MikrofonPriPervomZapuske::mozhno_zvuk() const {
    const auto m = sdelannyy();
    return !m || dynamic_cast<ZvukOS*>(m.get()) != nullptr;
}

std::unique_ptr<LinuxSloy> iz_okruzheniya(const std::string& hotkey, const std::string& vstavka,
                                          std::optional<fs::path> home, const Sreda& env) {
    const VyborInstrumentov v = vybrat(env);
    ChastiLinux c;
    c.rezhim = v.rezhim;
    auto stroka = [](const std::exception& e) { log("слой Linux: " + vid_i_tekst(e)); };
    try {
        if (v.bufer == "x11") {
#ifdef TALVO_X11
            c.bufer = std::make_shared<x11::BuferX>();
#else
            net_v_sborke("X11");
#endif
        } else if (v.bufer == "wl") {
#ifdef TALVO_WAYLAND
            c.bufer = std::make_shared<BuferWl>();
#else
            net_v_sborke("wl-clipboard");
#endif
        }
    } catch (const std::exception& e) {
        stroka(e);
    }
    try {
        if (v.klavishi == "xtest") {
#ifdef TALVO_X11
            c.klavishi = std::make_shared<x11::KlavishiX>();
#else
            net_v_sborke("XTest");
#endif
        } else if (v.klavishi == "ydotool") {
#ifdef TALVO_WAYLAND
            c.klavishi = std::make_shared<KlavishiYdotool>();
#else
            net_v_sborke("ydotool");
#endif
        }
    } catch (const std::exception& e) {
        stroka(e);
    }
#ifdef TALVO_PULSE
    // PulseAudio's libraries (and the codecs and bus they bring) are loaded at the first recording.
    c.mikrofon =
        std::make_shared<MikrofonPriPervomZapuske>([] { return std::make_shared<PulseZapis>(); }, stroka);
#else
    try {
        net_v_sborke("PulseAudio");
    } catch (const std::exception& e) {
        stroka(e);
        c.mikrofon = std::make_shared<MikrofonNet>();
    }
#endif
#ifdef TALVO_X11
    if (v.klavisha == "x11") {
        c.sluh = std::make_shared<x11::SluhX>();
        try {
            c.okna = std::make_shared<x11::OknaX>();
        } catch (const std::exception& e) {
            stroka(e);
        }
    }
#endif
    return std::make_unique<LinuxSloy>(std::move(c), hotkey, vstavka, std::move(home));
}

std::unique_ptr<Sloy> linux_sloy(const VyborSloya& v) {
    auto s =
        iz_okruzheniya(v.hotkey.empty() ? HOTKEY : v.hotkey, v.vstavka.empty() ? "bufer" : v.vstavka, v.home);
    s->zadat_zvuki(v.zvuki);
    return s;
}

}  // namespace talvo
