// The window's action routes: settings, hotkey, copy and insert again, log in and out, update,
// account pages, uninstall and the sound test.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "obnovlenie/obnovlenie.h"
#include "okno/server_api.h"
#include "okno/server_api_vnutri.h"
#include "os/imya_potoka.h"
#include "os/protsess.h"
#include "os/sistema.h"
#include "sloy/sloy.h"
#include "ui/trey.h"
#include "vhod/vhod.h"
#include "vhod/vhod_brauzer.h"
#include "yadro/config.h"
#include "yadro/json_formy.h"
#include "yadro/nastroyki.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo::okno {

namespace {

// Where the account buttons lead, after the accounts base.
std::string put_kabineta(const Json& kuda) {
    // The page chooses between two fixed paths and cannot supply one: any value but the exact text
    // "plan", of whatever type, leads to "/cabinet".
    return kuda == Json("plan") ? "/cabinet/plan" : "/cabinet";
}

Otvet ok(bool da) {
    Otvet o;
    o.telo = Json{{"ok", da}};
    return o;
}

// The caller names the field that carries the words: the hotkey route answers with "prichina", the
// other routes with "oshibka". The status is left at its default, so the page must look at "ok" to
// notice a refusal.
Otvet otkaz(const char* pole, const std::string& slova) {
    Otvet o;
    o.telo = Json{{"ok", false}, {pole, slova}};
    return o;
}

}  // namespace

// The handlers registered here keep a plain pointer to this object, which is why the server has to
// be closed before it goes.
void Api::Yadro::marshruty_deystviy() {
    okno.marshrut("POST", "/api/nastroyki", [this](const Vyzov& v) {
        const Json& izm = v.telo;
        if (izm.empty()) return otkaz("oshibka", yazyki::t("ok_pusto"));
        // The whole change is checked before any of it is applied. The typed reads further down
        // depend on this: past this line, "zvuki" is known to be a boolean and "vstavka" a text.
        if (auto pochemu = otkaz_nastroek(izm)) return otkaz("oshibka", *pochemu);
        bool posle_perezapuska = false;
        if (izm.contains("rezhim_klavishi")) {
            // Changes the mode alone; nullopt leaves the key as it is. A layer that cannot rebind
            // while running gets nothing here: the mode is just saved, and the answer says that it
            // takes effect after a restart.
            if (k.sloy.mozhno_perenaznachit())
                k.sloy.perenaznachit(std::nullopt, izm["rezhim_klavishi"].get<std::string>());
            else
                posle_perezapuska = true;
        }
        if (izm.contains("mikrofon") && k.platforma == "windows" && k.sloy.mozhno_vybrat_mikrofon()) {
            const std::string m = izm["mikrofon"].get<std::string>();
            // An empty microphone name is passed on as nullopt, meaning that none is chosen by
            // name.
            k.sloy.vybrat_mikrofon(m.empty() ? std::nullopt : std::optional<std::string>(m));
        }
        if (izm.contains("vstavka")) k.sloy.zadat_sposob(izm["vstavka"].get<std::string>());
        if (izm.contains("zvuki") && k.sloy.mozhno_zvuki()) k.sloy.zadat_zvuki(izm["zvuki"].get<bool>());
        if (izm.contains("avtozapusk") && k.sloy.mozhno_avtozapusk()) {
            // A failure to change autostart is journalled but does not stop the rest: the other
            // keys are still applied and saved, and the answer is still ok.
            try {
                k.sloy.avtozapusk(izm["avtozapusk"].get<bool>());
            } catch (const std::exception& e) {
                zapisat("окно: автозапуск: " + vid_i_tekst(e));
            }
        }
        // Has to come before izmeneno below, which makes the tray take its words again.
        if (izm.contains("yazyk")) yazyki::ustanovit(izm["yazyk"]);
        // Every key is stored, including those with no live effect above, such as "podskazki" or
        // "uroven".
        for (const auto& [kl, zn] : izm.items()) k.nastr.postavit(kl, zn);
        sohranit(k.dom, izm, k.zhurnal);
        zapisat("окно: настройки " + json_stroka(izm));
        k.sost.izmeneno();  // the tray's words follow the language
        Otvet o;
        o.telo = Json{{"ok", true}, {"posle_perezapuska", posle_perezapuska}};
        return o;
    });

    okno.marshrut("POST", "/api/klavisha", [this](const Vyzov& v) {
        // A missing name arrives as null and becomes an empty text, so it is refused on the next
        // line just like a name made of spaces or dashes.
        const std::string imya = klavisha_iz(v.telo.value("imya", Json()));
        if (imya.empty()) return otkaz("prichina", yazyki::t("ok_klavisha_ne_raspoznana"));
        if (auto zanyata = k.sloy.klavisha_zanyata(imya)) return otkaz("prichina", *zanyata);
        // Asked once and remembered, so that the rebinding and the answer's "posle_perezapuska"
        // agree.
        const bool na_hodu = k.sloy.mozhno_perenaznachit();
        if (na_hodu) {
            try {
                k.sloy.perenaznachit(imya, std::nullopt);
            } catch (const std::exception& e) {
                // Returns before the settings are touched, so a key the layer rejected is neither
                // stored nor saved and the former one stays.
                return otkaz("prichina", e.what());
            }
        }
        k.nastr.postavit("hotkey", imya);
        sohranit(k.dom, Json{{"hotkey", imya}}, k.zhurnal);
        zapisat("окно: клавиша → " + imya);
        k.sost.izmeneno();
        Otvet o;
        // klavisha() asks the layer first, so when a restart is needed the answer may still show
        // the key in use now rather than the one just saved.
        o.telo = Json{{"ok", true}, {"klavisha", klavisha()}, {"posle_perezapuska", !na_hodu}};
        return o;
    });

    // The history record named by the body's `t`, newest first; nothing when no record has that time.
    auto nayti = [this](const Json& telo) -> std::optional<std::string> {
        const Json t = telo.value("t", Json());
        if (!t.is_number()) return std::nullopt;
        // The times are compared exactly, so the page must send back the `t` it was given,
        // unrounded. The text comes from the history, not from the request.
        for (const Json& z : k.istoriya.zapisi())
            if (z["t"].is_number() && z["t"].get<double>() == t.get<double>())
                return z["text"].get<std::string>();
        return std::nullopt;
    };
    auto net_zapisi = [] {
        Otvet o;
        o.status = 404;
        o.telo = Json{{"ok", false}, {"error", "net_zapisi"}};
        return o;
    };
    auto kopirovat = [this](const std::string& tekst) {
        bool da = false;
        try {
            // No answer from the layer counts as failure, the same as false or an exception, so
            // callers have a plain yes or no to report.
            da = k.sloy.v_bufer(tekst).value_or(false);
        } catch (const std::exception& e) {
            zapisat("окно: копирование: " + vid_i_tekst(e));
        }
        zapisat(da ? "окно: копировать — в буфере" : "окно: копировать — буфер не открылся");
        return da;
    };

    // The helpers are captured by value because the handlers go on living in the server after this
    // function, and its local variables, are gone.
    okno.marshrut("POST", "/api/kopirovat", [nayti, net_zapisi, kopirovat](const Vyzov& v) {
        const auto tekst = nayti(v.telo);
        return tekst ? ok(kopirovat(*tekst)) : net_zapisi();
    });

    okno.marshrut("POST", "/api/vstavit", [this, nayti, net_zapisi, kopirovat](const Vyzov& v) {
        const auto tekst = nayti(v.telo);
        if (!tekst) return net_zapisi();
        std::optional<talvo::Okno> kuda;
        // A target is sought when the layer can insert into a given window and there is a way to
        // ask for the earlier one. In every other case kuda stays empty and the text goes to the
        // clipboard.
        if (k.sloy.mozhno_vstavit_v() && k.prezhnee) kuda = k.prezhnee();
        Otvet o;
        if (!kuda) {
            o.telo = Json{{"ok", kopirovat(*tekst)}, {"kak", "bufer"}};
            return o;
        }
        // The target is asked for before this step and the text inserted after it. The pause gives
        // the system time to take the client's window away, so the insertion does not run into the
        // switch between windows.
        if (k.svernut) k.svernut();
        chasy.spat(0.3);
        try {
            k.sloy.vstavit_v(*tekst, *kuda);
        } catch (const std::exception& e) {
            zapisat("окно: вставить ещё раз: " + vid_i_tekst(e));
            // An Oshibka can be put into words for a person by slovami; other exceptions have just
            // their own what() text.
            const bool so_slovami = dynamic_cast<const Oshibka*>(&e) != nullptr;
            return otkaz("oshibka", so_slovami ? slovami(e) : std::string(e.what()));
        }
        // The insertion may have ended with the text on the clipboard alone. The layer's last
        // method tells, and the page then gets "bufer" as it does for a plain copy.
        o.telo =
            Json{{"ok", true}, {"kak", k.sloy.posledniy_sposob() == "tolko_bufer" ? "bufer" : "vstavleno"}};
        return o;
    });

    okno.marshrut("POST", "/api/voyti", [this](const Vyzov&) {
        // Clears the trouble of an earlier attempt first, so that it is not shown beside the new
        // one.
        k.sost.beda("vhod", std::nullopt);
        // The login goes on in the background after this handler returns and may outlast the
        // routes, so its callback holds the Sostoyanie, which outlives them, and not this object.
        Sostoyanie* sost = &k.sost;
        auto zhdet = v_fone(
            k.vhod, [sost](const std::optional<std::string>& beda) { sost->beda("vhod", beda); }, k.brauzer);
        {
            std::lock_guard<std::mutex> z(vhod_zamok);
            vhod_zhdet = std::move(zhdet);
        }
        zabyt_svodku(false);
        // Means that the login was started, not that it succeeded; a later trouble reaches the
        // page through Sostoyanie.
        return ok(true);
    });

    okno.marshrut("POST", "/api/vyyti", [this](const Vyzov&) {
        k.vhod.vyyti();
        {
            std::lock_guard<std::mutex> z(vhod_zamok);
            // Without this reset, a new login before the next check would look like the old one
            // continuing, and proverit_znakomstvo would not notice it.
            byl_vhod = false;
        }
        // Drops the data as well, so the next person to log in does not see the previous account's
        // summary.
        zabyt_svodku(true);
        return ok(true);
    });

    okno.marshrut("POST", "/api/obnovit", [this](const Vyzov&) {
        const auto nov = k.sost.novaya();
        if (!nov || !nov->is_object() || !nov->contains("version"))
            return otkaz("oshibka", yazyki::t("ok_novoy_net"));
        // The version is needed just for the journal line, so one that is not text is written out
        // instead of being refused.
        const std::string versiya =
            (*nov)["version"].is_string() ? (*nov)["version"].get<std::string>() : (*nov)["version"].dump();
        const std::shared_ptr<Obnovlenie> sam = k.sost.obnovlenie();
        const std::function<bool()> seychas = k.sost.obnovit_seychas();
        // Updating in place needs all three: an updater, its consent to this version, and a
        // function that starts it. If one is lacking, the download link is opened in the browser
        // instead.
        if (sam && sam->mozhno(*nov) && seychas) {
            const bool nachato = seychas();
            zapisat("окно: обновить до " + versiya + (nachato ? " — начато" : " — уже идёт / нельзя"));
            Otvet o;
            // A start that was turned down is answered with ok false and "sam"; the browser is not
            // tried after it.
            o.telo = Json{{"ok", nachato}, {"kak", "sam"}};
            return o;
        }
        const auto adres = obnovlenie::ssylka(*nov);
        if (adres && otkryt(*adres)) {
            Otvet o;
            o.telo = Json{{"ok", true}, {"kak", "brauzer"}};
            return o;
        }
        // The message includes the address, so the person can open it by hand; when there is no
        // link, a general word takes its place.
        return otkaz("oshibka",
                     yazyki::t("brauzer_ne_otkryl", {{"url", adres ? *adres : yazyki::t("ssylku")}}));
    });

    okno.marshrut("POST", "/api/kabinet", [this](const Vyzov& v) {
        std::string baza = k.vhod.kabinet().empty() ? ACCOUNTS_URL : k.vhod.kabinet();
        while (!baza.empty() && baza.back() == '/') baza.pop_back();
        // The slashes at the end of the base are gone by now, so joining the path, which begins
        // with one, does not double it.
        const std::string adres = baza + put_kabineta(v.telo.value("kuda", Json("kabinet")));
        if (otkryt(adres)) return ok(true);
        return otkaz("oshibka", yazyki::t("brauzer_ne_otkryl", {{"url", adres}}));
    });

    okno.marshrut("POST", "/api/udalit", [this](const Vyzov&) {
        if (!k.ustanovlen) return otkaz("oshibka", yazyki::t("ok_ne_ustanovlen"));
        // The uninstaller is looked for next to the running program, under the name Inno Setup
        // gives to its first one.
        const std::filesystem::path master = put_programmy().parent_path() / "unins000.exe";
        std::string pochemu;
        try {
            if (zapustit_otdelno({utf8::iz_puti(master)}, okruzhenie_processa(), "okno-udalenie")) {
                zapisat("окно: удаление — мастер запущен");
                return ok(true);
            }
            // Starting can fail without an exception; this text gives that case the same "type:
            // words" form, so one journal line below serves both.
            pochemu = "OSError: не запустился";
        } catch (const std::exception& e) {
            pochemu = vid_i_tekst(e);
        }
        zapisat("окно: удаление: " + utf8::iz_puti(master) + " — " + pochemu);
        // The path and the cause stay in the journal, while the page gets a general sentence in
        // the interface language.
        return otkaz("oshibka", yazyki::t("ok_udalenie_ne_zapustilos"));
    });

    okno.marshrut("POST", "/api/proslushat", [this](const Vyzov&) {
        if (!k.sloy.mozhno_proigrat()) return ok(false);
        std::thread prezhniy;
        {
            std::lock_guard<std::mutex> z(zvuk_zamok);
            // The handle is taken under the lock and joined outside it, so another request does
            // not hold on the lock while a sound plays out.
            prezhniy = std::move(zvuk_potok);
        }
        // A test still playing ends within a second; the next one begins after it.
        if (prezhniy.joinable()) prezhniy.join();
        std::thread nov([this] {
            nazvat_potok("okno-zvuk");
            k.sloy.proigrat(true, true);
            // Keeps the two sounds apart. It runs on its own thread, so the page has its answer
            // before the second one starts.
            chasy.spat(0.35);
            k.sloy.proigrat(false, false);
        });
        std::lock_guard<std::mutex> z(zvuk_zamok);
        // The handle is kept so that the next test, or the destructor of Yadro, can wait for this
        // thread, which uses the layer and the clock through this object.
        zvuk_potok = std::move(nov);
        return ok(true);
    });
}

}  // namespace talvo::okno
