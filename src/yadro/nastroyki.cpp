#include "yadro/nastroyki.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "os/atomarno.h"
#include "yadro/obshchee.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {
std::string https_shlyuza() {
    std::string s = GATEWAY_URL;
    if (s.rfind("wss://", 0) == 0) return "https://" + s.substr(6);
    if (s.rfind("ws://", 0) == 0) return "http://" + s.substr(5);
    return s;
}

// Allowed values of the checked keys; the fallback of each is "".
const std::vector<std::pair<std::string, std::vector<std::string>>>& dopustimo() {
    static const auto tablica = [] {
        std::vector<std::string> yazyk = {""};
        for (const auto& [kod, imya] : yazyki::YAZYKI) yazyk.push_back(kod);
        return std::vector<std::pair<std::string, std::vector<std::string>>>{
            {"rezhim_obrabotki", {"", "econom", "premium"}},
            {"yazyk", yazyk},
            {"znakomstvo", {"", "pokazat", "proydeno"}},
        };
    }();
    return tablica;
}

bool odin_iz(const std::vector<std::string>& spisok, const std::string& k) {
    return std::find(spisok.begin(), spisok.end(), k) != spisok.end();
}

// The whole file as an object; throws with the text that the journal line carries.
Json prochitat_obekt(const fs::path& put) {
    std::ifstream f(put, std::ios::binary);
    if (!f) throw std::runtime_error(std::string("не открыт: ") + std::strerror(errno));
    std::stringstream ss;
    ss << f.rdbuf();
    Json j = json_razobrat(ss.str());
    if (!j.is_object()) throw std::runtime_error("не объект");
    return j;
}

void zhurnal(const Log& log, const std::string& stroka) {
    if (log) log(stroka);
}
}  // namespace

const std::string GATEWAY_HTTPS_URL = https_shlyuza();
const std::vector<std::string> KLYUCHI_UMOLCHANIY = {"hotkey", "rezhim_klavishi", "mikrofon", "vstavka",
                                                     "zvuki",  "feed_url",        "hub_log",  "hub_token"};
const std::vector<std::string> NEOBYAZATELNYE = {"avtozapusk", "podskazki"};
const std::vector<std::string> KLYUCHI_OKNA = {"rezhim_obrabotki", "uroven", "yazyk", "gateway_url",
                                               "znakomstvo"};
const std::vector<std::string> DA = {"true", "1", "yes", "on"};

Nastroyki::Nastroyki(Json karta) : karta_(std::move(karta)) {}

Json Nastroyki::poluchit(const std::string& klyuch) const {
    std::shared_lock z(zamok_);
    auto it = karta_.find(klyuch);
    return it == karta_.end() ? Json() : *it;
}

bool Nastroyki::est(const std::string& klyuch) const {
    std::shared_lock z(zamok_);
    return karta_.contains(klyuch);
}

void Nastroyki::postavit(const std::string& klyuch, Json znachenie) {
    std::unique_lock z(zamok_);
    karta_[klyuch] = std::move(znachenie);
}

void Nastroyki::ubrat(const std::string& klyuch) {
    std::unique_lock z(zamok_);
    karta_.erase(klyuch);
}

std::string Nastroyki::stroka(const std::string& klyuch, const std::string& zapas) const {
    Json v = poluchit(klyuch);
    return v.is_string() ? v.get<std::string>() : zapas;
}

bool Nastroyki::flag(const std::string& klyuch, bool zapas) const {
    Json v = poluchit(klyuch);
    if (v.is_null()) return zapas;
    return v.is_boolean() && v.get<bool>();
}

Json Nastroyki::snimok() const {
    std::shared_lock z(zamok_);
    return karta_;
}

Json umolchaniya(const std::string& kabinet, const std::string& platform) {
    return Json{{"hotkey", platform == "linux" ? HOTKEY_LINUX : "right alt"},
                {"rezhim_klavishi", "pereklyuchatel"},
                {"mikrofon", ""},
                {"vstavka", "bufer"},
                {"zvuki", true},
                {"feed_url", ot_kabineta(kabinet, platform).feed_url},
                {"hub_log", false},
                {"hub_token", ""}};
}

bool bulevo(const std::string& klyuch, const Json& znachenie, const Log& log) {
    if (znachenie.is_boolean()) return znachenie.get<bool>();
    if (znachenie.is_string()) {
        std::string s = znachenie.get<std::string>();
        const auto probel = [](unsigned char c) { return std::isspace(c) != 0; };
        while (!s.empty() && probel(static_cast<unsigned char>(s.back()))) s.pop_back();
        size_t nachalo = 0;
        while (nachalo < s.size() && probel(static_cast<unsigned char>(s[nachalo]))) ++nachalo;
        s = s.substr(nachalo);
        s = malenkimi_ascii(s);
        if (odin_iz(DA, s)) return true;
    }
    zhurnal(log, "настройки: " + klyuch + "=" + json_literal(znachenie) + " — не bool, считаю False");
    return false;
}

Json& ispravit(Json& karta, const Log& log) {
    for (const auto& [klyuch, razresheno] : dopustimo()) {
        auto it = karta.find(klyuch);
        if (it == karta.end()) continue;
        if (it->is_string() && odin_iz(razresheno, it->get<std::string>())) continue;
        std::string spisok = "(";
        for (size_t i = 0; i < razresheno.size(); ++i) {
            if (i > 0) spisok += ", ";
            spisok += json_literal(Json(razresheno[i]));
        }
        spisok += ")";
        zhurnal(log, "настройки: " + klyuch + "=" + json_literal(*it) + " — не из " + spisok + ", беру ''");
        *it = "";
    }
    if (auto it = karta.find("uroven"); it != karta.end()) {
        static const std::regex ID_UROVNYA("[a-z]{1,16}");
        const bool goden =
            it->is_string() && (it->get_ref<const std::string&>().empty() ||
                                std::regex_match(it->get_ref<const std::string&>(), ID_UROVNYA));
        if (!goden) {
            zhurnal(log, "настройки: uroven=" + json_literal(*it) + " — не id уровня, беру по умолчанию");
            *it = "";
        }
    }
    return karta;
}

std::shared_ptr<Nastroyki> zagruzit(const fs::path& papka, const Log& log, const std::string& kabinet,
                                    const std::string& platform, const Sreda& sreda) {
    Json karta = umolchaniya(kabinet, platform);
    const fs::path put = papka / FAYL_NASTROEK;
    std::error_code e;
    if (fs::exists(put, e)) {
        try {
            Json fayl = prochitat_obekt(put);
            for (const auto& [k, v] : fayl.items()) {
                if (odin_iz(KLYUCHI_UMOLCHANIY, k) || odin_iz(NEOBYAZATELNYE, k) ||
                    odin_iz(KLYUCHI_OKNA, k)) {
                    karta[k] = v;
                }
            }
        } catch (const std::exception& oshibka) {
            karta = umolchaniya(kabinet, platform);
            zhurnal(log,
                    "настройки: " + utf8::iz_puti(put) + " не прочитан (" + oshibka.what() + ") — умолчания");
        }
    }
    for (const char* k : {"zvuki", "hub_log", "avtozapusk", "podskazki"}) {
        if (auto it = karta.find(k); it != karta.end()) *it = bulevo(k, *it, log);
    }
    if (auto token = sreda("TALVO_HUB_TOKEN"); token && !token->empty()) karta["hub_token"] = *token;
    ispravit(karta, log);
    return std::make_shared<Nastroyki>(std::move(karta));
}

void sohranit(const fs::path& papka, const Json& izmeneniya, const Log& log) {
    const fs::path put = papka / FAYL_NASTROEK;
    Json soderzhimoe = Json::object();
    std::error_code e;
    if (fs::exists(put, e)) {
        try {
            soderzhimoe = prochitat_obekt(put);
        } catch (const std::exception& oshibka) {
            zhurnal(log, "настройки: " + utf8::iz_puti(put) + " не прочитан (" + oshibka.what() +
                             ") — пишу только изменения");
            soderzhimoe = Json::object();
        }
    }
    for (const auto& [k, v] : izmeneniya.items()) soderzhimoe[k] = v;
    zapisat_atomarno(put, json_s_otstupom(soderzhimoe) + "\n", log);
}

}  // namespace talvo
