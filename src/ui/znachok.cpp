/*
 * Builds the icon in two steps: a kind and a side become a list of scaled, coloured shapes, and
 * the list is then sampled into RGBA pixels. The steps share only that list, whose order is the
 * stacking order. Nothing is kept between calls.
 */
#include "ui/znachok.h"

#include <cmath>
#include <stdexcept>

#include "ui/trey.h"

namespace talvo {

namespace {

constexpr int VYBOROK = 4;  // samples a pixel has along each side
constexpr int SETKA = 64;   // the grid the icon is laid out on

std::array<int, 3> rgb(const std::string& cvet) {
    if (cvet.size() != 7 || cvet[0] != '#') throw std::invalid_argument("цвет не #rrggbb: " + cvet);
    std::array<int, 3> c{};
    for (size_t i = 0; i < 3; ++i) c[i] = std::stoi(cvet.substr(1 + 2 * i, 2), nullptr, 16);
    return c;
}

// A rectangle is half-open, so boxes sharing an edge do not both claim a sample. An oval is tested
// by scaling the offset from its centre by the radii and comparing with the unit circle.
bool vnutri(const Figura& f, double x, double y) {
    const auto [x0, y0, x1, y1] = f.ramka;
    if (!f.oval) return x >= x0 && x < x1 && y >= y0 && y < y1;
    const double rx = (x1 - x0) / 2.0, ry = (y1 - y0) / 2.0;
    // An empty box holds nothing, and leaving here avoids dividing by zero below.
    if (rx <= 0 || ry <= 0) return false;
    const double dx = (x - (x0 + rx)) / rx, dy = (y - (y0 + ry)) / ry;
    return dx * dx + dy * dy <= 1.0;
}

}  // namespace

std::string cvet_vida(const std::string& kod) {
    for (const VidIkonki& v : VID)
        if (kod == v.kod) return v.cvet;
    return VID[0].cvet;
}

std::vector<std::uint8_t> narisovat(const std::vector<Figura>& figury, int r) {
    std::vector<std::array<int, 3>> cveta;
    // Colours are parsed once, so a malformed one throws before any pixel is painted.
    for (const Figura& f : figury) cveta.push_back(rgb(f.cvet));
    std::vector<std::uint8_t> px(static_cast<size_t>(r) * static_cast<size_t>(r) * 4, 0);
    for (int y = 0; y < r; ++y) {
        for (int x = 0; x < r; ++x) {
            std::array<int, 3> summa{};
            int pokryto = 0;
            for (int sy = 0; sy < VYBOROK; ++sy) {
                for (int sx = 0; sx < VYBOROK; ++sx) {
                    // Samples sit at cell centres: pixel 0 is probed at 0.125, 0.375, 0.625 and
                    // 0.875.
                    const double tx = x + (sx + 0.5) / VYBOROK, ty = y + (sy + 0.5) / VYBOROK;
                    // The last shape that holds the sample is on top.
                    for (size_t i = figury.size(); i-- > 0;) {
                        if (!vnutri(figury[i], tx, ty)) continue;
                        for (size_t k = 0; k < 3; ++k) summa[k] += cveta[i][k];
                        ++pokryto;
                        break;
                    }
                }
            }
            std::uint8_t* p =
                &px[(static_cast<size_t>(y) * static_cast<size_t>(r) + static_cast<size_t>(x)) * 4];
            if (pokryto == 0) continue;
            // The colour is the mean of the covered samples only, and alpha alone carries the
            // coverage: white over 8 of 16 samples gives 255 with alpha 128, not a greyed edge.
            for (size_t k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>(std::lround(static_cast<double>(summa[k]) / pokryto));
            p[3] = static_cast<std::uint8_t>(std::lround(255.0 * pokryto / (VYBOROK * VYBOROK)));
        }
    }
    return px;
}

std::vector<Figura> figury_risunka(const std::string& kod, int razmer) {
    // Halves go to the even integer: at 32 pixels 29 becomes 14 and 35 becomes 18.
    auto k = [razmer](int v) {
        return static_cast<int>(std::nearbyint(v * static_cast<double>(razmer) / SETKA));
    };
    auto ramka = [&k](std::array<int, 4> b) {
        // The one is added after scaling: at side 32, 55 scales to 27.5, rounds to 28 and gives
        // the far edge 29.
        return std::array<int, 4>{k(b[0]), k(b[1]), k(b[2]) + 1, k(b[3]) + 1};
    };
    std::vector<Figura> f = {
        {true, ramka({0, 0, 63, 63}), "#202124"},
        {true, ramka({4, 4, 59, 59}), "#ffffff"},
        {true, ramka({8, 8, 55, 55}), cvet_vida(kod)},
    };
    if (kod == "oshibka")
        for (const auto& b : VOSKLICANIE) f.push_back({false, ramka(b), "#ffffff"});
    return f;
}

std::vector<std::uint8_t> risunok(const std::string& kod, int razmer) {
    return narisovat(figury_risunka(kod, razmer), razmer);
}

}  // namespace talvo
