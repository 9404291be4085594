#include "sloy/zaglushka.h"

#include <system_error>

#include "os/fayl.h"
#include "yadro/json_formy.h"

namespace talvo {

namespace fs = std::filesystem;

Zaglushka::Zaglushka(std::optional<fs::path> fail, const Chasy& chasy)
    : fail_(std::move(fail)), chasy_(chasy) {}

void Zaglushka::zapis_start() {
    throw NeRealizovano("заглушка: микрофона нет, запись — файлом (--wav)");
}

std::string Zaglushka::zapis_stop() {
    throw NeRealizovano("");
}

void Zaglushka::vstavit(const std::string& tekst) {
    std::lock_guard<std::mutex> z(zamok_);
    if (fail_) {
        Json j = Json::object();
        j["t"] = chasy_.seychas();
        j["text"] = tekst;
        const std::string stroka = json_stroka(j) + "\n";
        // One write of the whole line on a file opened for appending: lines never interleave.
        std::error_code oshibka;
        const Deskriptor d = otkryt_fayl(*fail_, Otkrytie::dopisyvanie, oshibka, 0644);
        if (!d) throw fs::filesystem_error("open", *fail_, oshibka);
        if ((oshibka = zapisat_razom(d, stroka))) throw fs::filesystem_error("write", *fail_, oshibka);
    }
    vstavki_.push_back(tekst);
}

std::vector<std::string> Zaglushka::vstavki() const {
    std::lock_guard<std::mutex> z(zamok_);
    return vstavki_;
}

}  // namespace talvo
