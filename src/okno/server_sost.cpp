// The window's read routes: the state snapshot, the strings, the history and the modes.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "obnovlenie/obnovlenie.h"
#include "okno/server_api.h"
#include "okno/server_api_vnutri.h"
#include "okno/slushatel.h"
#include "set/otpravka.h"
#include "sloy/sloy.h"
#include "ui/trey.h"
#include "vhod/vhod.h"
#include "yadro/config.h"
#include "yadro/nastroyki.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo::okno {

namespace {

Json ili_null(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}

// A key present in the account summary wins even when its value there is null. The store answers
// only when there is no summary or it lacks the key, and a key found in neither gives null. The
// caller holds svodka_zamok, since `svodka` is the shared cache itself.
Json iz_kesha_ili(const std::optional<Json>& svodka, const Json& hranilishche, const char* klyuch) {
    if (svodka && svodka->contains(klyuch)) return (*svodka)[klyuch];
    return hranilishche.contains(klyuch) ? hranilishche[klyuch] : Json(nullptr);
}

// Nine digits at most keep the value within 999999999, which fits even a 32-bit unsigned long, so
// std::stoul in the history route cannot throw. The count includes leading zeros: "0000000001" is
// refused. The unsigned char parameter matters because std::isdigit is undefined for negative
// values.
bool tolko_cifry(const std::string& s) {
    return !s.empty() && s.size() <= 9 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

// The handlers capture `this` and run after this method has returned, so the object must outlive
// the routes it registers here.
void Api::Yadro::marshruty_sostoyaniya() {
    okno.marshrut("GET", "/api/stroki", [this](const Vyzov&) {
        Otvet o;
        o.telo =
            Json{{"yazyk", yazyki::tekushchiy()}, {"rtl", yazyki::rtl()}, {"stroki", yazyki::vse_stroki()}};
        return o;
    });

    okno.marshrut("GET", "/api/istoriya", [this](const Vyzov& v) {
        const auto q = v.parametry.find("q");
        const std::string poisk = q == v.parametry.end() ? "" : utf8::pervye(q->second, POISK_MAKS);
        const auto n = v.parametry.find("n");
        // Anything but one to nine digits falls back to ISTORIYA_N instead of failing the request:
        // "50" gives 50, while "-5", "12a" and an empty value give the default. "0" is accepted
        // and passed on as 0.
        const std::size_t skolko =
            n != v.parametry.end() && tolko_cifry(n->second) ? std::stoul(n->second) : ISTORIYA_N;
        // One clock reading serves the whole answer, so that every entry's age is told from the
        // same moment.
        const double seychas = chasy.seychas();
        Json zapisi = Json::array();
        // `z` is a copy of the entry, so the added label goes only into the answer.
        for (Json z : k.istoriya.zapisi(poisk, skolko)) {
            z["kogda"] = kogda(z["t"], seychas, poyas);
            zapisi.push_back(std::move(z));
        }
        Otvet o;
        o.telo = Json{{"zapisi", zapisi}};
        return o;
    });

    okno.marshrut("GET", "/api/rezhimy", [this](const Vyzov& v) {
        const auto l = v.parametry.find("lang");
        const std::string lang = l == v.parametry.end() ? "ru" : l->second;
        Otvet o;
        // A request without `lang` means "ru"; a language that is given but not known is replaced
        // by yazyki::dlya_servera().
        o.telo = rezhimy.vzyat(yazyki::izvestnyy(lang) ? lang : yazyki::dlya_servera(), baza_shlyuza());
        return o;
    });

    // The level bars of the microphone the person chose (Windows; elsewhere the system's own).
    okno.marshrut("GET", "/api/uroven", [this](const Vyzov&) {
        Otvet o;
        if (!k.slushatel) {
            o.telo = Json{{"ok", false}, {"oshibka", yazyki::t("mic_ne_otkrylsya_kratko")}};
            return o;
        }
        std::optional<std::string> mikrofon;
        // An empty setting must stay an empty optional: Slushatel::uroven() takes that as the
        // system's default, whereas an empty string would be passed on as a device name.
        if (k.platforma == "windows") {
            const std::string imya = k.nastr.stroka("mikrofon");
            if (!imya.empty()) mikrofon = imya;
        }
        // Each call also renews the time of the last request, so the page has to ask again within
        // UROVEN_S to keep the test stream open.
        o.telo = k.slushatel->uroven(mikrofon);
        return o;
    });

    okno.marshrut("GET", "/api/mikrofony", [this](const Vyzov&) {
        Otvet o;
        o.telo = Json{{"mikrofony", k.mikrofony ? Json(k.mikrofony->spisok()) : Json::array()}};
        return o;
    });

    okno.marshrut("GET", "/api/sost", [this](const Vyzov&) {
        // These calls come before anything is read, so that the answer below is built from the
        // state they leave, the refreshed summary included.
        okno.otmetit_stranicu();
        proverit_znakomstvo();
        obnovit_svodku();
        const double seychas = chasy.seychas();
        // Taken once and used for both `voshel` and `znakomstvo`, so one answer cannot contradict
        // itself.
        const bool vhod_est = voshel();

        Json vhod;
        {
            // The store is read before the lock is taken; the lock then covers only the cached
            // summary and its error, which are copied out together.
            const Json hranilishche = k.vhod.s();
            std::lock_guard<std::mutex> z(svodka_zamok);
            vhod = Json{{"voshel", vhod_est},
                        {"email", iz_kesha_ili(svodka, hranilishche, "email")},
                        {"tier", iz_kesha_ili(svodka, hranilishche, "tier")},
                        {"premium_minutes", svodka ? svodka->value("premium_minutes", Json()) : Json()},
                        {"s_kabineta", svodka.has_value()},
                        {"oshibka_svodki", ili_null(svodka_oshibka)}};
        }
        {
            // The first lock is released by now. The two mutexes are never held together here, so
            // no lock order has to be kept. A null `vhod_zhdet` counts as not waiting.
            std::lock_guard<std::mutex> z(vhod_zamok);
            vhod["zhdem"] = vhod_zhdet && vhod_zhdet->load();
        }
        const auto bedy = k.sost.bedy();
        const auto beda = bedy.find("vhod");
        vhod["oshibka"] = ili_null(
            beda_pod_knopkoy(beda == bedy.end() ? std::nullopt : std::optional<std::string>(beda->second)));

        Json limit = nullptr;
        if (auto l = posledniy_limit(); l && !l->tekst.empty())
            limit = Json{{"tekst", l->tekst}, {"t", l->t}, {"kogda", kogda(l->t, seychas, poyas)}};

        Json nastroyki = Json::object();
        for (const char* kl :
             {"hotkey", "rezhim_klavishi", "mikrofon", "vstavka", "rezhim_obrabotki", "uroven", "yazyk"})
            nastroyki[kl] = k.nastr.poluchit(kl);
        nastroyki["avtozapusk"] = k.nastr.flag("avtozapusk", true);
        // Only a stored JSON false turns these off. A missing setting that reads as null, or even
        // the number 0, differs from false and is shown as on.
        for (const char* kl : {"zvuki", "podskazki"}) nastroyki[kl] = k.nastr.poluchit(kl) != Json(false);

        const Pokaz zapros = okno.zhdat_zaprosa(-1, 0);
        const Json mozhno = {{"perenaznachit", k.sloy.mozhno_perenaznachit()},
                             {"mikrofon", k.platforma == "windows"},
                             {"vstavit_snova", k.sloy.mozhno_vstavit_v()},
                             {"avtozapusk", k.sloy.mozhno_avtozapusk()},
                             {"zvuki", k.sloy.mozhno_zvuki()},
                             {"proslushat", k.sloy.mozhno_proigrat()},
                             {"udalit", k.ustanovlen}};

        Json posl = nullptr;
        if (auto zapisi = k.istoriya.zapisi("", 1); !zapisi.empty()) {
            posl = zapisi.front();
            posl["kogda"] = kogda(posl["t"], seychas, poyas);
        }

        // The client installs the entry itself when the tray put its updater into the state and the
        // updater can take this entry; elsewhere the window offers the download link.
        Json obnovlenie = nullptr;
        // An announcement that is not an object with a `version` leaves `obnovlenie` null, the
        // same as no announcement.
        if (auto nov = k.sost.novaya(); nov && nov->is_object() && nov->contains("version")) {
            const Json& ver = (*nov)["version"];
            // The shared pointer keeps the updater alive through the calls below, even if the
            // state lets go of it meanwhile.
            const std::shared_ptr<Obnovlenie> sam = k.sost.obnovlenie();
            // `svoimi` is true only with a non-null updater, so the later uses of `sam` that it
            // guards need no null check of their own.
            const bool svoimi = sam && sam->mozhno(*nov);
            const std::optional<std::string> slova = svoimi ? sam->slova(*nov) : std::nullopt;
            // A string version goes out without JSON quotes; any other type is written as its JSON
            // text, so the number 5 becomes "5".
            obnovlenie = Json{{"versiya", ver.is_string() ? ver.get<std::string>() : ver.dump()},
                              {"sam", svoimi},
                              {"slova", slova ? Json(*slova) : Json(nullptr)},
                              {"idet", svoimi && sam->idet()}};
        }

        Json yazyki_spisok = Json::array();
        for (const auto& [kod, imya] : yazyki::YAZYKI) yazyki_spisok.push_back(Json::array({kod, imya}));
        const auto [kod, podpis] = k.sost.seychas();

        Otvet o;
        // The statistics are computed from a history call without search or count, unlike `posl`
        // above, which asks for a single entry.
        o.telo = Json{{"versiya", versiya(k.platforma)},
                      {"platforma", k.platforma},
                      {"vhod", vhod},
                      {"stat", statistika(k.istoriya.zapisi(), seychas, poyas)},
                      {"limit", limit},
                      {"klavisha", klavisha()},
                      {"sostoyanie", Json::array({kod, podpis})},
                      {"nastroyki", nastroyki},
                      {"zapros", Json{{"n", zapros.n}, {"razdel", ili_null(zapros.razdel)}}},
                      {"mozhno", mozhno},
                      {"znakomstvo", vhod_est && k.nastr.stroka("znakomstvo") == "pokazat"},
                      {"posl", posl},
                      {"obnovlenie", obnovlenie},
                      {"yazyk", yazyki::tekushchiy()},
                      {"rtl", yazyki::rtl()},
                      {"yazyki", yazyki_spisok}};
        return o;
    });
}

}  // namespace talvo::okno
