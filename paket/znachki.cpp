// Draws the package's icons into a folder laid out as the hicolor theme: <n>x<n>/apps/talvo-desktop.png
// for every size the menus ask for, and scalable/apps/talvo-desktop.svg. The icon is the tray's "ready"
// icon, drawn by the tray's own shapes.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "png.h"
#include "risovanie.h"

namespace {

void zapisat(const std::filesystem::path& put, const std::string& dannye) {
    std::filesystem::create_directories(put.parent_path());
    std::ofstream f(put, std::ios::binary | std::ios::trunc);
    f << dannye;
    if (!f.flush()) throw std::runtime_error("не записан " + put.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "использование: talvo_znachki ПАПКА\n";
        return 2;
    }
    const std::filesystem::path papka = argv[1];
    try {
        for (const int n : {16, 22, 24, 32, 48, 64, 128, 256}) {
            const std::string imya = std::to_string(n) + "x" + std::to_string(n);
            zapisat(papka / imya / "apps" / "talvo-desktop.png",
                    talvo::png(n, n, talvo::narisovat(talvo::figury("gotov", n), n)));
        }
        zapisat(papka / "scalable" / "apps" / "talvo-desktop.svg",
                talvo::svg(talvo::figury("gotov", 256), 256));
    } catch (const std::exception& e) {
        std::cerr << "talvo_znachki: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
