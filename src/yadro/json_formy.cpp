#include "yadro/json_formy.h"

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

std::string json_s_otstupom(const Json& j) { return j.dump(1, ' ', false, ZAMENA); }

std::string json_stroka(const Json& j) {
    std::string out;
    stroka_v(j, out);
    return out;
}

std::string json_szhato(const Json& j) { return j.dump(-1, ' ', true, ZAMENA); }

Json json_razobrat(const std::string& tekst) {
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
        case Json::value_t::boolean: return j.get<bool>() ? "True" : "False";
        case Json::value_t::null: return "None";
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
        default: return j.dump(-1, ' ', false, ZAMENA);
    }
}

}  // namespace talvo
