/*
 * Builds the page by filling three markers of the embedded template: language, direction and
 * strings table. sobrat() settles the language and gathers the tables, _js() turns them into
 * script text through the recursive zapisat(), and vstavit() puts each piece in place. A missing
 * marker raises std::logic_error.
 */
#include "okno/stranica.h"

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "yazyki/yazyki.h"

namespace talvo::okno {

// The page's HTML, made into bytes at build time from stranica.html.
extern const unsigned char SHABLON_STRANICY[];
extern const std::size_t DLINA_SHABLONA;

namespace {

bool identifikator(const std::string& s) {
    if (s.empty()) return false;
    auto bukva = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!bukva(s[0])) return false;
    for (char c : s)
        if (!bukva(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

void zapisat(const Json& j, std::string& out) {
    if (j.is_object()) {
        out += '{';
        bool pervyy = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!pervyy) out += ',';
            pervyy = false;
            out += identifikator(it.key())
                       ? it.key()
                       : Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ':';
            zapisat(it.value(), out);
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < j.size(); ++i) {
            if (i) out += ',';
            zapisat(j[i], out);
        }
        out += ']';
    } else {
        // Invalid UTF-8 is written as replacement characters; the default handler would throw and
        // the page would not be built.
        out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// Replaces the one occurrence of a marker of the template.
void vstavit(std::string& shablon, std::string_view metka, const std::string& chem) {
    const auto i = shablon.find(metka);
    if (i == std::string::npos) throw std::logic_error("в шаблоне страницы нет " + std::string(metka));
    shablon.replace(i, metka.size(), chem);
}

}  // namespace

std::string _js(const Json& tablica) {
    std::string s;
    zapisat(tablica, s);
    std::string out;
    out.reserve(s.size() + s.size() / 64);
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        // In a script string `\/` is simply `/`, so "</b>" written as "<\/b>" keeps its value.
        // Keys holding these characters are always quoted, so the backslash lands inside a string.
        if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/') out += '\\';
    }
    return out;
}

std::string sobrat(std::optional<std::string> kod) {
    std::string k = kod ? *kod : yazyki::tekushchiy();
    // An unknown code becomes English, for the tables as well as the language and direction.
    if (!yazyki::izvestnyy(k)) k = "en";
    Json t = Json::object();
    t["ru"] = yazyki::stroki_yazyka("ru");
    t["en"] = yazyki::stroki_yazyka("en");
    if (k != "ru" && k != "en") t[k] = yazyki::vse_stroki(k);
    std::string s(reinterpret_cast<const char*>(SHABLON_STRANICY), DLINA_SHABLONA);
    vstavit(s, "@LANG@", k);
    vstavit(s, "@DIR@", yazyki::rtl(k) ? "rtl" : "ltr");
    // The strings go in last: a text that happens to contain "@DIR@" cannot be mistaken for the
    // template's marker.
    vstavit(s, "@STROKI@", _js(t));
    return s;
}

}  // namespace talvo::okno
