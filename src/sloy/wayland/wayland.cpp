#include "sloy/wayland/wayland.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "sloy/linux/sloy_linux_stol.h"
#include "sloy/sloy_vstavka.h"
#include "yadro/utf8.h"

namespace talvo {

namespace {

BuferWl::Zapusk zapusk_po_umolchaniyu(BuferWl::Zapusk z) {
    if (z) return z;
    return [](const std::vector<std::string>& argv, const std::string& vhod, double limit_s) {
        return zapustit(argv, okruzhenie_dlya_detey(), vhod, limit_s);
    };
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
        if (tip == "text/uri-list" || tip == "x-special/gnome-copied-files" ||
            tip == "application/x-kde-cutselection" || tip.rfind("image/", 0) == 0 ||
            tip.rfind("audio/", 0) == 0 || tip.rfind("video/", 0) == 0) {
            return std::nullopt;
        }
        if (tip.rfind("text/plain", 0) == 0 || tip == "UTF8_STRING" || tip == "STRING" || tip == "TEXT")
            tekst = true;
    }
    if (!tekst) return std::nullopt;
    const ItogProgrammy t = z_({"wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8"}, "", 2.0);
    if (t.prervan || t.kod != 0 || !utf8::veren(t.vyvod)) return std::nullopt;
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
    // A CR LF pair or a lone CR is a line break like LF, pressed as Shift+Enter.
    std::vector<std::string> stroki(1);
    for (size_t i = 0; i < tekst.size(); ++i) {
        if (tekst[i] == '\r' || tekst[i] == '\n') {
            if (tekst[i] == '\r' && i + 1 < tekst.size() && tekst[i + 1] == '\n') ++i;
            stroki.emplace_back();
        } else {
            stroki.back() += tekst[i];
        }
    }
    for (size_t i = 0; i < stroki.size(); ++i) {
        if (i > 0) {
            std::vector<std::string> a{"ydotool", "key"};
            a.insert(a.end(), SHIFT_ENTER.begin(), SHIFT_ENTER.end());
            const ItogProgrammy r = z_(a, "", 5.0);
            if (r.prervan || r.kod != 0) throw OshibkaOS("ydotool не нажал Shift+Enter");
        }
        if (stroki[i].empty()) continue;
        // The text goes on ydotool's standard input: a command line is readable by every local user
        // in the process list.
        const ItogProgrammy r = z_({"ydotool", "type", "--file", "-"}, stroki[i], 30.0);
        if (r.prervan || r.kod != 0) throw OshibkaOS("ydotool не напечатал текст");
    }
}

}  // namespace talvo
