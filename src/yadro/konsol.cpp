#include "yadro/konsol.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "yadro/obshchee.h"
#include "yadro/zhurnal.h"

namespace talvo {

namespace {
std::mutex zamok_konsoli;
std::optional<std::vector<std::string>> uderzhannye;  // console lines held back during a question
std::shared_ptr<Zhurnal> zhurnal_fayl;                // read and replaced atomically
}  // namespace

std::string shtamp_konsoli(double moment) {
    return moment_s_ms(moment, "%H:%M:%S");
}

void log(const std::string& syroy) {
    const std::string tekst = bezopasnaya_stroka(syroy);
    const std::string stroka = shtamp_konsoli(nastoyashchie_chasy().seychas()) + " " + tekst + "\n";
    {
        std::lock_guard<std::mutex> z(zamok_konsoli);
        if (uderzhannye) {
            uderzhannye->push_back(stroka);
        } else if (stdout != nullptr && ::fileno(stdout) >= 0) {
            std::fwrite(stroka.data(), 1, stroka.size(), stdout);
            std::fflush(stdout);
        }
    }
    if (auto z = std::atomic_load(&zhurnal_fayl)) (*z)(tekst);
}

UderzhatKonsol::UderzhatKonsol() {
    std::lock_guard<std::mutex> z(zamok_konsoli);
    uderzhannye.emplace();
}

UderzhatKonsol::~UderzhatKonsol() {
    std::lock_guard<std::mutex> z(zamok_konsoli);
    if (!uderzhannye) return;
    for (const auto& s : *uderzhannye) std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
    uderzhannye.reset();
}

std::shared_ptr<Zhurnal> otkrytyy_zhurnal() {
    return std::atomic_load(&zhurnal_fayl);
}

void zadat_zhurnal_fayl(std::shared_ptr<Zhurnal> zhurnal) {
    std::atomic_store(&zhurnal_fayl, std::move(zhurnal));
}

}  // namespace talvo
