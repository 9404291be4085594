#include "set/servery.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "os/atomarno.h"
#include "os/imya_potoka.h"
#include "set/net.h"
#include "yadro/config.h"
#include "yadro/oshibki.h"

namespace talvo {

namespace fs = std::filesystem;

namespace {

const std::regex& re_ws() {
    static const std::regex re(R"(^(wss://[a-z0-9.\-]+|ws://(127\.0\.0\.1|localhost):[0-9]{1,5})$)");
    return re;
}
const std::regex& re_https() {
    static const std::regex re(R"(^(https://[a-z0-9.\-]+|http://(127\.0\.0\.1|localhost):[0-9]{1,5})$)");
    return re;
}

bool sovpadaet(const Json& o, const char* klyuch, const std::regex& re) {
    auto it = o.find(klyuch);
    if (it == o.end() || !it->is_string()) return false;
    return std::regex_match(it->get<std::string>(), re);
}

std::string bez_slesha(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string v_https(const std::string& s) {
    if (s.rfind("wss://", 0) == 0) return "https://" + s.substr(6);
    if (s.rfind("ws://", 0) == 0) return "http://" + s.substr(5);
    return s;
}

std::string tekst_polya(const Json& o, const char* klyuch) {
    auto it = o.find(klyuch);
    if (it == o.end()) return "None";
    if (it->is_string()) return it->get<std::string>();
    return json_literal(*it);
}

}  // namespace

bool goden(const Json& otvet) {
    if (!otvet.is_object()) return false;
    auto sh = otvet.find("schema");
    if (sh == otvet.end() || !sh->is_number() || sh->get<double>() != 1.0) return false;
    return sovpadaet(otvet, "gateway_ws", re_ws()) && sovpadaet(otvet, "gateway", re_https()) &&
           sovpadaet(otvet, "batch", re_https()) && sovpadaet(otvet, "video", re_https());
}

std::optional<Json> kesh(const fs::path& papka) {
    std::ifstream f(papka / FAIL_SERVEROV, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    try {
        Json j = json_razobrat(ss.str());
        if (goden(j)) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<Json> obnovit(const fs::path& papka, const std::string& ruchka, double taymaut,
                            const Log& zhurnal) {
    auto zapis = [&](const std::string& s) {
        if (zhurnal) zhurnal(s);
    };
    Json otvet;
    try {
        Zapros z;
        z.adres = ruchka;
        z.taymaut = taymaut;
        z.predel = 65536;
        z.zagolovki = {{"User-Agent", UA()}};
        const Otvet o = otkryt(z);
        if (o.status != 200) {
            zapis("адреса: ручка " + ruchka + ": HTTPError: HTTP " + std::to_string(o.status) + " — прежние");
            return std::nullopt;
        }
        otvet = json_razobrat(o.tekst);
    } catch (const std::exception& e) {
        zapis("адреса: ручка " + ruchka + ": " + vid_i_tekst(e) + " — прежние");
        return std::nullopt;
    }
    if (!goden(otvet)) {
        std::string schema = "?";
        if (otvet.is_object()) schema = tekst_polya(otvet, "schema");
        zapis("адреса: ручка " + ruchka + ": ответ негоден (schema " + schema + ") — прежние");
        return std::nullopt;
    }
    try {
        zapisat_atomarno(papka / FAIL_SERVEROV, json_szhato(otvet), zapis);
    } catch (const std::exception& e) {
        zapis("адреса: кэш не записан (" + vid_i_tekst(e) + ")");
    }
    return otvet;
}

Adresa::Adresa(fs::path papka, std::optional<std::string> ruchka, std::optional<std::string> batch_yavno,
               std::optional<std::string> gateway_ws_yavno, double period, Log zhurnal, Poluchit poluchit)
    : papka_(std::move(papka)),
      ruchka_(std::move(ruchka)),
      batch_yavno_(batch_yavno && !batch_yavno->empty() ? batch_yavno : std::nullopt),
      gateway_ws_yavno_(std::move(gateway_ws_yavno)),
      period_(period),
      zhurnal_(std::move(zhurnal)),
      poluchit_(std::move(poluchit)) {
    if (auto k = kesh(papka_)) otvet_ = std::make_shared<const Json>(std::move(*k));
}

Adresa::~Adresa() {
    stop();
    if (potok_.joinable()) potok_.join();
}

std::string Adresa::batch() const {
    if (batch_yavno_) return *batch_yavno_;
    if (auto o = tekushchiy()) return bez_slesha(o->at("batch").get<std::string>());
    return BATCH_URL;
}

std::string Adresa::gateway_ws() const {
    if (gateway_ws_yavno_) return *gateway_ws_yavno_;
    if (auto o = tekushchiy()) return bez_slesha(o->at("gateway_ws").get<std::string>());
    return GATEWAY_URL;
}

std::string Adresa::gateway() const {
    if (gateway_ws_yavno_ && !gateway_ws_yavno_->empty()) return v_https(bez_slesha(*gateway_ws_yavno_));
    if (auto o = tekushchiy()) return o->at("gateway").get<std::string>();
    return v_https(GATEWAY_URL);
}

bool Adresa::osvezhit() {
    if (!ruchka_) return false;
    auto svezhiy = poluchit_(papka_, *ruchka_, 3, zhurnal_);
    if (!svezhiy) return false;
    auto prezhniy = tekushchiy();
    if (!prezhniy || *prezhniy != *svezhiy) {
        std::string stroka = "адреса: регион " + tekst_polya(*svezhiy, "region") + " (ручка) — батч " +
                             tekst_polya(*svezhiy, "batch") + ", поток " +
                             tekst_polya(*svezhiy, "gateway_ws");
        if (batch_yavno_ || gateway_ws_yavno_) stroka += " · явный флаг сильнее";
        zhurnal(stroka);
    }
    std::atomic_store(&otvet_,
                      std::shared_ptr<const Json>(std::make_shared<const Json>(std::move(*svezhiy))));
    return true;
}

Adresa& Adresa::start() {
    if (!ruchka_ || potok_.joinable()) return *this;
    potok_ = std::thread([this] {
        nazvat_potok("servery");
        for (;;) {
            try {
                osvezhit();
            } catch (const std::exception& e) {
                zhurnal(std::string("адреса: ") + vid_i_tekst(e));
            }
            std::unique_lock<std::mutex> z(zamok_);
            if (signal_.wait_for(z, std::chrono::duration<double>(period_), [&] { return stop_; })) return;
        }
    });
    return *this;
}

void Adresa::stop() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        stop_ = true;
    }
    signal_.notify_all();
}

}  // namespace talvo
