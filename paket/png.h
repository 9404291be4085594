// PNG files of 8-bit RGBA pixels, for the icons the package installs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

// The PNG file of a w × h picture, rgba holding 4 bytes a pixel, rows from the top: the signature, IHDR,
// one IDAT with the rows compressed by zlib (each row led by filter byte 0, none), IEND. Throws
// std::invalid_argument when the sizes do not match, std::runtime_error when zlib fails.
std::string png(int w, int h, const std::vector<std::uint8_t>& rgba);

}  // namespace talvo
