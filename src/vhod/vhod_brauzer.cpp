#include "vhod/vhod_brauzer.h"

#include <thread>

#include "os/imya_potoka.h"
#include "os/protsess.h"
#include "os/tcp.h"
#include "set/net_slova.h"
#include "set/url.h"
#include "vhod/sekrety.h"
#include "yadro/kripto.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"

namespace talvo {

std::pair<std::string, std::string> pkce() {
    const std::string verifier = base64_url(sluchaynye_bayty(32));
    return {verifier, base64_url(sha256(verifier))};
}

std::string novyi_state() {
    return base64_url(sluchaynye_bayty(24));
}

std::string kodirovat_formu(const std::string& s) {
    static const char* HEX = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '.' || c == '-' || c == '~') {
            r.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            r.push_back('+');
        } else {
            r.push_back('%');
            r.push_back(HEX[c >> 4]);
            r.push_back(HEX[c & 15]);
        }
    }
    return r;
}

std::string adres_vhoda(const std::string& kabinet, const std::string& redirect_uri,
                        const std::string& challenge, const std::string& state,
                        const std::string& device_id) {
    return kabinet + "/devices/computer?redirect_uri=" + kodirovat_formu(redirect_uri) +
           "&code_challenge=" + kodirovat_formu(challenge) +
           "&code_challenge_method=S256&state=" + kodirovat_formu(state) +
           "&device_id=" + kodirovat_formu(device_id);
}

bool otkryt_v_brauzere(const std::string& adres) {
    // The address is one argument of the opener, never a shell's text.
    return zapustit_v_fone({"xdg-open", adres}, "vhod-brauzer-o");
}

// ---------------------------------------------------------------- the loopback

namespace {

const char* prichina(int status) {
    switch (status) {
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        default:
            return "Not Found";
    }
}

// The request line's target ("/cb?state=...") of a GET; none for anything else.
std::optional<std::string> cel_get(const std::string& golova) {
    const std::string stroka = golova.substr(0, golova.find("\r\n"));
    const auto probel = stroka.find(' ');
    if (probel == std::string::npos || stroka.compare(0, probel, "GET") != 0) return std::nullopt;
    const auto konec = stroka.find(' ', probel + 1);
    if (konec == std::string::npos) return std::nullopt;
    return stroka.substr(probel + 1, konec - probel - 1);
}

}  // namespace

Petlya::Petlya(std::string state, Obmen obmen, std::string itog, Log zhurnal)
    : state_(std::move(state)),
      obmen_(std::move(obmen)),
      itog_(std::move(itog)),
      zhurnal_(std::move(zhurnal)) {}

Petlya::~Petlya() = default;

std::shared_ptr<Petlya> Petlya::sozdat(std::string state, Obmen obmen, std::string itog, Log zhurnal) {
    std::shared_ptr<Petlya> p(
        new Petlya(std::move(state), std::move(obmen), std::move(itog), std::move(zhurnal)));
    try {
        p->priyom_ = os::TcpPriyom::na_petle();
    } catch (const std::system_error&) {
        throw std::runtime_error("вход: петля не открылась на 127.0.0.1");
    }
    p->port_ = p->priyom_->port();
    // One connection at a time on the listening thread; it ends when the loopback is closed.
    std::thread([p] {
        nazvat_potok("vhod-petlya");
        for (;;) {
            std::unique_ptr<os::Tcp> c;
            try {
                c = p->priyom_->prinyat();
            } catch (const std::system_error&) {
                // The system refused this one (no descriptors left): a pause before the next.
                std::unique_lock<std::mutex> z(p->zamok_);
                if (p->signal_.wait_for(z, std::chrono::duration<double>(PAUZA_PRIYOMA_S),
                                        [&] { return p->zakryta_; }))
                    return;
                continue;
            }
            if (!c) return;
            p->obsluzhit(*c);
        }
    }).detach();
    return p;
}

void Petlya::obsluzhit(os::Tcp& c) {
    const os::Srok srok = os::srok_cherez(SROK_PETLI_S);
    try {
        std::string golova;
        char kusok[2048];
        while (golova.find("\r\n\r\n") == std::string::npos) {
            if (golova.size() > PREDEL_GOLOVY_PETLI) return;
            const std::size_t n = c.chitat(kusok, sizeof kusok, srok);
            if (n == 0) return;
            golova.append(kusok, n);
        }
        Otklik o;
        if (const std::optional<std::string> cel = cel_get(golova)) {
            const auto vopros = cel->find('?');
            const std::string_view stroka =
                vopros == std::string::npos ? std::string_view() : std::string_view(*cel).substr(vopros + 1);
            const std::map<std::string, std::string> p = parametry_zaprosa(stroka);
            o = priyom(cel->substr(0, vopros), std::multimap<std::string, std::string>(p.begin(), p.end()));
        } else {
            o.tekst = yazyki::t("vb_404");
        }
        std::string otvet = "HTTP/1.1 " + std::to_string(o.status) + " " + prichina(o.status) + "\r\n";
        if (o.status == 302)
            otvet += "Location: " + o.location + "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n";
        else
            otvet += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(o.tekst.size()) + "\r\n";
        otvet += "Connection: close\r\n\r\n";
        if (o.status != 302) otvet += o.tekst;
        c.pisat(otvet, srok);
    } catch (const std::exception&) {
        // a browser that went away or took too long: the loopback waits for the next
    }
    c.zakryt();
}

Petlya::Otklik Petlya::priyom(const std::string& put,
                              const std::multimap<std::string, std::string>& parametry) {
    auto pervoe = [&](const char* k) -> std::optional<std::string> {
        auto it = parametry.find(k);
        if (it == parametry.end()) return std::nullopt;
        return it->second;
    };
    Otklik o;
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (put != "/cb" || gotov_) {
            o.status = 404;
            o.tekst = yazyki::t("vb_404");
            return o;
        }
    }
    if (!ravny_bez_utechki(pervoe("state").value_or(""), state_)) {
        zapis("вход: на петлю пришёл запрос с чужим state — не наш, ждём дальше");
        o.status = 400;
        o.tekst = yazyki::t("vb_chuzhoy");
        return o;
    }
    std::string itog = "ok";
    std::exception_ptr oshibka;
    const std::string error = pervoe("error").value_or("");
    const auto code = pervoe("code");
    if (!error.empty()) {
        itog = "cancel";
        oshibka = std::make_exception_ptr(
            VhodOtkaz("вход: браузер вернул error=" + utf8::pervye(error, 40), vb_slova::OTMENA.tekst()));
    } else if (!code || code->empty()) {
        itog = "error";
        oshibka = std::make_exception_ptr(
            VhodOtkaz("вход: на петлю пришёл state без кода", vb_slova::NE_DOZHDALIS.tekst()));
    } else {
        try {
            obmen_(*code, redirect_uri());
        } catch (const LimitUstroystv&) {
            itog = "limit";
            oshibka = std::current_exception();
        } catch (...) {
            itog = "error";
            oshibka = std::current_exception();
        }
    }
    o.status = 302;
    o.location = itog_ + "?r=" + itog;
    {
        std::lock_guard<std::mutex> z(zamok_);
        // The failure is handed over whole under the lock: only the waiting thread holds it afterwards.
        if (!gotov_) {
            oshibka_ = std::move(oshibka);
            gotov_ = true;
        }
    }
    signal_.notify_all();
    return o;
}

void Petlya::zhdat(double sekundy) {
    std::exception_ptr oshibka;
    bool dozhdalis;
    {
        std::unique_lock<std::mutex> z(zamok_);
        dozhdalis = signal_.wait_for(z, std::chrono::duration<double>(sekundy), [&] { return gotov_; });
        oshibka = std::move(oshibka_);
    }
    zakryt();
    if (!dozhdalis) {
        throw VhodOtkaz("вход: браузер не вернулся за " + chislo_kratko(sekundy) + " с",
                        vb_slova::NE_DOZHDALIS.tekst());
    }
    if (oshibka) std::rethrow_exception(oshibka);
}

void Petlya::otmenit() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (gotov_) return;
        oshibka_ = std::make_exception_ptr(
            VhodOtkaz("вход: заменён новым входом через браузер", vb_slova::ZAMENEN.tekst()));
        gotov_ = true;
    }
    signal_.notify_all();
}

void Petlya::zakryt() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (zakryta_) return;
        zakryta_ = true;
    }
    signal_.notify_all();
    priyom_->zakryt();  // wakes the listening thread; a request in progress ends by its deadline
}

// ---------------------------------------------------------------- the login's browser path

void Vhod::voyti_brauzerom(Brauzer brauzer, double taymaut) {
    auto [verifier, challenge] = pkce();
    const std::string state = novyi_state();
    const std::string itog = kabinet_ + "/devices/computer/done";
    auto obmen = [this, verifier = verifier](const std::string& code, const std::string& redirect_uri) {
        const Json telo = {{"code", code},
                           {"code_verifier", verifier},
                           {"redirect_uri", redirect_uri},
                           {"device_id", device_id()},
                           {"platform", platform_},
                           {"name", imya_}};
        Otvet o;
        for (size_t i = 0;; ++i) {
            try {
                o = post_(kabinet_ + "/api/client/code", telo, 30, {});
                break;
            } catch (const SvyaziNet&) {
                if (i >= POVTORY_OBMENA.size()) throw;
                chasy_.spat(POVTORY_OBMENA[i]);
            }
        }
        const bool obekt = o.json && o.telo.is_object();
        if (o.status == 403 && obekt && o.telo.value("error", Json()) == "device_limit") {
            throw LimitUstroystvSKabinetom(o.telo.value("limit", Json()), kabinet_);
        }
        auto est = [&](const char* k) {
            auto it = o.telo.find(k);
            return it != o.telo.end() && it->is_string() && !it->get<std::string>().empty();
        };
        if (o.status == 200 && obekt && est("access_token") &&
            token_goden(o.telo["access_token"].get<std::string>()) && est("refresh_token")) {
            {
                std::lock_guard<std::recursive_mutex> l(zamok_);
                sohranit_tokeny(o.telo, true);
            }
            vypolnen();
            return;
        }
        const std::string tekst = "вход: обмен кода HTTP " + std::to_string(o.status) + " " + kratko(o);
        if (o.status == 429 || o.status >= 500) throw SvyaziNet(tekst, net_slova::NEDOSTUPEN.tekst());
        throw VhodOtkaz(tekst, vb_slova::NE_DOZHDALIS.tekst());
    };
    std::shared_ptr<Petlya> p;
    {
        std::lock_guard<std::recursive_mutex> l(zamok_);
        if (petlya_) petlya_->otmenit();
        p = Petlya::sozdat(state, obmen, itog, zhurnal_);
        petlya_ = p;
    }
    const std::string adres = adres_vhoda(kabinet_, p->redirect_uri(), challenge, state, device_id());
    zapis("вход: браузер " + adres);
    try {
        if (!brauzer(adres))
            zapis("вход: " + yazyki::po_russki([] { return vb_slova::NE_OTKRYLSYA.tekst(); }));
    } catch (const std::exception& e) {
        zapis("вход: браузер не открылся (" + vid_i_tekst(e) + ")");
    }
    struct Ubrat {
        Vhod& v;
        std::shared_ptr<Petlya>& p;
        ~Ubrat() {
            std::lock_guard<std::recursive_mutex> l(v.zamok_);
            if (v.petlya_ == p) v.petlya_.reset();
        }
    } ubrat{*this, p};
    p->zhdat(taymaut);
}

std::shared_ptr<const std::atomic<bool>> v_fone(Vhod& vhod, BedaVhoda beda, Brauzer brauzer, Log zhurnal) {
    auto idet = std::make_shared<std::atomic<bool>>(true);
    std::thread([&vhod, idet, beda = std::move(beda), brauzer = std::move(brauzer),
                 zhurnal = std::move(zhurnal)] {
        struct Konec {
            std::atomic<bool>& idet;
            ~Konec() { idet = false; }
        } konec{*idet};
        nazvat_potok("vhod-brauzer");
        const Log z = zhurnal ? zhurnal : vhod.zhurnal();
        auto zapis = [&](const std::string& s) {
            if (z) z(s);
        };
        try {
            vhod.voyti_brauzerom(brauzer ? brauzer : Brauzer(otkryt_v_brauzere));
            if (beda) beda(std::nullopt);
            zapis("вход выполнен (браузер)");
        } catch (const std::exception& e) {
            if (slovami(e) != vb_slova::ZAMENEN.tekst() && beda)
                beda(yazyki::t("pref_vhod") + ": " + slovami(e));
            zapis("вход через браузер не удался: " + yazyki::po_russki([&] { return tehnika(e); }));
        }
    }).detach();
    return idet;
}

}  // namespace talvo
