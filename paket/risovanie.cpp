#include "risovanie.h"

#include <stdexcept>

namespace talvo {

namespace {

void proverit_cvet(const std::string& cvet) {
    if (cvet.size() != 7 || cvet[0] != '#') throw std::invalid_argument("цвет не #rrggbb: " + cvet);
}

}  // namespace

std::string svg(const std::vector<Figura>& figury, int r) {
    const std::string n = std::to_string(r);
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n + "\" height=\"" + n +
                    "\" viewBox=\"0 0 " + n + " " + n + "\">\n";
    for (const Figura& f : figury) {
        proverit_cvet(f.cvet);
        const auto [x0, y0, x1, y1] = f.ramka;
        if (f.oval) {
            s += " <ellipse cx=\"" + std::to_string((x0 + x1) / 2.0) + "\" cy=\"" +
                 std::to_string((y0 + y1) / 2.0) + "\" rx=\"" + std::to_string((x1 - x0) / 2.0) + "\" ry=\"" +
                 std::to_string((y1 - y0) / 2.0) + "\" fill=\"" + f.cvet + "\"/>\n";
        } else {
            s += " <rect x=\"" + std::to_string(x0) + "\" y=\"" + std::to_string(y0) + "\" width=\"" +
                 std::to_string(x1 - x0) + "\" height=\"" + std::to_string(y1 - y0) + "\" fill=\"" + f.cvet +
                 "\"/>\n";
        }
    }
    return s + "</svg>\n";
}

}  // namespace talvo
