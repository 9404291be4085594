// The Linux tray's rules: the icon's size and place, the tooltip's place, what the icon draws, the
// menu's items, and what the menu's actions do with the state.
#include "ui/trey_linux.h"

#include <algorithm>
#include <cmath>

#include "yadro/config.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {

int razmer_ugla(std::optional<double> dpi) {
    // Zero, negative and non-finite values also fall back, so the scaling below sees only a
    // positive finite dpi.
    if (!dpi || !std::isfinite(*dpi) || *dpi <= 0) return RAZMER;
    const double r = std::round(RAZMER * *dpi / 96.0);
    // The icon grows but never shrinks: 144 dpi gives 30, while 72 dpi gives 15 and stays at 20.
    // The cap comes before the cast, because converting a double beyond int's range is undefined.
    return r > RAZMER ? static_cast<int>(std::min(r, 1000.0)) : RAZMER;
}

Pryamougolnik monitor_pod(int x, int y, const std::vector<Pryamougolnik>& monitory, int w, int h) {
    if (monitory.empty()) return {0, 0, w, h};
    // The right and bottom edges are exclusive, so with two 1920-wide monitors side by side x =
    // 1920 belongs to the second one only.
    for (const Pryamougolnik& m : monitory)
        if (m.x <= x && x < m.x + m.w && m.y <= y && y < m.y + m.h) return m;
    return monitory.front();
}

std::pair<int, int> ugol(const std::vector<Pryamougolnik>& monitory, int razmer, int w, int h) {
    const Pryamougolnik m = monitory.empty() ? Pryamougolnik{0, 0, w, h} : monitory.front();
    return {m.x + m.w - razmer - OTSTUP, m.y + m.h - razmer - OTSTUP};
}

std::pair<int, int> mesto_podpisi(int x, int y, int w, int h, const Pryamougolnik& m) {
    // The inner max lets the left edge win when the tooltip is wider than the monitor. On a
    // 1920-wide monitor starting at 0, x = 1900 with w = 200 gives 1780, pulled back to 1720.
    const int levo = std::min(std::max(x - 120, m.x), std::max(m.x + m.w - w, m.x));
    const int verh = std::min(std::max(y - h - 8, m.y), std::max(m.y + m.h - h, m.y));
    return {levo, verh};
}

std::optional<int> razmer_yacheyki(int w, int h, int seychas) {
    const int n = std::min(w, h);
    // The shorter side of the cell counts; one below 8 is ignored, and an unchanged side asks for
    // no resize.
    if (n < 8 || n == seychas) return std::nullopt;
    return n;
}

std::vector<Figura> figury(const std::string& kod, int r) {
    // Ring thickness by integer division: r = 64 gives 3, and the max keeps it at 1 for small
    // icons.
    const int t = std::max(1, r / 20);
    const std::string cvet = cvet_vida(kod);
    std::vector<Figura> f = {
        {true, {0, 0, r, r}, OBVODKA[0]},
        {true, {t, t, r - t, r - t}, OBVODKA[1]},
        {true, {2 * t, 2 * t, r - 2 * t, r - 2 * t}, cvet},
    };
    if (kod == "oshibka") {
        // The exclamation mark: its stroke and its dot.
        for (const auto& [x0, y0, x1, y1] : VOSKLICANIE)
            f.push_back({false, {x0 * r / 64, y0 * r / 64, x1 * r / 64, y1 * r / 64}, "#ffffff"});
    }
    return f;
}

std::vector<PunktMenyu> punkty_menyu(const Sostoyanie& sost, const Podskazka& podskazka, bool okno,
                                     bool posledniya) {
    const PunktMenyu razdelitel{"", "-", false};
    const auto [kod, podpis] = sost.seychas();
    std::vector<PunktMenyu> p;
    if (okno) p.push_back({yazyki::t("tr_otkryt"), "okno", true});
    p.push_back({stroka_sostoyaniya(kod, podpis, podskazka), std::nullopt, false});
    p.push_back(razdelitel);
    p.push_back({yazyki::t("tr_vstavit_posl"), "posledniya", posledniya});
    p.push_back({yazyki::t("tr_istoriya"), "istoriya", true});
    if (okno) p.push_back({yazyki::t("tr_nastroyki"), "nastroyki", true});
    p.push_back(razdelitel);
    if (const auto v = versiya_novoy(sost))
        p.push_back({yazyki::t("tr_skachat_novuyu", {{"v", *v}}), "skachat", true});
    p.push_back({"Talvo " + VERSION, std::nullopt, false});
    p.push_back({yazyki::t("tr_vyhod"), "vyhod", true});
    return p;
}

}  // namespace talvo
