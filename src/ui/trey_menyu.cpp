/*
 * Turns the shared state into a tray menu and carries out choices made in it. The menu builder
 * reads the current state, the history texts and the updater's callbacks and returns plain items,
 * whose action strings the caller has to dispatch. An update goes to the updater if it accepts the
 * entry and to the download link otherwise; failures of inserting or of opening the link end in
 * the state's error field. The watch step compares successive views to tell what must be redone,
 * and a repeated insertion waits before it takes the insertion lock.
 */
#include "ui/trey_menyu.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "obnovlenie/obnovlenie.h"
#include "os/imya_potoka.h"
#include "sloy/sloy_vstavka.h"
#include "yadro/config.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {

std::optional<std::string> versiya_novoy(const Sostoyanie& sost) {
    const std::optional<Json> n = sost.novaya();
    if (!n || !n->is_object() || !n->contains("version")) return std::nullopt;
    const Json& v = (*n)["version"];
    // A version that is not a string is given as its JSON text, so the number 5 becomes "5".
    return v.is_string() ? v.get<std::string>() : v.dump();
}

std::optional<std::string> ssylka_novoy(const Sostoyanie& sost) {
    const std::optional<Json> n = sost.novaya();
    return n ? obnovlenie::ssylka(*n) : std::nullopt;
}

void vstavit_snova(const Vstavit& vstavit, Sostoyanie& sost, const std::string& tekst) {
    try {
        vstavit(tekst);
    } catch (const std::exception& e) {
        sost.oshibka(yazyki::t("tr_istoriya") + ": " + vid_i_tekst(e));
    }
}

void skachat_novuyu(Sostoyanie& sost, const std::function<bool(const std::string&)>& otkryt_ssylku) {
    const std::optional<std::string> url = ssylka_novoy(sost);
    try {
        // Returns early only when a link exists, an opener is set and it reports success;
        // otherwise control falls through to the error below.
        if (url && otkryt_ssylku && otkryt_ssylku(*url)) return;
        // Without a link the word for it stands in its place.
        sost.oshibka(yazyki::t("brauzer_ne_otkryl", {{"url", url ? *url : yazyki::t("ssylku")}}));
    } catch (const std::exception& e) {
        sost.oshibka(yazyki::t("brauzer") + ": " + vid_i_tekst(e));
    }
}

bool obnovit_seychas(Sostoyanie& sost, std::function<void()> vyyti,
                     const std::function<bool(const std::string&)>& otkryt_ssylku) {
    const std::optional<Json> novaya = sost.novaya();
    if (!novaya) return false;
    // The local shared_ptr keeps the updater alive through both calls, and the same copy of the
    // entry is checked and started.
    if (const std::shared_ptr<Obnovlenie> sam = sost.obnovlenie(); sam && sam->mozhno(*novaya))
        return sam->nachat(*novaya, std::move(vyyti));
    skachat_novuyu(sost, otkryt_ssylku);
    return true;
}

std::string po_napravleniyu(const std::string& s) {
    return po_napravleniyu(s, yazyki::rtl());
}

std::string po_napravleniyu(const std::string& s, bool rtl) {
    return rtl ? "\u202B" + s + "\u202C" : s;
}

ObnovlenieDlyaMenyu dlya_menyu(std::shared_ptr<Obnovlenie> o) {
    if (!o) return {};
    // Each lambda holds its own shared_ptr, so the updater lives as long as these functions do.
    return {[o](const Json& n) { return o->mozhno(n); }, [o](const Json& n) { return o->slova(n); },
            [o] { return o->idet(); }};
}

namespace {

PunktTreya punkt(std::string metka, std::string deystvie, bool vkl, bool glavnyy = false, size_t nomer = 0) {
    PunktTreya p;
    p.metka = std::move(metka);
    p.deystvie = std::move(deystvie);
    p.vkl = vkl;
    p.glavnyy = glavnyy;
    p.nomer = nomer;
    return p;
}

}  // namespace

std::vector<PunktTreya> menyu_treya(const Sostoyanie& sost, const Podskazka& podskazka, bool okno,
                                    const std::vector<std::string>& teksty, const ObnovlenieDlyaMenyu& obn) {
    const PunktTreya razdelitel = punkt("", "-", false);
    auto metka = [](const std::string& klyuch, const yazyki::Znacheniya& z = {}) {
        return po_napravleniyu(yazyki::t(klyuch, z));
    };
    const auto [kod, podpis] = sost.seychas();
    std::vector<PunktTreya> m;
    // The one item marked glavnyy; without a window the menu has none.
    if (okno) m.push_back(punkt(metka("tr_otkryt"), "okno", true, true));
    m.push_back(punkt(po_napravleniyu(stroka_sostoyaniya(kod, podpis, podskazka)), "", false));
    m.push_back(razdelitel);
    m.push_back(punkt(metka("tr_vstavit_posl"), "posledniya", !teksty.empty()));

    PunktTreya istoriya = punkt(metka("tr_istoriya"), "istoriya", true);
    // At most ten texts are listed, and nomer is the index in teksty, so the third text carries 2
    // and must be looked up in the same list.
    for (size_t i = 0; i < teksty.size() && i < 10; ++i)
        istoriya.pod.push_back(punkt(po_napravleniyu(korotko(teksty[i])), "povtor", true, false, i));
    if (teksty.empty()) istoriya.pod.push_back(punkt(metka("tr_pusto"), "", false));
    if (okno) {
        istoriya.pod.push_back(razdelitel);
        istoriya.pod.push_back(punkt(metka("tr_vsya_istoriya"), "vsya_istoriya", true));
    }
    m.push_back(std::move(istoriya));

    if (okno) m.push_back(punkt(metka("tr_nastroyki"), "nastroyki", true));
    m.push_back(razdelitel);
    const std::optional<Json> novaya = sost.novaya();
    if (novaya) {
        const std::string v = versiya_novoy(sost).value_or("");
        if (obn.mozhno && obn.mozhno(*novaya)) {
            const std::optional<std::string> slova = obn.slova ? obn.slova(*novaya) : std::nullopt;
            // No words means no update has started, so one is offered. Otherwise the words become
            // the label, and the item stays disabled while the update runs.
            if (!slova)
                m.push_back(punkt(metka("tr_obnovit_do", {{"v", v}}), "obnovit", true));
            else
                m.push_back(punkt(po_napravleniyu(*slova), "obnovit", !(obn.idet && obn.idet())));
        } else {
            m.push_back(punkt(metka("tr_skachat_novuyu", {{"v", v}}), "skachat", true));
        }
    }
    m.push_back(punkt("Talvo " + VERSION, "", false));
    m.push_back(punkt(metka("tr_vyhod"), "vyhod", true));
    return m;
}

NablyudenieTreya::Itog NablyudenieTreya::shag(const VzglyadTreya& v) {
    Itog itog;
    // The first round has nothing to compare with and asks for both image and menu.
    if (!bylo_ || bylo_->kod != v.kod || bylo_->novaya != v.novaya || bylo_->podskazka != v.podskazka ||
        bylo_->yazyk != v.yazyk || bylo_->vremya_istorii != v.vremya_istorii)
        itog = {true, true};
    if (bylo_ && bylo_->snimok != v.snimok) itog.menyu = true;
    // Stored even when nothing has to be redone, so each change is reported once.
    bylo_ = v;
    return itog;
}

PovtorVstavki::PovtorVstavki(Vstavit vstavit, Sostoyanie& sost, std::function<bool()> vernut, Zhdat zhdat)
    : vstavit_(std::move(vstavit)), sost_(&sost), vernut_(std::move(vernut)), zhdat_(std::move(zhdat)) {
    // An empty zhdat becomes a real sleep, which is why vypolnit calls zhdat_ without testing it.
    if (!zhdat_) zhdat_ = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

void PovtorVstavki::vypolnit(const std::string& tekst) const {
    zhdat_(PAUZA_POVTORA_S);
    // Taken after the first pause, so that wait holds up no other insertion, and kept until the
    // text is in, so none comes between the window's return and the insertion.
    std::lock_guard<std::recursive_mutex> z(ZAMOK_VSTAVKI);
    // The menu made the tray's own window the foreground one: the person's window comes back first.
    if (vernut_ && vernut_()) zhdat_(PAUZA_VOZVRATA_S);
    vstavit_snova(vstavit_, *sost_, tekst);
}

void PovtorVstavki::zapustit(const std::string& tekst) const {
    // The thread is detached and works on its own copies of the object and the text, so this
    // object may go away meanwhile. The copy still points to the same state, which must outlive
    // the thread.
    std::thread([kopiya = *this, tekst] {
        nazvat_potok("povtor");
        kopiya.vypolnit(tekst);
    }).detach();
}

}  // namespace talvo
