// The tray icon's picture, the same on every desktop: a dark ring, a white ring, the state's colour
// inside, and for trouble a white exclamation mark. Shapes are painted in order onto a transparent
// square; each pixel is the mean of 4 × 4 samples, so the round edges are smooth.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

// One shape: a filled oval or rectangle whose box runs from (x0, y0) to (x1, y1) on the pixel grid
// (the far edges are not covered: a box of 0..20 spans 20 pixels), in a colour "#rrggbb".
struct Figura {
    bool oval = true;
    std::array<int, 4> ramka{};
    std::string cvet;
    bool operator==(const Figura&) const = default;
};

// The fill colour of an icon kind; an unknown kind draws as ready.
std::string cvet_vida(const std::string& kod);

// The exclamation mark of trouble on the 64-pixel grid: its stroke and its dot, corners included.
inline constexpr std::array<int, 4> VOSKLICANIE[2] = {{29, 14, 35, 40}, {29, 46, 35, 52}};

// The shapes painted in order on an r × r transparent square, as RGBA rows from the top.
std::vector<std::uint8_t> narisovat(const std::vector<Figura>& figury, int r);

// The notification-area icon of a kind at a side: the 64-pixel layout scaled by razmer ÷ 64, every
// coordinate rounded to the nearest integer with halves to even; each box holds both corner pixels.
// The boxes are given as drawn (a box with corners 0 and 63 covers 64 pixels: its far edge is 64).
std::vector<Figura> figury_risunka(const std::string& kod, int razmer = 64);
// Its pixels: RGBA rows from the top, razmer × razmer.
std::vector<std::uint8_t> risunok(const std::string& kod, int razmer = 64);

}  // namespace talvo
