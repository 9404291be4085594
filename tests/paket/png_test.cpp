// The package's icon files: the PNG writer's chunks read back (lengths, CRC-32, IHDR, the rows inflated
// by zlib), and the tray's shapes drawn into pixels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "png.h"
#include "risovanie.h"

namespace talvo {
namespace {

std::uint32_t chislo(const std::string& s, size_t i) {
    return (std::uint32_t{static_cast<unsigned char>(s[i])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(s[i + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(s[i + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(s[i + 3])};
}

struct Kusok {
    std::string tip, dannye;
};

// The file's chunks in order, each one's CRC checked; a broken file fails the test.
std::vector<Kusok> kuski(const std::string& f) {
    std::vector<Kusok> r;
    EXPECT_EQ(f.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    for (size_t i = 8; i < f.size();) {
        const std::uint32_t n = chislo(f, i);
        if (i + 12 + n > f.size()) {
            ADD_FAILURE() << "chunk at " << i << " runs past the end";
            break;
        }
        const std::string telo = f.substr(i + 4, 4 + n);
        EXPECT_EQ(chislo(f, i + 8 + n),
                  ::crc32(0L, reinterpret_cast<const Bytef*>(telo.data()), static_cast<uInt>(telo.size())))
            << telo.substr(0, 4);
        r.push_back({telo.substr(0, 4), telo.substr(4)});
        i += 12 + n;
    }
    return r;
}

TEST(Png, KuskiChitayutsyaObratno) {
    // 3 × 2 pixels, every byte different, so a row or a byte out of place shows.
    std::vector<std::uint8_t> px(3 * 2 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::vector<Kusok> k = kuski(png(3, 2, px));
    ASSERT_EQ(k.size(), 3U);
    EXPECT_EQ(k[0].tip, "IHDR");
    EXPECT_EQ(k[0].dannye, std::string("\0\0\0\3\0\0\0\2\x08\x06\0\0\0", 13));
    EXPECT_EQ(k[1].tip, "IDAT");
    EXPECT_EQ(k[2].tip, "IEND");
    EXPECT_TRUE(k[2].dannye.empty());

    std::string stroki(2 * (1 + 3 * 4), '\xff');
    uLongf n = static_cast<uLongf>(stroki.size());
    ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(stroki.data()), &n,
                           reinterpret_cast<const Bytef*>(k[1].dannye.data()),
                           static_cast<uLong>(k[1].dannye.size())),
              Z_OK);
    ASSERT_EQ(n, stroki.size());
    for (size_t y = 0; y < 2; ++y) {
        EXPECT_EQ(stroki[y * 13], '\0') << "row " << y << " has no filter";
        EXPECT_EQ(stroki.substr(y * 13 + 1, 12), std::string(px.begin() + static_cast<long>(y * 12),
                                                             px.begin() + static_cast<long>(y * 12 + 12)));
    }
    EXPECT_THROW(png(3, 3, px), std::invalid_argument);
    EXPECT_THROW(png(0, 0, {}), std::invalid_argument);
}

TEST(Png, ZnachokIzFigurTreya) {
    // The ready icon: transparent corners, the dark ring at the edge, the state colour in the middle.
    for (const int r : {16, 48, 256}) {
        const std::vector<std::uint8_t> px = narisovat(figury("gotov", r), r);
        ASSERT_EQ(px.size(), static_cast<size_t>(r * r * 4));
        const auto pixel = [&](int x, int y) {
            const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(r) + static_cast<size_t>(x)) * 4;
            return std::vector<int>(px.begin() + static_cast<long>(i), px.begin() + static_cast<long>(i + 4));
        };
        EXPECT_EQ(pixel(0, 0)[3], 0) << r;
        EXPECT_EQ(pixel(r - 1, r - 1)[3], 0) << r;
        EXPECT_EQ(pixel(r / 2, r / 2), (std::vector<int>{0x4a, 0x6f, 0xa5, 255})) << r;
        EXPECT_EQ(pixel(r / 2, 0), (std::vector<int>{0x20, 0x20, 0x20, 255})) << r;
    }
    EXPECT_NE(svg(figury("gotov", 256), 256).find("fill=\"#4a6fa5\""), std::string::npos);
}

}  // namespace
}  // namespace talvo
