#include "zapusk/vstavka.h"

#include "sloy/sloy.h"
#include "ui/trey.h"
#include "yadro/ochered.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {

std::optional<Okno> okno_dlya_teksta(const Ochered& ochered, const OknaZapisey& okna,
                                     const std::string& tekst) {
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
        VstavkaSloya& sloy = *c.sloy;
        const std::optional<Okno> okno = c.okno ? c.okno(tekst) : std::nullopt;
        std::optional<std::string> prichina = sloy.vstavlyat_nekuda();
        if (!prichina && !okno && c.chuzhoe_perednee && c.chuzhoe_perednee())
            prichina = yazyki::t("vs_ne_okno");
        if (prichina) throw NeSeychas(*prichina);
        try {
            if (okno && sloy.mozhno_vstavit_v())
                sloy.vstavit_v(tekst, *okno);
            else
                sloy.vstavit(tekst);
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

}  // namespace talvo
