#include "zapusk/sborka.h"

#include "set/net.h"
#include "set/otpravka.h"
#include "set/potok.h"
#include "set/servery.h"
#include "sloy/sloy.h"
#include "sloy/stol.h"
#include "ui/trey.h"
#include "yadro/config.h"
#include "yadro/dvizhok.h"
#include "yadro/konsol.h"
#include "yadro/nastroyki.h"
#include "yadro/ochered.h"
#include "yadro/zhurnal.h"
#include "zapusk/prilozhenie.h"
#include "zapusk/vstavka.h"
#include "zvuk/szhatie.h"
#include "zvuk/wav.h"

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

SprositParol dialog_vhoda() {
    return [okno = stol_platformy().okno_vhoda](const std::optional<std::string>& prichina) -> Para {
        if (okno) {
            if (auto p = okno(prichina.value_or(""))) return *p;
        }
        return vopros_v_konsoli(prichina);
    };
}

SprositParol sprosit_parol_stola(const std::string& platform, const Sreda& sreda) {
    const Stol stol = stol_platformy();
    if (!stol.est_okno_vhoda) return sprosit_parol(platform, sreda);
    // Whether the window can be had is asked only when a password is: opening the window's libraries
    // is no part of a start that finds its login.
    return sprosit_parol(platform, sreda,
                         [est = stol.est_okno_vhoda](const std::optional<std::string>& prichina) -> Para {
                             if (est()) return dialog_vhoda()(prichina);
                             return vopros_v_konsoli(prichina);
                         });
}

std::shared_ptr<Yadro> sobrat(Argumenty& a, std::shared_ptr<Nastroyki> nastr, const Sreda& sreda,
                              SprositParol sprosit, const StroiteliSloya& stroiteli, Log zhurnal) {
    if (!zhurnal) zhurnal = log;
    auto y = std::make_shared<Yadro>();
    if (!sprosit) sprosit = sprosit_parol_stola(a.platform, sreda);
    y->vhod = std::make_unique<Vhod>(a.home, std::move(sprosit), a.platform, IMYA_USTROYSTVA, a.accounts_url);
    y->ochered = std::make_unique<Ochered>(a.home, zhurnal);
    y->istoriya = std::make_unique<Istoriya>(a.home, 10, zhurnal);
    // The folder's lock is held: what is half-written belongs to no one. A text inserted by a process
    // killed before its history was written goes into the history now.
    y->ochered->ubrat_ostatki(
        [ist = y->istoriya.get()](const Tekst& t) { ist->vosstanovit(t.text, t.prishlo); });
    y->sloy = sloy_iz_nastroek(*nastr, a.platform, a.fail, a.cmd == "app", a.home, stroiteli);

    Ochered* ochered = y->ochered.get();
    Yadro* yadro = y.get();
    // The waiting count is the engine's index in memory; before its first step has read the folder,
    // the folder itself.
    y->sost = std::make_shared<Sostoyanie>([ochered, yadro] {
        if (yadro->dvizhok)
            if (const std::optional<size_t> n = yadro->dvizhok->v_ocheredi())
                return static_cast<long long>(*n);
        return static_cast<long long>(ochered->nomera().size());
    });

    y->sloy->zadat_zhurnal(zhurnal);
    {
        ObratnyyTekst svoe = y->sloy->uvedomit();
        std::weak_ptr<Sostoyanie> sost = y->sost;
        y->sloy->zadat_uvedomit([sost, svoe, zhurnal](const std::string& tekst) {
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
    {
        Potoki* potoki = y->potoki.get();
        std::shared_ptr<Zapisi> zapisi = y->zapisi;
        y->sloy->zadat_pri_kuske([potoki, zapisi](const std::string& pcm) {
            potoki->kusok(pcm);
            zapisi->kusok(pcm);
        });
    }

    y->otpravka = std::make_unique<Otpravka>(
        *vhod, [adr] { return adr->batch(); }, Zagruzka{}, zhurnal, nullptr,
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
    // The engine's run of insertions writes its history records at once, before the clean-up.
    cv.v_istoriyu = [ist = y->istoriya.get()](const std::string& t) { ist->otlozhit(t); };
    Yadro* yp = y.get();
    cv.okno = [yp](const std::string& tekst) -> std::optional<Okno> {
        std::lock_guard<std::mutex> z(yp->okna_zamok);
        if (!yp->okna) return std::nullopt;
        return okno_dlya_teksta(*yp->ochered, *yp->okna, tekst);
    };
    SPotokom* s_potokom = y->s_potokom.get();
    y->dvizhok = std::make_unique<Dvizhok>(
        *ochered,
        y->sost->obernut([s_potokom](Nomer seq, const std::string& wav) { return (*s_potokom)(seq, wav); }),
        funkciya_vstavki(std::move(cv)), a.parallel, OTSTUPY, TIK, nastoyashchie_chasy(), zhurnal);
    y->dvizhok->pri_izmenenii([sost = y->sost.get()] { sost->izmeneno(); });
    y->dvizhok->posle_vstavok([ist = y->istoriya.get()] { ist->zapisat_otlozhennye(); });

    vhod->posle_vhoda([ochered, zhurnal] {
        const std::vector<Nomer> zhdali = ochered->razbudit_vhod();
        if (!zhdali.empty())
            zapisat(zhurnal,
                    "вход получен — ждавшие его записи " + spisok_nomerov(zhdali) + " уходят сейчас");
    });
    return y;
}

std::shared_ptr<Zhurnal> vklyuchit_zhurnal(const fs::path& papka, const Nastroyki& nastroyki,
                                           const std::string& device_id, const std::string& kabinet,
                                           const std::string& platform) {
    auto z = std::make_shared<Zhurnal>(papka, nastroyki, device_id, "",
                                       ot_kabineta(kabinet, platform).hub_log_url, post_json, platform);
    zadat_zhurnal_fayl(z);
    return z;
}

}  // namespace talvo
