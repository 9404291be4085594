#include "kontrol.h"

#include "akkaunty.h"

namespace stend {

namespace {

std::optional<std::string> razobrat(const Json& j, Sboy& s) {
    if (!j.is_object()) return "сбой — JSON-объект";
    if (!j.contains("put") || !j["put"].is_string() || j["put"].get<std::string>().empty() ||
        j["put"].get<std::string>()[0] != '/')
        return "put — путь, начинающийся с /";
    s.put = j["put"];
    for (const auto& [k, v] : j.items()) {
        if (k == "put") continue;
        if (k == "status") {
            if (!v.is_number_integer() || v.get<int>() < 100 || v.get<int>() > 599)
                return "status — целое 100…599";
            s.status = v.get<int>();
        } else if (k == "telo") {
            s.telo = v;
        } else if (k == "zaderzhka_ms") {
            if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 600000)
                return "zaderzhka_ms — целое 0…600000";
            s.zaderzhka_ms = v.get<int>();
        } else if (k == "obryv") {
            if (!v.is_boolean()) return "obryv — true/false";
            s.obryv = v;
        } else if (k == "raz") {
            if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 1000000)
                return "raz — целое ≥ 0";
            s.raz = v.get<int>();
        } else if (k == "route") {
            if (!v.is_string()) return "route — строка";
            s.route = v.get<std::string>();
        } else if (k == "error") {
            if (!v.is_string() || v.get<std::string>().empty()) return "error — непустая строка";
            s.error = v.get<std::string>();
        } else if (k == "error_srazu") {
            if (!v.is_boolean()) return "error_srazu — true/false";
            s.error_srazu = v;
        } else if (k == "molchat") {
            if (!v.is_boolean()) return "molchat — true/false";
            s.molchat = v;
        } else if (k == "deadline_ms") {
            if (!v.is_number_integer() || v.get<long long>() < 0) return "deadline_ms — целое ≥ 0";
            s.deadline_ms = v.get<long long>();
        } else if (k == "esli_tekst") {
            if (!v.is_string()) return "esli_tekst — строка";
            s.esli_tekst = v.get<std::string>();
        } else {
            return "неизвестное поле " + k;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Kontrol::dobavit(const Json& j) {
    std::vector<Sboy> novye;
    const Json spisok = j.is_array() ? j : Json::array({j});
    for (const auto& e : spisok) {
        Sboy s;
        if (auto o = razobrat(e, s)) return o;
        novye.push_back(std::move(s));
    }
    std::lock_guard<std::mutex> z(zamok_);
    sboi_.insert(sboi_.end(), novye.begin(), novye.end());
    return std::nullopt;
}

std::optional<Sboy> Kontrol::vzyat(const std::string& put, const std::optional<std::string>& tekst) {
    std::lock_guard<std::mutex> z(zamok_);
    for (auto it = sboi_.begin(); it != sboi_.end(); ++it) {
        if (put.rfind(it->put, 0) != 0 || it->esli_tekst != tekst) continue;
        Sboy s = *it;
        if (it->raz > 0 && --it->raz == 0) sboi_.erase(it);
        return s;
    }
    return std::nullopt;
}

void Kontrol::zapisat(Zapis z) {
    z.t_otvet = seychas_s();
    std::lock_guard<std::mutex> zz(zamok_);
    zapisi_.push_back(std::move(z));
}

Json Kontrol::zhurnal() const {
    std::lock_guard<std::mutex> z(zamok_);
    Json v = Json::array();
    for (const auto& e : zapisi_)
        v.push_back({{"t", e.t},
                     {"soed", e.soed},
                     {"t_otvet", e.t_otvet},
                     {"metod", e.metod},
                     {"put", e.put},
                     {"query", e.query},
                     {"status", e.status},
                     {"content_type", e.content_type},
                     {"bajt", e.bajt},
                     {"dlit_s", e.dlit_s ? Json(*e.dlit_s) : Json(nullptr)},
                     {"tekst", e.tekst ? Json(*e.tekst) : Json(nullptr)}});
    return v;
}

void Kontrol::sbros() {
    std::lock_guard<std::mutex> z(zamok_);
    sboi_.clear();
    zapisi_.clear();
}

}  // namespace stend
