#include "sloy/linux/sloy_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "os/fayl.h"
#include "os/imya_potoka.h"
#include "os/posix/bez_pereryva.h"
#include "yadro/oshibki.h"
#include "sloy/x11/x11.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace fs = std::filesystem;

// ---- Outside programs ----------------------------------------------------------------------------

std::optional<std::string> which(const std::string& imya) {
    if (imya.find('/') != std::string::npos) {
        if (::access(imya.c_str(), X_OK) == 0) return imya;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::stringstream ss(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string papka;
    while (std::getline(ss, papka, ':')) {
        if (papka.empty()) continue;
        const std::string p = papka + "/" + imya;
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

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
        if (w("wl-copy") && w("wl-paste")) v.bufer = "wl";
        else if (!env("DISPLAY").value_or("").empty()) v.bufer = "x11";
        if (w("ydotool")) v.klavishi = "ydotool";
    }
    return v;
}

// ---- Wayland tools -------------------------------------------------------------------------------

namespace {

BuferWl::Zapusk zapusk_po_umolchaniyu(BuferWl::Zapusk z) {
    if (z) return z;
    return [](const std::vector<std::string>& argv, const std::string& vhod, double limit_s) {
        return zapustit(argv, okruzhenie_dlya_detey(), vhod, limit_s);
    };
}

bool utf8_verno(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size() || (n == 2 && b < 0xC2)) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

BuferWl::BuferWl(Zapusk z) : z_(zapusk_po_umolchaniyu(std::move(z))) {}

std::optional<Soderzhimoe> BuferWl::get(double) {
    const ItogProgrammy tipy = z_({"wl-paste", "--list-types"}, "", 2.0);
    if (tipy.prervan) return std::nullopt;
    if (tipy.kod != 0) return Soderzhimoe{};
    std::istringstream ss(tipy.vyvod);
    std::string tip;
    bool tekst = false;
    while (ss >> tip) {
        if (tip == "text/uri-list" || tip == "x-special/gnome-copied-files" || tip == "application/x-kde-cutselection" ||
            tip.rfind("image/", 0) == 0 || tip.rfind("audio/", 0) == 0 || tip.rfind("video/", 0) == 0) {
            return std::nullopt;
        }
        if (tip.rfind("text/plain", 0) == 0 || tip == "UTF8_STRING" || tip == "STRING" || tip == "TEXT") tekst = true;
    }
    if (!tekst) return std::nullopt;
    const ItogProgrammy t = z_({"wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8"}, "", 2.0);
    if (t.prervan || t.kod != 0 || !utf8_verno(t.vyvod)) return std::nullopt;
    return Soderzhimoe::iz_teksta(t.vyvod);
}

bool BuferWl::set(const Soderzhimoe& s) {
    if (s.snimok) return false;
    const ItogProgrammy r = z_({"wl-copy", "--type", "text/plain;charset=utf-8"}, s.tekst, 2.0);
    return !r.prervan && r.kod == 0;
}

bool BuferWl::clear() {
    const ItogProgrammy r = z_({"wl-copy", "--clear"}, "", 2.0);
    return !r.prervan && r.kod == 0;
}

bool BuferWl::zhdat_zabora(double s) {
    // wl-copy cannot tell when the window took the text.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(s, 0.3)));
    return true;
}

const std::vector<std::string> KlavishiYdotool::CTRL_V = {"29:1", "47:1", "47:0", "29:0"};
const std::vector<std::string> KlavishiYdotool::SHIFT_ENTER = {"42:1", "28:1", "28:0", "42:0"};

KlavishiYdotool::KlavishiYdotool(BuferWl::Zapusk z) : z_(zapusk_po_umolchaniyu(std::move(z))) {}

void KlavishiYdotool::ctrl_v() {
    std::vector<std::string> a{"ydotool", "key"};
    a.insert(a.end(), CTRL_V.begin(), CTRL_V.end());
    const ItogProgrammy r = z_(a, "", 5.0);
    if (r.prervan || r.kod != 0) throw OshibkaOS("ydotool не нажал Ctrl+V (демон ydotoold запущен?)");
}

void KlavishiYdotool::napechatat(const std::string& tekst) {
    std::string t;
    for (size_t i = 0; i < tekst.size(); ++i) {
        if (tekst[i] == '\r' && i + 1 < tekst.size() && tekst[i + 1] == '\n') continue;
        t += tekst[i];
    }
    std::vector<std::string> stroki;
    std::string tek;
    for (char c : t) {
        if (c == '\n') {
            stroki.push_back(tek);
            tek.clear();
        } else {
            tek += c;
        }
    }
    stroki.push_back(tek);
    for (size_t i = 0; i < stroki.size(); ++i) {
        if (i > 0) {
            std::vector<std::string> a{"ydotool", "key"};
            a.insert(a.end(), SHIFT_ENTER.begin(), SHIFT_ENTER.end());
            const ItogProgrammy r = z_(a, "", 5.0);
            if (r.prervan || r.kod != 0) throw OshibkaOS("ydotool не нажал Shift+Enter");
        }
        if (stroki[i].empty()) continue;
        const ItogProgrammy r = z_({"ydotool", "type", "--", stroki[i]}, "", 30.0);
        if (r.prervan || r.kod != 0) throw OshibkaOS("ydotool не напечатал текст");
    }
}

// ---- Control socket ------------------------------------------------------------------------------

namespace {

std::string obrezat(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r\n\f\v");
    if (a == std::string::npos) return "";
    const auto b = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(a, b - a + 1);
}

// Bad UTF-8 bytes become U+FFFD.
std::string utf8_s_zamenoy(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = n != 0 && i + n <= s.size() && !(n == 2 && b < 0xC2);
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) {
            r.append(s, i, n);
            i += n;
        } else {
            r += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return r;
}

sockaddr_un adres(const fs::path& put) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string s = put.string();
    if (s.size() >= sizeof a.sun_path) throw OshibkaOS("путь сокета слишком длинный: " + s);
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return a;
}

void otpravit_vse(const Deskriptor& fd, const std::string& s) {
    size_t n = 0;
    while (n < s.size()) {
        const ssize_t w = bez_pereryva([&] { return ::send(fd.rodnoy(), s.data() + n, s.size() - n, MSG_NOSIGNAL); });
        if (w <= 0) throw OshibkaOS(std::string("сокет: ") + std::strerror(errno));
        n += static_cast<size_t>(w);
    }
}

}  // namespace

Upravlenie::Upravlenie(fs::path put, Komandy komandy) : put_(std::move(put)), komandy_(std::move(komandy)) {}

Upravlenie::~Upravlenie() {
    stop_ = true;
    if (fd_) ::shutdown(fd_.rodnoy(), SHUT_RDWR);
    if (potok_.joinable()) potok_.join();
}

void Upravlenie::start() {
    std::error_code e;
    fs::remove(put_, e);
    const sockaddr_un a = adres(put_);
    fd_ = Deskriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) throw OshibkaOS(std::string("сокет управления: ") + std::strerror(errno));
    const mode_t prezhnyaya = ::umask(0177);
    const int b = ::bind(fd_.rodnoy(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const int oshibka = errno;
    ::umask(prezhnyaya);
    if (b != 0 || ::listen(fd_.rodnoy(), 4) != 0) {
        const std::string t = std::strerror(b != 0 ? oshibka : errno);
        fd_.zakryt();
        throw OshibkaOS("сокет управления " + put_.string() + ": " + t);
    }
    potok_ = std::thread([this] { sluzhit(); });
}

std::string Upravlenie::otvet(const std::string& komanda) {
    auto it = komandy_.find(komanda);
    if (it == komandy_.end()) return "нет команды '" + komanda + "'";
    try {
        return "ok " + it->second();
    } catch (const std::exception& e) {
        return "ошибка " + vid_i_tekst(e);
    } catch (...) {
        return "ошибка Exception: ";
    }
}

void Upravlenie::sluzhit() {
    nazvat_potok("upravlenie");
    while (!stop_) {
        const Deskriptor c(::accept4(fd_.rodnoy(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (stop_) break;
            if (errno == EBADF || errno == EINVAL) break;
            continue;
        }
        timeval tv{3, 0};
        ::setsockopt(c.rodnoy(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c.rodnoy(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        char buf[64];
        const ssize_t n = bez_pereryva([&] { return ::recv(c.rodnoy(), buf, sizeof buf, 0); });
        const std::string komanda = obrezat(utf8_s_zamenoy(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)));
        try {
            otpravit_vse(c, otvet(komanda) + "\n");
        } catch (...) {
        }
    }
}

std::string poslat(const fs::path& put, const std::string& komanda) {
    const std::string net = "Talvo не запущен (нет " + put.string() + ")";
    const sockaddr_un a = adres(put);
    const Deskriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw SvyaziNet(net, net);
    timeval tv{3, 0};
    ::setsockopt(fd.rodnoy(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.rodnoy(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.rodnoy(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw SvyaziNet(net, net);
    std::string otvet;
    {
        otpravit_vse(fd, komanda + "\n");
        char buf[256];
        while (otvet.size() < 256) {
            const ssize_t n = bez_pereryva([&] { return ::recv(fd.rodnoy(), buf, 256 - otvet.size(), 0); });
            if (n < 0) throw OshibkaOS(std::string("сокет управления: ") + std::strerror(errno));
            if (n == 0) break;
            otvet.append(buf, static_cast<size_t>(n));
            if (otvet.find('\n') != std::string::npos) break;
        }
    }
    return obrezat(utf8_s_zamenoy(otvet));
}

int komanda_toggle(const fs::path& home) {
    try {
        std::cout << poslat(home / SOKET, "toggle") << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

// ---- Insertion -----------------------------------------------------------------------------------

VstavkaLinux::VstavkaLinux(std::string sposob, std::shared_ptr<BuferOS> bufer, std::shared_ptr<KlavishiOS> klavishi,
                           ObratnyyTekst uvedomit, std::function<void(double)> spat)
    : sposob_(std::move(sposob)),
      bufer_(std::move(bufer)),
      klavishi_(std::move(klavishi)),
      uvedomit_(std::move(uvedomit)),
      spat_(std::move(spat)) {
    if (!spat_) spat_ = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

std::string VstavkaLinux::sposob() const {
    std::lock_guard<std::mutex> z(zamok_);
    return sposob_;
}

void VstavkaLinux::zadat_sposob(const std::string& s) {
    std::lock_guard<std::mutex> z(zamok_);
    sposob_ = s;
}

std::string VstavkaLinux::posledniy() const {
    std::lock_guard<std::mutex> z(zamok_);
    return posledniy_;
}

void VstavkaLinux::zadat_uvedomit(ObratnyyTekst f) {
    std::lock_guard<std::mutex> z(zamok_);
    uvedomit_ = std::move(f);
}

std::optional<int> VstavkaLinux::pri_vyhode() {
    // An insertion in progress ends first: its clipboard steps never meet the hand-over.
    std::lock_guard<std::recursive_mutex> zamok(ZAMOK_VSTAVKI);
    if (auto* o = dynamic_cast<OtdatBufer*>(bufer_.get())) return o->otdat();
    return std::nullopt;
}

void VstavkaLinux::operator()(const std::string& tekst) {
    std::lock_guard<std::recursive_mutex> zamok(ZAMOK_VSTAVKI);
    ObratnyyTekst uvedomit;
    {
        std::lock_guard<std::mutex> z(zamok_);
        uvedomit = uvedomit_;
    }
    if (!klavishi_) {
        if (!bufer_ || !bufer_->set(Soderzhimoe::iz_teksta(tekst))) {
            throw OshibkaOS("вставить нечем: ни нажатий, ни буфера обмена");
        }
        {
            std::lock_guard<std::mutex> z(zamok_);
            posledniy_ = "tolko_bufer";
        }
        if (uvedomit) uvedomit(TOLKO_BUFER.tekst());
        return;
    }
    OperaciiVstavki op;
    BuferOS* b = bufer_.get();
    if (b != nullptr) {
        op.clip_get = [b] { return b->get(); };
        op.clip_set = [b](const Soderzhimoe& s) { return b->set(s); };
        op.clip_clear = [b] { return b->clear(); };
        op.sleep = [b](double s) { return b->zhdat_zabora(s); };
    } else {
        op.sleep = [this](double s) {
            spat_(s);
            return true;
        };
    }
    KlavishiOS* k = klavishi_.get();
    op.send_keys = [k](const std::vector<KlavishaSobytie>&) { k->ctrl_v(); };
    op.send_unicode = [k](const std::string& t) { k->napechatat(t); };
    op.uvedomit = [uvedomit](const std::string& t) {
        if (!uvedomit) return;
        uvedomit(t == TOLKO_BUFER.tekst() ? yazyki::t("sl_ne_zabrali") : t);
    };
    Vstavka v(b != nullptr ? sposob() : "posimvolno", std::move(op));
    try {
        v(tekst);
    } catch (...) {
        std::lock_guard<std::mutex> z(zamok_);
        posledniy_ = v.posledniy();
        throw;
    }
    std::lock_guard<std::mutex> z(zamok_);
    posledniy_ = v.posledniy();
}

// ---- The layer -----------------------------------------------------------------------------------

namespace {

std::string zaglavnymi(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

LinuxSloy::LinuxSloy(ChastiLinux chasti, std::string hotkey, std::string vstavka, std::optional<fs::path> home)
    : chasti_(std::move(chasti)), hotkey_(std::move(hotkey)), home_(std::move(home)), rezhim_(chasti_.rezhim) {
    if (!chasti_.mikrofon) chasti_.mikrofon = std::make_shared<MikrofonNet>();
    uvedomit_ = [](const std::string& t) { uvedomit_stol(t); };
    vstavka_ = std::make_shared<VstavkaLinux>(std::move(vstavka), chasti_.bufer, chasti_.klavishi,
                                              [this](const std::string& t) { uvedomit()(t); });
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
        upravlenie_ = std::make_unique<Upravlenie>(*home_ / SOKET, Upravlenie::Komandy{{"toggle", [this] { return toggle(); }}});
        upravlenie_->start();
    }
    if (chasti_.sluh) chasti_.sluh->slushat(hotkey_, [logika](const std::string& tip) { logika->sobytie(tip); });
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

std::string LinuxSloy::podskazka() const {
    if (chasti_.sluh) return yazyki::t("podskazka_derzhite", {{"klavisha", zaglavnymi(hotkey_)}});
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
            std::cerr << "щелчок: " << e.what() << std::endl;
        }
    }
}

void LinuxSloy::zapis_start() {
    if (zvuki_) zvuk(ZVUK_START(), false);
    {
        std::lock_guard<std::mutex> z(zamok_);
        posledniy_obryv_.reset();
    }
    // Looked up at each chunk, so a later change applies.
    chasti_.mikrofon->zadat_pri_kuske([this](const std::string& kusok) {
        ObratnyyBayty f;
        {
            std::lock_guard<std::mutex> z(zamok_);
            f = pri_kuske_;
        }
        if (f) f(kusok);
    });
    chasti_.mikrofon->start();
    zapis_idet_ = true;
}

std::string LinuxSloy::zapis_stop() {
    zapis_idet_ = false;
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

void LinuxSloy::vstavit(const std::string& tekst) { (*vstavka_)(tekst); }

std::optional<std::string> LinuxSloy::vstavlyat_nekuda() {
    if (chasti_.sluh) {
        std::shared_ptr<KlavishaLogika> l;
        {
            std::lock_guard<std::mutex> z(zamok_);
            l = logika_;
        }
        if (l && l->derzhu()) return yazyki::t("lin_zhdu_otpustite", {{"klavisha", zaglavnymi(hotkey_)}});
    }
    if (auto* p = dynamic_cast<ProverkaKlaviatury*>(chasti_.klavishi.get())) {
        try {
            if (p->klaviatura_zanyata()) return yazyki::t("lin_ekran_zablokirovan");
        } catch (const std::exception& e) {
            std::cerr << "пробный захват клавиатуры: " << e.what() << std::endl;
        }
    }
    return std::nullopt;
}

bool LinuxSloy::avtozapusk(std::optional<bool> vkl) {
    const fs::path exe = svoy_exe();
    return talvo::avtozapusk(vkl, okruzhenie_processa(), ustanovlen(exe), exe);
}

std::unique_ptr<LinuxSloy> iz_okruzheniya(const std::string& hotkey, const std::string& vstavka,
                                          std::optional<fs::path> home, const Sreda& env) {
    const VyborInstrumentov v = vybrat(env);
    ChastiLinux c;
    c.rezhim = v.rezhim;
    auto stroka = [](const std::exception& e) {
        std::cerr << "слой Linux: " << vid_i_tekst(e) << std::endl;
    };
    try {
        if (v.bufer == "x11") c.bufer = std::make_shared<x11::BuferX>();
        else if (v.bufer == "wl") c.bufer = std::make_shared<BuferWl>();
    } catch (const std::exception& e) {
        stroka(e);
    }
    try {
        if (v.klavishi == "xtest") c.klavishi = std::make_shared<x11::KlavishiX>();
        else if (v.klavishi == "ydotool") c.klavishi = std::make_shared<KlavishiYdotool>();
    } catch (const std::exception& e) {
        stroka(e);
    }
    try {
        c.mikrofon = std::make_shared<PulseZapis>();
    } catch (const std::exception& e) {
        stroka(e);
        c.mikrofon = std::make_shared<MikrofonNet>();
    }
    if (v.klavisha == "x11") c.sluh = std::make_shared<x11::SluhX>();
    return std::make_unique<LinuxSloy>(std::move(c), hotkey, vstavka, std::move(home));
}

std::unique_ptr<Sloy> linux_sloy(const VyborSloya& v) {
    return iz_okruzheniya(v.hotkey.empty() ? HOTKEY : v.hotkey, v.vstavka.empty() ? "bufer" : v.vstavka, v.home);
}

}  // namespace talvo
