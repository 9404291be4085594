// The tray icon on Linux, drawn with Tk: a round window docked into the desktop's XEmbed tray, or
// floating above all windows in the corner of the primary monitor. The window has no frame and is
// outside the window manager, so the keyboard focus stays in the person's window and a history text
// inserted again from the menu lands where the person was. All Tk work runs on the thread that made
// the tray; the only other threads are the short timers of a repeated insertion, which touch no Tk.
// The loop sleeps until something happens: the state announces its changes through a wake-up, the
// tray's resizing of its cell comes as X events, Ctrl+C through the interrupt's descriptor; a slow
// round reads the monitors and looks at everything once more.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "obnovlenie/obnovlenie.h"
#include "os/imya_potoka.h"
#include "sloy/linux/sloy_linux_stol.h"
#include "sloy/linux/tk.h"
#include "sloy/sloy_vstavka.h"
#include "sloy/x11/x11.h"
#include "ui/trey_linux.h"
#include "yadro/konsol.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace {

// The icon window and its canvas, the tooltip and its label. Values come in as variables.
const char* const SKRIPT_TREYA = R"TCL(
wm withdraw .
if {$::v_lotke ne ""} {
    # Inside the window the tray takes in, moved to the middle of the tray's cell.
    toplevel .i -use $::v_lotke -width $::razmer -height $::razmer
} else {
    toplevel .i -width $::razmer -height $::razmer
    wm overrideredirect .i 1
}
canvas .i.c -width $::razmer -height $::razmer -highlightthickness 0 -borderwidth 0 \
    -background [.i cget -background]
pack .i.c
bind .i.c <ButtonPress-1> {talvo_menyu %X %Y}
bind .i.c <ButtonPress-3> {talvo_menyu %X %Y}
bind .i.c <Enter> {talvo_podpis %X %Y}
bind .i.c <Leave> {talvo_skryt}
toplevel .p
wm overrideredirect .p 1
wm withdraw .p
label .p.l -background #ffffe0 -relief solid -borderwidth 1 -padx 4 -justify left
pack .p.l
proc talvo_cikl {} {
    talvo_krug
    after $::krug_ms talvo_cikl
}
# A menu's entries as lines "type, state, top, bottom, label" (pixels from the menu's top).
proc talvo_opisat {m} {
    update idletasks
    set out ""
    set last [$m index end]
    if {$last eq "none"} { return "" }
    for {set i 0} {$i <= $last} {incr i} {
        set t [$m type $i]
        set l ""
        set s disabled
        if {$t in {command cascade}} {
            set l [$m entrycget $i -label]
            set s [$m entrycget $i -state]
        }
        set y0 [$m yposition $i]
        set y1 [expr {$i < $last ? [$m yposition [expr {$i + 1}]] : [winfo reqheight $m]}]
        append out "$t\t$s\t$y0\t$y1\t$l\n"
    }
    return $out
}
)TCL";

// The property on a menu window that names its entries, for tools that read the screen.
constexpr const char* PUNKTY_MENYU = "_TALVO_PUNKTY";

unsigned long okno_iz(const std::string& id) {
    return std::strtoul(id.c_str(), nullptr, 0);
}

std::vector<Pryamougolnik> chitat_monitory() {
    try {
        return x11::monitory();
    } catch (const std::exception&) {
        return {};
    }
}

class TreyLinux final : public TreySistemy {
  public:
    explicit TreyLinux(ParametryTreya p) : p_(std::move(p)), tk_("talvo") {
        if (!tk_) throw OshibkaOS("tk: " + tk_.oshibka());
        tk_.komanda("talvo_menyu", [this](const auto& a) { menyu(chislo(a, 0), chislo(a, 1)); });
        tk_.komanda("talvo_podpis", [this](const auto& a) { pokazat_podpis(chislo(a, 0), chislo(a, 1)); });
        tk_.komanda("talvo_skryt", [this](const auto&) { skryt_podpis(); });
        tk_.komanda("talvo_krug", [this](const auto&) { krug(); });
        tk_.komanda("talvo_deystvie", [this](const auto& a) { deystvie(a.empty() ? "" : a[0]); });
        tk_.komanda("talvo_povtor", [this](const auto& a) { povtor(static_cast<size_t>(chislo(a, 0))); });

        const std::string dpi = tk_.vychislit("winfo fpixels . 1i");
        razmer_ = razmer_ugla(dpi.empty() ? std::nullopt : std::optional<double>(std::atof(dpi.c_str())));
        monitory_ = chitat_monitory();
        tk_.zadat("razmer", std::to_string(razmer_));
        tk_.zadat("krug_ms", std::to_string(KRUG_MS));
        // Docked when a tray owns its selection (a failure to connect counts as no tray).
        try {
            lotok_ = x11::lotok();
        } catch (const std::exception&) {
        }
        if (lotok_) v_lotke_ = x11::okno_dlya_lotka(*lotok_, razmer_);
        tk_.zadat("v_lotke", v_lotke_ != 0 ? std::to_string(v_lotke_) : std::string());
        if (!tk_.vypolnit(SKRIPT_TREYA)) throw OshibkaOS("tk: окно значка не создано");
        vstat();
        narisovat("gotov");
    }

    ~TreyLinux() override {
        p_.sost->slushat({});  // before the wake-up's loop goes
        std::lock_guard<std::mutex> z(potoki_zamok_);
        for (std::thread& t : potoki_) t.join();
    }

    std::string gde() const override { return gde_; }

    void run(std::function<void()> pri_starte) override {
        if (pri_starte) pri_starte();
        p_.sost->slushat(tk_.budilnik([this] { obnovit(); }));
        if (p_.preryvanie >= 0) tk_.sledit(p_.preryvanie, [this] { preryvanie(); });
        if (lotok_) {
            tk_.sledit(x11::deskriptor_lotka(*lotok_), [this] { sobytiya_lotka(); });
            sobytiya_lotka();  // what came while docking
        }
        obnovit();
        tk_.vypolnit("after $::krug_ms talvo_cikl");
        tk_.glavnyy_cikl();
    }

  private:
    static int chislo(const std::vector<std::string>& a, size_t i) {
        return i < a.size() ? std::atoi(a[i].c_str()) : 0;
    }
    std::pair<int, int> ekran() {
        return {std::atoi(tk_.vychislit("winfo screenwidth .").c_str()),
                std::atoi(tk_.vychislit("winfo screenheight .").c_str())};
    }
    std::string r() const { return std::to_string(razmer_); }

    // Docked into the tray, else floating in the primary corner.
    void vstat() {
        if (lotok_) {
            tk_.vypolnit("update");
            x11::pristykovat(*lotok_, v_lotke_, razmer_);
            gde_ = "lotok";
            kletka_ = {razmer_, razmer_};
            forma(v_lotke_);
            return;
        }
        gde_ = "ugol";
        postavit_v_ugol();
        tk_.vypolnit("wm attributes .i -topmost 1\nupdate idletasks");
        // Floating, what shows on the desktop is Tk's wrapper around the icon window.
        forma(okno_iz(tk_.vychislit("wm frame .i")));
    }

    void postavit_v_ugol() {
        const auto [w, h] = ekran();
        ugol_ = ugol(monitory_, razmer_, w, h);
        tk_.vypolnit("wm geometry .i " + r() + "x" + r() + "+" + std::to_string(ugol_.first) + "+" +
                     std::to_string(ugol_.second) + "\nupdate idletasks");  // before any raise
    }

    void forma(unsigned long okno, int dx = 0, int dy = 0) {
        try {
            x11::forma_kruga(okno, razmer_, dx, dy);
        } catch (const std::exception& e) {
            log("форма значка: " + vid_i_tekst(e));
        }
    }

    void narisovat(const std::string& kod) {
        vid_ = kod;
        std::string s = ".i.c delete all\n";
        for (const Figura& f : figury(kod, razmer_)) {
            s += std::string(".i.c create ") + (f.oval ? "oval" : "rectangle");
            for (int k : f.ramka) s += " " + std::to_string(k);
            s += " -fill " + f.cvet + " -outline {}\n";
        }
        tk_.vypolnit(s);
    }

    // The tray gives a docked icon its cell: the circle fills it, in its middle.
    void yacheyka(int w, int h) {
        kletka_ = {w, h};
        if (const std::optional<int> n = razmer_yacheyki(w, h, razmer_)) {
            razmer_ = *n;
            tk_.vypolnit(".i configure -width " + r() + " -height " + r() + "\n.i.c configure -width " + r() +
                         " -height " + r() + "\nupdate idletasks");
            narisovat(vid_.empty() ? "gotov" : vid_);
        }
        const int dx = std::max(0, (w - razmer_) / 2), dy = std::max(0, (h - razmer_) / 2);
        x11::sdvinut_vnutri(*lotok_, v_lotke_, dx, dy);
        forma(v_lotke_, dx, dy);
    }

    void pokazat_podpis(int x, int y) {
        ukazatel_ = {x, y};
        podpis_ = dlya_tk(p_.sost->seychas().second);
        tk_.zadat("podpis", podpis_);
        tk_.vypolnit(".p.l configure -text $::podpis");
        podpis_vidna_ = true;
        razmestit_podpis();
    }

    void skryt_podpis() {
        podpis_vidna_ = false;
        tk_.vypolnit("wm withdraw .p");
    }

    void razmestit_podpis() {
        tk_.vypolnit("update idletasks");
        const int w = std::atoi(tk_.vychislit("winfo reqwidth .p").c_str());
        const int h = std::atoi(tk_.vychislit("winfo reqheight .p").c_str());
        const auto [sw, sh] = ekran();
        const Pryamougolnik m = monitor_pod(ukazatel_.first, ukazatel_.second, monitory_, sw, sh);
        const auto [x, y] = mesto_podpisi(ukazatel_.first, ukazatel_.second, w, h, m);
        tk_.vypolnit("wm geometry .p +" + std::to_string(x) + "+" + std::to_string(y) +
                     "\nwm deiconify .p\nraise .p");
    }

    // Ctrl+C ends the tray as its Exit does.
    void preryvanie() {
        if (p_.prervano && p_.prervano()) {
            vyyti();
            return;
        }
        tk_.ne_sledit(p_.preryvanie);  // readable without an interrupt: not ours to read
    }

    // The tray resized its cell (its own resizing of the icon comes back as events too, of the size
    // already taken).
    void sobytiya_lotka() {
        if (vyshel_) return;
        while (const auto kletka = x11::novyy_razmer(*lotok_, v_lotke_))
            if (*kletka != kletka_) yacheyka(kletka->first, kletka->second);
    }

    // The icon and its tooltip follow the state.
    void obnovit() {
        if (vyshel_) return;
        const auto [kod, podpis] = p_.sost->seychas();
        if (kod != vid_) narisovat(kod);
        const std::string gotovaya = dlya_tk(podpis);
        if (gotovaya != podpis_) {
            podpis_ = gotovaya;
            tk_.zadat("podpis", podpis_);
            tk_.vypolnit(".p.l configure -text $::podpis");
            if (podpis_vidna_) razmestit_podpis();
        }
    }

    // The slow round: everything once more, then the monitors and the corner.
    void krug() {
        if (vyshel_) return;
        if (p_.prervano && p_.prervano()) {
            vyyti();
            return;
        }
        if (lotok_) {
            const auto kletka = x11::razmer_okna(*lotok_, v_lotke_);
            if (kletka && *kletka != kletka_) yacheyka(kletka->first, kletka->second);
        }
        obnovit();
        monitory_ = chitat_monitory();
        if (gde_ != "ugol") return;
        const auto [w, h] = ekran();
        if (ugol(monitory_, razmer_, w, h) != ugol_) postavit_v_ugol();
        // Above other windows again, but never above its own open menu.
        const std::string m = ".m" + std::to_string(menyu_n_);
        tk_.vypolnit("if {![winfo exists " + m + "] || ![winfo ismapped " + m + "]} {raise .i}");
    }

    std::string podskazka() const {
        if (p_.podskazka) return p_.podskazka();
        return yazyki::t("podskazka_derzhite", {{"klavisha", zaglavnymi_ascii(p_.hotkey)}});
    }

    // Adds one entry; its label goes in as a variable, never into the script.
    void dobavit(const std::string& m, const std::string& vid, const std::string& metka,
                 const std::string& dalshe) {
        tk_.zadat("metka", dlya_tk(metka));
        tk_.vypolnit(m + " add " + vid + " -label $::metka " + dalshe);
    }

    void podpisat_menyu(const std::string& m) {
        try {
            x11::podpisat(okno_iz(tk_.vychislit("winfo id " + m)), PUNKTY_MENYU,
                          tk_.vychislit("talvo_opisat " + m));
        } catch (const std::exception&) {
        }
    }

    // A new menu at every click, from the state and the history as they are now.
    void menyu(int x, int y) {
        const bool okno = static_cast<bool>(p_.pokazat_okno);
        teksty_ = p_.istoriya->posledniye();
        const std::vector<PunktMenyu> punkty = punkty_menyu(
            *p_.sost, std::function<std::string()>([this] { return podskazka(); }), okno, !teksty_.empty());
        tk_.vypolnit("foreach w [winfo children .] {if {[string match .m* $w]} {destroy $w}}");
        const std::string m = ".m" + std::to_string(++menyu_n_);
        tk_.vypolnit("menu " + m + " -tearoff 0");
        for (const PunktMenyu& p : punkty) {
            const std::string sost = p.vkl ? "normal" : "disabled";
            if (p.deystvie == "-") {
                tk_.vypolnit(m + " add separator");
            } else if (p.deystvie == "istoriya") {
                const std::string h = m + ".h";
                tk_.vypolnit("menu " + h + " -tearoff 0");
                for (size_t i = 0; i < teksty_.size(); ++i)
                    dobavit(h, "command", korotko(teksty_[i]),
                            "-command {talvo_povtor " + std::to_string(i) + "}");
                if (teksty_.empty()) dobavit(h, "command", yazyki::t("tr_pusto"), "-state disabled");
                if (okno) {
                    tk_.vypolnit(h + " add separator");
                    dobavit(h, "command", yazyki::t("tr_vsya_istoriya"),
                            "-command {talvo_deystvie vsya_istoriya}");
                }
                dobavit(m, "cascade", p.metka, "-menu " + h);
            } else {
                dobavit(m, "command", p.metka,
                        (p.deystvie ? "-command {talvo_deystvie " + *p.deystvie + "} " : std::string()) +
                            "-state " + sost);
            }
        }
        tk_.vypolnit("tk_popup " + m + " " + std::to_string(x) + " " + std::to_string(y));
        podpisat_menyu(m);
        podpisat_menyu(m + ".h");
    }

    void deystvie(const std::string& d) {
        if (d == "okno" && p_.pokazat_okno) p_.pokazat_okno(std::nullopt);
        if (d == "nastroyki" && p_.pokazat_okno) p_.pokazat_okno("nastroyki");
        if (d == "vsya_istoriya" && p_.pokazat_okno) p_.pokazat_okno("istoriya");
        if (d == "posledniya") {
            const std::vector<std::string> t = p_.istoriya->posledniye();
            if (!t.empty()) povtorit(t.front());
        }
        if (d == "skachat")
            skachat_novuyu(*p_.sost, [](const std::string& url) { return obnovlenie::otkryt(url); });
        if (d == "vyhod") vyyti();
    }

    void povtor(size_t i) {
        if (i < teksty_.size()) povtorit(teksty_[i]);
    }

    // The menu returns at once; the text goes in a moment later, once the menu is gone and the
    // person's window has its keys again.
    void povtorit(const std::string& tekst) {
        std::lock_guard<std::mutex> z(potoki_zamok_);
        potoki_.emplace_back([vstavit = p_.vstavit, sost = p_.sost, tekst] {
            nazvat_potok("povtor");
            std::this_thread::sleep_for(std::chrono::duration<double>(PAUZA_POVTORA_S));
            vstavit_snova(vstavit, *sost, tekst);
        });
    }

    void vyyti() {
        if (vyshel_) return;
        vyshel_ = true;
        tk_.vypolnit("destroy .");
        if (p_.bufer_pri_vyhode) p_.bufer_pri_vyhode();
        if (p_.pri_vyhode) p_.pri_vyhode();
    }

    ParametryTreya p_;
    Tk tk_;
    int razmer_ = RAZMER;
    std::vector<Pryamougolnik> monitory_;
    std::optional<x11::Lotok> lotok_;   // its connection stays for the tray's life
    unsigned long v_lotke_ = 0;         // the window the tray took in
    std::pair<int, int> kletka_{0, 0};  // the tray's cell
    std::string gde_;
    std::string vid_;
    std::string podpis_;
    bool podpis_vidna_ = false;
    std::pair<int, int> ukazatel_{0, 0};
    std::pair<int, int> ugol_{0, 0};
    std::vector<std::string> teksty_;
    long long menyu_n_ = 0;
    bool vyshel_ = false;
    std::mutex potoki_zamok_;
    std::vector<std::thread> potoki_;
};

}  // namespace

std::unique_ptr<TreySistemy> sozdat_trey(ParametryTreya p) {
    return std::make_unique<TreyLinux>(std::move(p));
}

}  // namespace talvo
