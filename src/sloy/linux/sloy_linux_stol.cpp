// Small services through which the client talks to the Linux desktop: the environment of outside
// programs, links, notifications, autostart, and Tk windows (a message, the login dialog).
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "os/atomarno.h"
#include "sloy/linux/sloy_linux_stol.h"
#include "yadro/konsol.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace fs = std::filesystem;

bool upakovan(const Okruzhenie& env) {
    auto it = env.find("TALVO_PAKET");
    return it != env.end() && !it->second.empty();
}

fs::path svoy_exe() {
    std::error_code e;
    fs::path p = fs::read_symlink("/proc/self/exe", e);
    return e ? fs::path() : p;
}

Okruzhenie okruzhenie_dlya_detey(const Okruzhenie& env, bool packaged) {
    Okruzhenie r = env;
    if (!packaged) return r;
    if (auto it = env.find("LD_LIBRARY_PATH_ORIG"); it != env.end()) {
        r["LD_LIBRARY_PATH"] = it->second;
    } else {
        r.erase("LD_LIBRARY_PATH");
    }
    return r;
}

Okruzhenie okruzhenie_dlya_detey() {
    const Okruzhenie env = okruzhenie_processa();
    return okruzhenie_dlya_detey(env, upakovan(env));
}

bool otkryt_ssylku(const std::string& url, const Which& w) {
    static const std::regex FORMA(R"(https?://\S+)");
    if (!std::regex_match(url, FORMA) || !w("xdg-open")) return false;
    return zapustit_otdelno({"xdg-open", url}, okruzhenie_dlya_detey(), "xdg-open").has_value();
}

fs::path put_avtozapuska(const Okruzhenie& env) {
    auto znach = [&](const char* k) {
        auto it = env.find(k);
        return it == env.end() ? std::string() : it->second;
    };
    fs::path osnova;
    if (!znach("XDG_CONFIG_HOME").empty()) {
        osnova = znach("XDG_CONFIG_HOME");
    } else {
        std::string dom = znach("HOME");
        if (dom.empty()) {
            if (const passwd* p = ::getpwuid(::getuid()); p != nullptr && p->pw_dir != nullptr)
                dom = p->pw_dir;
        }
        osnova = fs::path(dom) / ".config";
    }
    return osnova / "autostart" / AVTOZAPUSK;
}

std::string exec_desktop(const std::string& path) {
    static const std::string KAVYCHKI = " \t\"'\\><~|&;$*?#()`";
    std::string s = path;
    if (s.find_first_of(KAVYCHKI) != std::string::npos) {
        std::string q = "\"";
        for (char c : s) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
            q += c;
        }
        s = q + "\"";
    }
    std::string r;
    for (char c : s) {
        if (c == '%')
            r += "%%";
        else
            r += c;
    }
    std::string f;
    for (char c : r) {
        if (c == '\\')
            f += "\\\\";
        else
            f += c;
    }
    return f;
}

std::string tekst_avtozapuska(const std::string& path) {
    std::string trye;
    for (char c : path) {
        if (c == '\\')
            trye += "\\\\";
        else
            trye += c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Talvo\n"
           "Comment=Диктовка: держите клавишу и говорите\n"
           "Exec=" +
           exec_desktop(path) +
           "\n"
           "TryExec=" +
           trye +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool avtozapusk(std::optional<bool> vkl, const Okruzhenie& env, bool packaged, const fs::path& exe) {
    const fs::path fail = put_avtozapuska(env);
    std::error_code e;
    if (vkl && !*vkl) {
        fs::remove(fail, e);
        if (e) log("автозапуск: " + e.message());
    }
    const fs::path put = exe.empty() ? svoy_exe() : exe;
    const std::string s = put.string();
    if (!vkl || !*vkl || !packaged || s.find('\n') != std::string::npos) return fs::exists(fail, e);
    const std::string tekst = tekst_avtozapuska(s);
    {
        std::ifstream f(fail, std::ios::binary);
        std::stringstream ss;
        if (f) {
            ss << f.rdbuf();
            if (ss.str() == tekst) return true;
        }
    }
    try {
        fs::create_directories(fail.parent_path());
        zapisat_atomarno(fail, tekst, log);
    } catch (const std::exception& x) {
        log("автозапуск: " + std::string(x.what()));
    }
    return fs::exists(fail, e);
}

bool uvedomit_stol(const std::string& tekst, const Which& w) {
    log("Talvo: " + tekst);
    if (!w("notify-send")) return false;
    return zapustit_otdelno({"notify-send", "-a", "Talvo", "Talvo", tekst}, okruzhenie_dlya_detey(),
                            "uvedomlenie")
        .has_value();
}

// ---- Tk ------------------------------------------------------------------------------------------

namespace {

const char* const SKRIPT_SOOBSHCHENIYA = R"TCL(
wm withdraw .
toplevel .m -class Talvo
wm title .m Talvo
wm attributes .m -topmost 1
label .m.l -text $::tekst -justify left -anchor w -wraplength 460
pack .m.l -padx 18 -pady 14 -anchor w
button .m.b -text $::ponyatno -command {set ::gotovo 1}
pack .m.b -pady {0 12}
update idletasks
set w [winfo reqwidth .m]
set h [winfo reqheight .m]
set x [expr {max(([winfo screenwidth .m] - $w) / 2, 0)}]
set y [expr {max(([winfo screenheight .m] - $h) / 3, 0)}]
wm geometry .m +$x+$y
wm protocol .m WM_DELETE_WINDOW {set ::gotovo 1}
after $::ms {set ::gotovo 1}
vwait ::gotovo
destroy .
)TCL";

const char* const SKRIPT_VHODA = R"TCL(
wm withdraw .
proc sprosit {metka skryt} {
    toplevel .d -class Talvo
    wm title .d Talvo
    label .d.l -text $metka -justify left -anchor w
    pack .d.l -padx 12 -pady {12 6} -anchor w
    set ::vvod ""
    entry .d.e -width 32 -textvariable ::vvod
    if {$skryt} { .d.e configure -show "\u2022" }
    pack .d.e -padx 12
    frame .d.k
    button .d.k.ok -text $::voyti -width 10 -default active -command {set ::itog 1}
    button .d.k.ot -text $::otmena -width 10 -command {set ::itog 0}
    pack .d.k.ok .d.k.ot -side left -padx 4
    pack .d.k -pady 12
    bind .d <Return> {set ::itog 1}
    bind .d <Escape> {set ::itog 0}
    wm protocol .d WM_DELETE_WINDOW {set ::itog 0}
    catch {tkwait visibility .d}
    focus -force .d.e
    catch {grab .d}
    set ::itog 0
    vwait ::itog
    set r [expr {$::itog ? $::vvod : ""}]
    catch {grab release .d}
    destroy .d
    return $r
}
set ::pochta [sprosit $::metka_pochta 0]
set ::parol ""
if {$::pochta ne ""} { set ::parol [sprosit $::metka_parol 1] }
destroy .
)TCL";

}  // namespace

bool okno_soobshcheniya(const std::string& tekst, double sekund) {
    Tk tk;
    if (!tk) return false;
    tk.zadat("tekst", tekst);
    tk.zadat("ponyatno", yazyki::t("ponyatno"));
    tk.zadat("ms", std::to_string(static_cast<long long>(sekund * 1000)));
    return tk.vypolnit(SKRIPT_SOOBSHCHENIYA);
}

std::optional<std::pair<std::string, std::string>> okno_vhoda_tk(const std::string& prichina) {
    Tk tk;
    if (!tk) return std::nullopt;
    tk.zadat("metka_pochta",
             prichina.empty() ? yazyki::t("dlg_pochta") : prichina + ".\n\n" + yazyki::t("dlg_pochta"));
    tk.zadat("metka_parol", yazyki::t("dlg_parol"));
    tk.zadat("voyti", yazyki::t("dlg_voyti"));
    tk.zadat("otmena", yazyki::t("dlg_otmena"));
    if (!tk.vypolnit(SKRIPT_VHODA)) return std::nullopt;
    return std::make_pair(tk.vzyat("pochta"), tk.vzyat("parol"));
}

std::string skazat_na_ekrane(const std::string& tekst, const Which& w,
                             const std::function<bool(const std::string&)>& okno) {
    log("Talvo: " + tekst);
    if (w("notify-send")) {
        const ItogProgrammy r =
            zapustit({"notify-send", "-a", "Talvo", "Talvo", tekst}, okruzhenie_dlya_detey(), "", 5.0);
        if (!r.prervan && r.kod == 0) return "uvedomlenie";
    }
    const bool pokazano = okno ? okno(tekst) : okno_soobshcheniya(tekst);
    return pokazano ? "okno" : "stderr";
}

}  // namespace talvo
