#include "yadro/json_formy.h"

#include <algorithm>
#include <stdexcept>

namespace talvo {

namespace {
constexpr auto ZAMENA = nlohmann::detail::error_handler_t::replace;

void stroka_v(const Json& j, std::string& out) {
    if (j.is_object()) {
        out += '{';
        bool pervyy = true;
        for (const auto& [k, v] : j.items()) {
            if (!pervyy) out += ", ";
            pervyy = false;
            out += Json(k).dump(-1, ' ', false, ZAMENA);
            out += ": ";
            stroka_v(v, out);
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        bool pervyy = true;
        for (const auto& v : j) {
            if (!pervyy) out += ", ";
            pervyy = false;
            stroka_v(v, out);
        }
        out += ']';
    } else {
        out += j.dump(-1, ' ', false, ZAMENA);
    }
}
}  // namespace

std::string json_s_otstupom(const Json& j) {
    return j.dump(1, ' ', false, ZAMENA);
}

std::string json_stroka(const Json& j) {
    std::string out;
    stroka_v(j, out);
    return out;
}

std::string json_szhato(const Json& j) {
    return j.dump(-1, ' ', true, ZAMENA);
}

namespace {
// The deepest nesting of brackets outside strings, counted without recursion; stops past the limit.
size_t glubina(const std::string& tekst, size_t predel) {
    size_t g = 0;
    size_t samaya = 0;
    bool v_stroke = false;
    bool ekran = false;
    for (char c : tekst) {
        if (v_stroke) {
            if (ekran)
                ekran = false;
            else if (c == '\\')
                ekran = true;
            else if (c == '"')
                v_stroke = false;
        } else if (c == '"') {
            v_stroke = true;
        } else if (c == '[' || c == '{') {
            samaya = std::max(samaya, ++g);
            if (samaya > predel) break;
        } else if ((c == ']' || c == '}') && g > 0) {
            --g;
        }
    }
    return samaya;
}
}  // namespace

Json json_razobrat(const std::string& tekst) {
    if (glubina(tekst, GLUBINA_JSON) > GLUBINA_JSON)
        throw std::runtime_error("вложенность глубже " + std::to_string(GLUBINA_JSON) + " уровней");
    try {
        return Json::parse(tekst);
    } catch (const Json::exception& e) {
        // nlohmann's messages start with "[json.exception.parse_error.101] "; keep the readable part.
        std::string s = e.what();
        if (auto p = s.find("] "); p != std::string::npos) s = s.substr(p + 2);
        throw std::runtime_error(s);
    }
}

std::string json_literal(const Json& j) {
    switch (j.type()) {
        case Json::value_t::string: {
            std::string s = "'";
            for (char c : j.get_ref<const std::string&>()) {
                if (c == '\'' || c == '\\') s += '\\';
                s += c;
            }
            return s + "'";
        }
        case Json::value_t::boolean:
            return j.get<bool>() ? "True" : "False";
        case Json::value_t::null:
            return "None";
        case Json::value_t::array: {
            std::string s = "[";
            bool pervyy = true;
            for (const auto& v : j) {
                if (!pervyy) s += ", ";
                pervyy = false;
                s += json_literal(v);
            }
            return s + "]";
        }
        case Json::value_t::object: {
            std::string s = "{";
            bool pervyy = true;
            for (const auto& [k, v] : j.items()) {
                if (!pervyy) s += ", ";
                pervyy = false;
                s += json_literal(Json(k)) + ": " + json_literal(v);
            }
            return s + "}";
        }
        default:
            return j.dump(-1, ' ', false, ZAMENA);
    }
}

}  // namespace talvo
