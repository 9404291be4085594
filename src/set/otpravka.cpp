#include "set/otpravka.h"

#include <cmath>

#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace {
std::mutex zamok_limita;
std::optional<Limit> limit;
std::mutex zamok_nastroek;
std::shared_ptr<Nastroyki> obshchie_nastroyki;

std::string kodirovat(const std::string& s) {
    static const char* cifry = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += cifry[c >> 4];
            out += cifry[c & 15];
        }
    }
    return out;
}

std::string vhod_slovami(const std::string& slova) {
    return yazyki::t("pref_vhod") + ": " + slova;
}
}  // namespace

std::optional<Limit> posledniy_limit() {
    std::lock_guard<std::mutex> z(zamok_limita);
    return limit;
}

void zadat_posledniy_limit(std::optional<Limit> l) {
    std::lock_guard<std::mutex> z(zamok_limita);
    limit = std::move(l);
}

void zadat_nastroyki_otpravki(std::shared_ptr<Nastroyki> n) {
    std::lock_guard<std::mutex> z(zamok_nastroek);
    obshchie_nastroyki = std::move(n);
}

Vremennaya nedostupen(const std::string& otkuda, const std::optional<std::string>& detail) {
    return Vremennaya(otkuda + " stt_unavailable" + (detail ? ": " + *detail : std::string()),
                      PAUZA_NEDOSTUPEN_S, detail ? *detail : yazyki::t("ot_stt_nedostupen"));
}

Otpravka::Otpravka(Vhod& vhod, std::function<std::string()> baza, Zagruzka test, Log zhurnal,
                   std::shared_ptr<Nastroyki> nastroyki, std::shared_ptr<Soedinenie> soedinenie,
                   const Chasy& chasy)
    : vhod_(vhod),
      baza_(std::move(baza)),
      test_(std::move(test)),
      zhurnal_(std::move(zhurnal)),
      nastroyki_(std::move(nastroyki)),
      soedinenie_(std::move(soedinenie)),
      chasy_(chasy) {
    if (!soedinenie_) soedinenie_ = std::make_shared<Soedinenie>(proksi_sistemy, zhurnal_, chasy_);
}

void Otpravka::zapisat(const std::string& s) const {
    if (zhurnal_) zhurnal_(s);
}

Json Otpravka::nastroyka(const std::string& klyuch) const {
    std::shared_ptr<Nastroyki> n = nastroyki_;
    if (!n) {
        std::lock_guard<std::mutex> z(zamok_nastroek);
        n = obshchie_nastroyki;
    }
    return n ? n->poluchit(klyuch) : Json();
}

std::string Otpravka::baza() const {
    std::string b = baza_();
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

std::string Otpravka::url() const {
    return baza() + "/v2/transcribe?client=talvo-desktop";
}

std::string Otpravka::adres() const {
    std::string a = url();
    const Json rezhim = nastroyka("rezhim_obrabotki");
    if (rezhim.is_string() && rezhim.get<std::string>() == "econom") a += "&speed=econom";
    const Json uroven = nastroyka("uroven");
    if (uroven.is_string() && !uroven.get<std::string>().empty())
        a += "&polishlevel=" + kodirovat(uroven.get<std::string>());
    return a + "&lang=" + kodirovat(yazyki::dlya_servera());
}

void Otpravka::progret() {
    if (!test_) soedinenie_->progret(baza());
}

void Otpravka::zadat_zapisi(std::shared_ptr<Zapisi> z) {
    std::lock_guard<std::mutex> l(zamok_);
    zapisi_ = std::move(z);
}

std::pair<std::string, std::string> Otpravka::telo(Nomer seq, const std::string& wav) {
    std::shared_ptr<Zapisi> z;
    {
        std::lock_guard<std::mutex> l(zamok_);
        z = zapisi_;
    }
    const Gotovoe gotovoe = z ? z->vzyat(seq) : std::nullopt;
    Telo t = talvo::telo(wav, gotovoe);
    zapisat("#" + std::to_string(seq) + " " + t.zhurnal);
    return {std::move(t.telo), std::move(t.tip)};
}

std::string Otpravka::operator()(Nomer seq, const std::string& wav) {
    const std::string nomer = "#" + std::to_string(seq);
    std::optional<std::pair<std::string, std::string>> telo_;
    for (int popytka = 1; popytka <= 2; ++popytka) {
        std::string token;
        try {
            token = vhod_.token(true);
        } catch (const SvyaziNet& e) {
            throw Vremennaya(std::string("вход: связи нет (") + e.what() + ")", std::nullopt,
                             vhod_slovami(slovami(e)), true);
        } catch (const VhodOtkaz& e) {
            throw Vremennaya(std::string("вход: ") + e.what(), PAUZA_VHODA_S, vhod_slovami(slovami(e)), true);
        } catch (const KonecVvoda&) {
            throw Vremennaya("вход: консоли нет (EOF)", PAUZA_VHODA_S,
                             vhod_slovami(yazyki::t("ot_parol_negde")), true);
        }
        if (!telo_) telo_ = test_ ? std::make_pair(wav, std::string("audio/wav")) : telo(seq, wav);
        const std::string kuda = adres();
        const std::string yazyk = kuda.substr(kuda.rfind("&lang=") + 6);
        const double nachalo = chasy_.monotonno();
        const auto ms = [&] { return std::to_string(std::llrint((chasy_.monotonno() - nachalo) * 1000.0)); };
        Otvet o;
        try {
            o = test_ ? test_(kuda, token, wav) : soedinenie_->post(kuda, token, telo_->first, telo_->second);
        } catch (const SvyaziNet& e) {
            zapisat(nomer + " батч: связи нет за " + ms() + " мс, lang=" + yazyk);
            throw Vremennaya(std::string("связи нет: ") + e.what(), std::nullopt, slovami(e));
        }
        zapisat(nomer + " батч: HTTP " + std::to_string(o.status) + " за " + ms() + " мс, lang=" + yazyk);

        const bool obekt = o.json && o.telo.is_object();
        if (o.status == 200 && obekt) {
            zadat_posledniy_limit(std::nullopt);
            const auto t = o.telo.find("text");
            if (t != o.telo.end() && t->is_string()) return t->get<std::string>();
            // Without a string text nothing was recognised that could be inserted: the recording is
            // kept and goes again, as after any other failure of the service.
            throw Vremennaya("HTTP 200 без строки text: " + utf8::pervye(o.tekst, 80), std::nullopt,
                             yazyki::t("ot_neponyatno"));
        }
        if (o.status == 401 && popytka == 1) {
            vhod_.zabyt_access(token);
            continue;
        }
        const std::string err = kratko(o);
        std::optional<std::string> detail;
        if (obekt) {
            const Json d = o.telo.value("detail", Json());
            if (d.is_string() && !obrezat(d.get<std::string>()).empty()) detail = d.get<std::string>();
        }
        const auto pole = [&](const char* k) {
            const Json v = obekt ? o.telo.value(k, Json()) : Json();
            return v.is_string() ? v.get<std::string>() : std::string();
        };
        const std::string status = std::to_string(o.status);
        if (pole("error") == "stt_unavailable" || pole("reason") == "stt_unavailable")
            throw nedostupen("HTTP " + status, detail);
        if (o.status == 400 || o.status == 413)
            throw Brak("HTTP " + status + " " + err,
                       detail ? *detail : yazyki::t(o.status == 413 ? "ot_dlinnaya" : "ot_ne_prinyal"));
        if (o.status == 429 && err == "quota_exceeded") {
            const std::string slova = detail ? *detail : yazyki::t("ot_limit");
            zadat_posledniy_limit(Limit{slova, chasy_.seychas()});
            throw Vremennaya("HTTP 429 quota_exceeded", PAUZA_NEDOSTUPEN_S, slova);
        }
        if (o.status == 429)
            throw Vremennaya("HTTP 429 " + err, PAUZA_429_S, detail ? *detail : yazyki::t("ot_podozhdat"));
        throw Vremennaya("HTTP " + status + " " + err, std::nullopt,
                         detail ? *detail : yazyki::t(o.status >= 500 ? "net_nedostupen" : "ot_otkazal"));
    }
    throw Vremennaya("HTTP 401", std::nullopt,
                     yazyki::t("ot_otkazal"));  // not reached: the loop returns or throws
}

}  // namespace talvo
