// The package's icon drawn from the tray's own shapes: pixels for the PNG files, and an SVG copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/trey_linux.h"

namespace talvo {

// The shapes painted in order on an r × r transparent square, as RGBA rows from the top; each pixel is
// the mean of 4 × 4 samples, so the round edges are smooth.
std::vector<std::uint8_t> narisovat(const std::vector<Figura>& figury, int r);
// The same shapes as an SVG image of side r.
std::string svg(const std::vector<Figura>& figury, int r);

}  // namespace talvo
