#include "yazyki/yazyki.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>

#include "os/sistema.h"
#include "yadro/obshchee.h"

namespace talvo::yazyki {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> YAZYKI = {
    {"ru", "Русский"},  {"en", "English"},    {"ar", "العربية"},   {"de", "Deutsch"},
    {"es", "Español"},  {"fr", "Français"},   {"hi", "हिन्दी"},     {"id", "Bahasa Indonesia"},
    {"it", "Italiano"}, {"ja", "日本語"},     {"kk", "Қазақша"},   {"ko", "한국어"},
    {"ky", "Кыргызча"}, {"ne", "नेपाली"},      {"pt", "Português"}, {"th", "ไทย"},
    {"tr", "Türkçe"},   {"vi", "Tiếng Việt"}, {"zh", "中文"},
};
const std::vector<std::string> RTL = {"ar"};
const std::vector<std::string> ZAPAS = {"en", "ru"};
const std::map<std::string, std::string> SINONIMY = {
    {"in", "id"}, {"iw", "he"}, {"zh_hans", "zh"}, {"zh_hant", "zh"}};

bool izvestnyy(const std::string& kod) {
    return std::any_of(YAZYKI.begin(), YAZYKI.end(), [&](const auto& p) { return p.first == kod; });
}

namespace {

std::mutex zamok_kesha;
std::optional<fs::path> papka_zadana;
std::map<std::string, std::shared_ptr<const Json>> kesh;

std::mutex zamok_yazyka;
std::string obshchiy_yazyk = "ru";
thread_local std::optional<std::string> prinuditelnyy;

fs::path papka_programmy() {
    const fs::path exe = put_programmy();
    return exe.empty() ? fs::path() : exe.parent_path();
}

fs::path nayti_papku() {
    const fs::path ryadom = papka_programmy();
    for (const fs::path& p : {ryadom / "yazyki", ryadom / ".." / "share" / "talvo-desktop" / "yazyki",
                              fs::path(TALVO_YAZYKI_USTANOVKA), fs::path(TALVO_YAZYKI_ISHODNIK)}) {
        std::error_code e;
        if (!p.empty() && fs::exists(p / "ru.json", e)) return p;
    }
    return fs::path(TALVO_YAZYKI_ISHODNIK);
}

std::shared_ptr<const Json> prochitat(const fs::path& put) {
    std::ifstream f(put, std::ios::binary);
    if (!f) return std::make_shared<const Json>(Json::object());
    std::stringstream ss;
    ss << f.rdbuf();
    Json j = Json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::make_shared<const Json>(Json::object());
    return std::make_shared<const Json>(std::move(j));
}

// null, "" and {} count as absent everywhere.
bool est(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_string() && v.get_ref<const std::string&>().empty()) return false;
    if (v.is_object() && v.empty()) return false;
    return true;
}

const Json* znachenie(const Json& tablica, const std::string& klyuch) {
    auto it = tablica.find(klyuch);
    if (it == tablica.end() || !est(*it)) return nullptr;
    return &*it;
}

std::vector<std::string> cepochka() {
    std::vector<std::string> c = {tekushchiy()};
    for (const auto& z : ZAPAS)
        if (std::find(c.begin(), c.end(), z) == c.end()) c.push_back(z);
    return c;
}

std::string zapolnit(const std::string& shablon, const Znacheniya& znacheniya) {
    std::string out;
    out.reserve(shablon.size());
    for (size_t i = 0; i < shablon.size();) {
        const char c = shablon[i];
        if (c == '{' && i + 1 < shablon.size() && shablon[i + 1] == '{') {
            out += '{';
            i += 2;
        } else if (c == '}' && i + 1 < shablon.size() && shablon[i + 1] == '}') {
            out += '}';
            i += 2;
        } else if (c == '{') {
            const size_t konec = shablon.find('}', i + 1);
            if (konec == std::string::npos) {
                out += shablon.substr(i);
                break;
            }
            const std::string imya = shablon.substr(i + 1, konec - i - 1);
            auto it = std::find_if(znacheniya.begin(), znacheniya.end(),
                                   [&](const auto& p) { return p.first == imya; });
            if (it != znacheniya.end()) {
                out += it->second;
            } else {
                out += shablon.substr(i, konec - i + 1);
            }
            i = konec + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string chislo_tekstom(double n) {
    if (std::isfinite(n) && std::nearbyint(n) == n && std::fabs(n) < 1e15) {
        return std::to_string(static_cast<long long>(n));
    }
    return chislo_kratko(n);
}

}  // namespace

fs::path papka() {
    std::lock_guard<std::mutex> z(zamok_kesha);
    if (!papka_zadana) papka_zadana = nayti_papku();
    return *papka_zadana;
}

void zadat_papku(const fs::path& p) {
    std::lock_guard<std::mutex> z(zamok_kesha);
    papka_zadana = p;
    kesh.clear();
}

fs::path fail(const std::string& kod) {
    return papka() / (kod + ".json");
}

const Json& stroki_yazyka(const std::string& kod) {
    const fs::path put = fail(kod);
    std::lock_guard<std::mutex> z(zamok_kesha);
    auto it = kesh.find(kod);
    if (it == kesh.end()) it = kesh.emplace(kod, prochitat(put)).first;
    // Tables are never dropped while the process runs (only a test's zadat_papku clears them).
    return *it->second;
}

std::optional<std::string> kod_iz(const std::optional<std::string>& lokal) {
    if (!lokal) return std::nullopt;
    std::string s = *lokal;
    const auto probel = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && probel(static_cast<unsigned char>(s.back()))) s.pop_back();
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(),
                                        [&](char c) { return probel(static_cast<unsigned char>(c)); }));
    if (s.empty()) return std::nullopt;
    s = malenkimi_ascii(s);
    if (auto p = s.find('.'); p != std::string::npos) s.resize(p);
    if (auto p = s.find('@'); p != std::string::npos) s.resize(p);
    std::replace(s.begin(), s.end(), '-', '_');
    if (auto it = SINONIMY.find(s); it != SINONIMY.end()) {
        return izvestnyy(it->second) ? std::optional(it->second) : std::nullopt;
    }
    std::string osnova = s.substr(0, s.find('_'));
    if (auto it = SINONIMY.find(osnova); it != SINONIMY.end()) osnova = it->second;
    if (izvestnyy(osnova)) return osnova;
    return std::nullopt;
}

std::vector<std::string> lokali_windows() {
    return yazyki_polzovatelya();
}

std::vector<std::string> kandidaty(const Sreda& sreda, bool windows,
                                   const ChitatelLokaleyWindows& windows_lokali) {
    if (windows) return windows_lokali ? windows_lokali() : std::vector<std::string>{};
    std::vector<std::string> out;
    const std::string language = sreda("LANGUAGE").value_or("");
    std::string kusok;
    std::istringstream ss(language);
    while (std::getline(ss, kusok, ':')) out.push_back(kusok);
    if (language.empty()) out.push_back("");
    for (const char* imya : {"LC_ALL", "LC_MESSAGES", "LANG"}) out.push_back(sreda(imya).value_or(""));
    return out;
}

std::string sistemnyy(const Sreda& sreda, bool windows, const ChitatelLokaleyWindows& windows_lokali) {
    for (const auto& k : kandidaty(sreda, windows, windows_lokali)) {
        if (auto kod = kod_iz(k)) return *kod;
    }
    return "en";
}

std::string vybrat(const Json& nastroyka, const Sreda& sreda, bool windows) {
    if (nastroyka.is_string() && izvestnyy(nastroyka.get<std::string>())) return nastroyka.get<std::string>();
    return sistemnyy(sreda, windows);
}

std::string ustanovit(const Json& nastroyka, const Sreda& sreda, bool windows) {
    std::string kod = vybrat(nastroyka, sreda, windows);
    std::lock_guard<std::mutex> z(zamok_yazyka);
    obshchiy_yazyk = kod;
    return kod;
}

std::string tekushchiy() {
    if (prinuditelnyy) return *prinuditelnyy;
    return dlya_servera();
}

std::string dlya_servera() {
    std::lock_guard<std::mutex> z(zamok_yazyka);
    return obshchiy_yazyk;
}

PoRusski::PoRusski() : prezhniy_(prinuditelnyy) {
    prinuditelnyy = "ru";
}
PoRusski::~PoRusski() {
    prinuditelnyy = prezhniy_;
}

bool rtl(const std::optional<std::string>& kod) {
    const std::string k = kod.value_or(tekushchiy());
    return std::find(RTL.begin(), RTL.end(), k) != RTL.end();
}

namespace {
const Json* nayti_stroku(const std::string& klyuch) {
    for (const auto& kod : cepochka()) {
        if (const Json* v = znachenie(stroki_yazyka(kod), klyuch)) return v;
    }
    return nullptr;
}
}  // namespace

std::string t(const std::string& klyuch) {
    const Json* v = nayti_stroku(klyuch);
    if (v == nullptr || !v->is_string()) return "";
    return v->get<std::string>();
}

std::string t(const std::string& klyuch, const Znacheniya& znacheniya) {
    const Json* v = nayti_stroku(klyuch);
    if (v == nullptr || !v->is_string()) return "";
    return zapolnit(v->get<std::string>(), znacheniya);
}

std::string forma(double n, const std::optional<std::string>& kod) {
    const std::string k = kod.value_or(tekushchiy());
    const std::uint64_t x =
        static_cast<std::uint64_t>(std::fabs(std::trunc(n)) < 1.8e19 ? std::fabs(std::trunc(n)) : 0);
    const std::uint64_t a = x % 10, b = x % 100;
    if (k == "ru") {
        if (a == 1 && b != 11) return "one";
        if (a >= 2 && a <= 4 && !(b >= 12 && b <= 14)) return "few";
        return "many";
    }
    if (k == "ar") {
        if (x == 0) return "zero";
        if (x == 1) return "one";
        if (x == 2) return "two";
        if (b >= 3 && b <= 10) return "few";
        if (b >= 11 && b <= 99) return "many";
        return "other";
    }
    if (k == "fr" || k == "pt" || k == "hi") return x <= 1 ? "one" : "other";
    if (k == "ja" || k == "ko" || k == "zh" || k == "th" || k == "vi" || k == "id") return "other";
    return x == 1 ? "one" : "other";
}

std::string mn(double n, const std::string& klyuch, const Znacheniya& znacheniya) {
    for (const auto& kod : cepochka()) {
        const Json* obj = znachenie(stroki_yazyka(kod), klyuch);
        if (obj == nullptr || !obj->is_object()) continue;
        auto stroka_kategorii = [&](const std::string& kat) -> const std::string* {
            auto it = obj->find(kat);
            if (it == obj->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
                return nullptr;
            return &it->get_ref<const std::string&>();
        };
        const std::string* s = stroka_kategorii(forma(n, kod));
        if (s == nullptr) s = stroka_kategorii("other");
        if (s == nullptr) s = stroka_kategorii("many");
        if (s == nullptr) {
            for (const auto& [kat, v] : obj->items()) {
                if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
                    s = &v.get_ref<const std::string&>();
                    break;
                }
            }
        }
        if (s == nullptr) return "";
        Znacheniya z = {{"n", chislo_tekstom(n)}};
        z.insert(z.end(), znacheniya.begin(), znacheniya.end());
        return zapolnit(*s, z);
    }
    return "";
}

std::string imya_klavishi(const std::string& imya, const std::string& zapasnoe) {
    for (const auto& kod : cepochka()) {
        const Json* keys = znachenie(stroki_yazyka(kod), "keys");
        if (keys == nullptr || !keys->is_object()) continue;
        if (const Json* v = znachenie(*keys, imya); v != nullptr && v->is_string())
            return v->get<std::string>();
    }
    if (!zapasnoe.empty()) return zapasnoe;
    return zaglavnymi_ascii(imya);
}

Json vse_stroki(const std::optional<std::string>& kod) {
    Json itog = Json::object();
    for (const std::string& k : {std::string("ru"), std::string("en"), kod.value_or(tekushchiy())}) {
        for (const auto& [klyuch, v] : stroki_yazyka(k).items()) {
            if (!est(v)) continue;
            if (klyuch == "keys" && v.is_object() && itog.contains("keys") && itog["keys"].is_object()) {
                for (const auto& [imya, nazvanie] : v.items()) {
                    if (est(nazvanie)) itog["keys"][imya] = nazvanie;
                }
            } else {
                itog[klyuch] = v;
            }
        }
    }
    return itog;
}

Obrazec::Obrazec(const std::string& shablon) {
    std::string re;
    for (size_t i = 0; i < shablon.size();) {
        const char c = shablon[i];
        if ((c == '{' || c == '}') && i + 1 < shablon.size() && shablon[i + 1] == c) {
            re += '\\';
            re += c;
            i += 2;
            continue;
        }
        if (c == '{') {
            const size_t konec = shablon.find('}', i + 1);
            if (konec != std::string::npos) {
                imena_.push_back(shablon.substr(i + 1, konec - i - 1));
                re += "([\\s\\S]+?)";
                i = konec + 1;
                continue;
            }
        }
        if (std::string_view("^$\\.*+?()[]{}|/").find(c) != std::string_view::npos) re += '\\';
        re += c;
        ++i;
    }
    re_ = std::regex(re, std::regex::ECMAScript);
}

std::optional<std::map<std::string, std::string>> Obrazec::razobrat(const std::string& tekst) const {
    std::smatch m;
    if (!std::regex_match(tekst, m, re_)) return std::nullopt;
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < imena_.size(); ++i) out.emplace(imena_[i], m[i + 1].str());
    return out;
}

Obrazec obrazec(const std::string& klyuch) {
    return Obrazec(t(klyuch));
}

std::optional<std::string> yazyk_ustanovki(const ChitatelUstanovki& chitatel) {
    if (!chitatel) return std::nullopt;
    try {
        return chitatel();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> iz_ustanovki(const Json& nastroyka, const std::optional<std::string>& ustanovki,
                                        const Sreda& sreda, bool windows) {
    const bool pusto = nastroyka.is_null() || (nastroyka.is_string() && nastroyka.get<std::string>().empty());
    if (!pusto || !ustanovki || !izvestnyy(*ustanovki)) return std::nullopt;
    if (*ustanovki == sistemnyy(sreda, windows)) return std::nullopt;
    return ustanovki;
}

}  // namespace talvo::yazyki
