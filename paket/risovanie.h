// The package's icon drawn from the tray's own shapes: pixels for the PNG files, and an SVG copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/trey_linux.h"
#include "ui/znachok.h"

namespace talvo {

// The same shapes as an SVG image of side r.
std::string svg(const std::vector<Figura>& figury, int r);

}  // namespace talvo
