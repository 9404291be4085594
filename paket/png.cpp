#include "png.h"

#include <zlib.h>

#include <stdexcept>

namespace talvo {

namespace {

void chislo(std::string& s, std::uint32_t v) {
    for (int sdvig = 24; sdvig >= 0; sdvig -= 8) s += static_cast<char>((v >> sdvig) & 0xff);
}

// A chunk: its data's length, type, data, and the CRC-32 of the type and the data.
void kusok(std::string& s, const char (&tip)[5], const std::string& dannye) {
    chislo(s, static_cast<std::uint32_t>(dannye.size()));
    const std::string telo = std::string(tip, 4) + dannye;
    s += telo;
    chislo(s, static_cast<std::uint32_t>(
                  ::crc32(0L, reinterpret_cast<const Bytef*>(telo.data()), static_cast<uInt>(telo.size()))));
}

}  // namespace

std::string png(int w, int h, const std::vector<std::uint8_t>& rgba) {
    if (w <= 0 || h <= 0 || rgba.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
        throw std::invalid_argument("png: " + std::to_string(rgba.size()) + " bytes for " +
                                    std::to_string(w) + "x" + std::to_string(h));
    const size_t stroka = static_cast<size_t>(w) * 4;
    std::string stroki;
    stroki.reserve((stroka + 1) * static_cast<size_t>(h));
    for (size_t y = 0; y < static_cast<size_t>(h); ++y) {
        stroki += '\0';
        stroki.append(reinterpret_cast<const char*>(rgba.data()) + y * stroka, stroka);
    }
    uLongf razmer = ::compressBound(static_cast<uLong>(stroki.size()));
    std::string szhato(razmer, '\0');
    if (::compress2(reinterpret_cast<Bytef*>(szhato.data()), &razmer,
                    reinterpret_cast<const Bytef*>(stroki.data()), static_cast<uLong>(stroki.size()),
                    Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("png: zlib did not compress");
    szhato.resize(razmer);

    std::string ihdr;
    chislo(ihdr, static_cast<std::uint32_t>(w));
    chislo(ihdr, static_cast<std::uint32_t>(h));
    ihdr +=
        std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, filters of method 0, no interlace
    std::string s("\x89PNG\r\n\x1a\n", 8);
    kusok(s, "IHDR", ihdr);
    kusok(s, "IDAT", szhato);
    kusok(s, "IEND", "");
    return s;
}

}  // namespace talvo
