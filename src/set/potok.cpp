// Live sessions: one recording streamed to the gateway while it is spoken, bound to its queue number at
// release, and the engine's sender that uses the live text or falls back to one batch send.
#include "set/potok.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include "os/imya_potoka.h"
#include "yadro/config.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace {

std::string bez_slesha(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// URL-safe Base64 with missing padding added; characters outside the alphabets are skipped.
std::optional<std::string> iz_base64_url(const std::string& s) {
    std::string out;
    std::uint32_t nakopleno = 0;
    int bitov = 0;
    std::size_t znakov = 0;
    for (const char c : s) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-' || c == '+')
            v = 62;
        else if (c == '_' || c == '/')
            v = 63;
        else if (c == '=')
            break;
        if (v < 0) continue;
        ++znakov;
        nakopleno = (nakopleno << 6) | static_cast<std::uint32_t>(v);
        bitov += 6;
        if (bitov >= 8) {
            bitov -= 8;
            out.push_back(static_cast<char>((nakopleno >> bitov) & 0xFF));
        }
    }
    if (znakov % 4 == 1) return std::nullopt;
    return out;
}

// A value read as a number the lenient way tokens carry it; nothing when it is not one.
std::optional<double> kak_chislo(const Json& v) {
    if (v.is_null()) return 0.0;
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string s = obrezat(v.get<std::string>());
        if (s.empty()) return 0.0;
        try {
            std::size_t poz = 0;
            const double d = std::stod(s, &poz);
            if (poz != s.size()) return std::nullopt;
            return d;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if ((v.is_array() || v.is_object()) && v.empty()) return 0.0;
    return std::nullopt;
}

// A message of the gateway as a JSON object; a binary message counts as an empty one.
Json kak_obekt(const Soobshchenie& s) {
    if (s.vid == Vid::bayty) return Json::object();
    Json j = json_razobrat(s.dannye);
    if (!j.is_object()) throw std::invalid_argument("сообщение гейтвея не объект JSON");
    return j;
}

std::string kak_tekst(const Json& m, const char* klyuch) {
    const auto it = m.find(klyuch);
    if (it == m.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return json_literal(*it);
}

// The value of one query parameter, as written.
std::string parametr(const std::string& url, const std::string& imya) {
    const std::size_t vopros = url.find('?');
    if (vopros == std::string::npos) return "";
    std::size_t i = vopros + 1;
    while (i <= url.size()) {
        std::size_t konec = url.find('&', i);
        if (konec == std::string::npos) konec = url.size();
        const std::string para = url.substr(i, konec - i);
        if (para.rfind(imya + "=", 0) == 0) return para.substr(imya.size() + 1);
        i = konec + 1;
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<bool> premium_po_tokenu(const std::string& token) {
    const std::size_t a = token.find('.');
    if (a == std::string::npos) return std::nullopt;
    const std::size_t b = token.find('.', a + 1);
    if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return std::nullopt;
    const auto sredina = iz_base64_url(token.substr(a + 1, b - a - 1));
    if (!sredina) return std::nullopt;
    Json p;
    try {
        p = json_razobrat(*sredina);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!p.is_object()) return std::nullopt;
    if (const auto t = p.find("tier"); t != p.end() && t->is_string() && t->get<std::string>() == "premium")
        return true;
    const auto m = p.find("premium_minutes");
    const auto minuty = m == p.end() ? std::optional<double>(0.0) : kak_chislo(*m);
    if (!minuty) return std::nullopt;
    return *minuty > 0;
}

std::string procent(std::string_view s) {
    static constexpr const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '.' || c == '-' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

std::string adres_potoka(const std::string& gw, const std::string& token) {
    return bez_slesha(gw) + "/v2/live?token=" + procent(token) +
           "&rate=16000&codec=pcm&speed=fast&polish=off&client=talvo-desktop&ver=" + procent(VERSION) +
           "&lang=" + procent(yazyki::dlya_servera());
}

// ---------------------------------------------------------------------------------------------
// Sessiya

Sessiya::Sessiya(Adres adres, Log zhurnal, Otkryt otkryt, const Chasy* chasy, Predely predely)
    : adres_(std::move(adres)),
      zhurnal_(std::move(zhurnal)),
      otkryt_(std::move(otkryt)),
      chasy_(chasy != nullptr ? *chasy : nastoyashchie_chasy()),
      predely_(predely),
      t_start_(chasy_.monotonno()) {
    if (!otkryt_)
        otkryt_ = [](const std::string& url, double timeout) -> std::shared_ptr<Kanal> {
            return WS::otkryt(url, timeout);
        };
    if (!zhurnal_) zhurnal_ = [](const std::string&) {};
}

Sessiya::~Sessiya() = default;

void Sessiya::start() {
    auto ya = shared_from_this();
    {
        std::lock_guard<std::mutex> z(zamok_);
        ++zhivyh_potokov_;
    }
    std::thread([ya] {
        nazvat_potok("potok");
        ya->zhizn();
        ya->potok_konchilsya();
    }).detach();
}

void Sessiya::potok_konchilsya() {
    std::lock_guard<std::mutex> z(zamok_);
    --zhivyh_potokov_;
    potoki_konchilis_.notify_all();
}

bool Sessiya::zhdat_potoki(double sekund) const {
    std::unique_lock<std::mutex> z(zamok_);
    return potoki_konchilis_.wait_for(z, std::chrono::duration<double>(sekund),
                                      [this] { return zhivyh_potokov_ == 0; });
}

void Sessiya::zhizn() {
    try {
        const std::optional<std::string> url = adres_();
        if (!url) {
            zavershit(std::nullopt, "не премиум-класс — батчем");
            return;
        }
        const std::string lang = parametr(*url, "lang");
        zhurnal_("поток: открываю, lang=" + (lang.empty() ? std::string("—") : lang));
        std::shared_ptr<Kanal> ws = otkryt_(*url, predely_.svyaz);
        {
            std::unique_lock<std::mutex> z(zamok_);
            if (zavershena_) {
                z.unlock();
                ws->zakryt();
                return;
            }
            ws_ = ws;
        }
        const Json pervoe = kak_obekt(ws->poluchit());
        const std::string event = kak_tekst(pervoe, "event");
        if (event == "error") {
            oshibka_shlyuza(pervoe, false);
            return;
        }
        const std::string route = kak_tekst(pervoe, "route");
        {
            std::lock_guard<std::mutex> z(zamok_);
            route_ = route;
        }
        if (event != "ready" || route != "fast") {
            zavershit(std::nullopt, "гейтвей повёз бы маршрутом '" + (route.empty() ? event : route) +
                                        "', не fast — закрыто без end, батчем");
            return;
        }
        ws->ustanovit_srok(std::nullopt);
        {
            auto ya = shared_from_this();
            std::lock_guard<std::mutex> z(zamok_);
            ++zhivyh_potokov_;
            std::thread([ya, ws] {
                nazvat_potok("potok-chtenie");
                ya->chtenie(ws);
                ya->potok_konchilsya();
            }).detach();
        }
        for (;;) {
            Element e;
            {
                std::unique_lock<std::mutex> z(zamok_);
                ochered_.wait(z, [this] { return zavershena_ || !iskhod_.empty(); });
                if (zavershena_) return;
                e = std::move(iskhod_.front());
                iskhod_.pop_front();
            }
            if (e.chto == Element::kusok) {
                ws->poslat({Vid::bayty, std::move(e.dannye)});
            } else if (e.chto == Element::otmena) {
                return;
            } else {
                ws->poslat({Vid::tekst, R"({"event":"end"})"});
                std::lock_guard<std::mutex> z(zamok_);
                t_end_ = chasy_.monotonno();
                gotovo_.notify_all();
                return;
            }
        }
    } catch (const std::exception& e) {
        zavershit(std::nullopt, vid_i_tekst(e));
    }
}

void Sessiya::chtenie(std::shared_ptr<Kanal> ws) {
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> z(zamok_);
                if (zavershena_) return;
            }
            const Json m = kak_obekt(ws->poluchit());
            const std::string event = kak_tekst(m, "event");
            std::optional<double> deadline;
            if (event == "working") {
                const auto it = m.find("deadlineMs");
                if (it != m.end()) {
                    const auto d = kak_chislo(*it);
                    if (!d || !std::isfinite(*d)) throw std::invalid_argument("deadlineMs не число");
                    if (std::trunc(*d) != 0) deadline = std::trunc(*d);
                }
            }
            {
                // The sign of life and the deadline it brings change together: a waiter never sees one
                // without the other.
                std::lock_guard<std::mutex> z(zamok_);
                if (zavershena_) return;
                if (t_end_) t_zhizn_ = chasy_.monotonno();
                if (deadline) deadline_ms_ = deadline;
            }
            if (event == "final") {
                const auto it = m.find("text");
                std::string text;
                if (it != m.end() && !it->is_null()) {
                    if (!it->is_string()) throw std::invalid_argument("text в final не строка");
                    text = it->get<std::string>();
                }
                {
                    std::lock_guard<std::mutex> z(zamok_);
                    final_soobshchenie_ = m;
                }
                const auto r = m.find("route");
                const std::string route =
                    r == m.end() ? "None" : (r->is_string() ? r->get<std::string>() : json_literal(*r));
                zavershit(text, "final route=" + route);
                return;
            } else if (event == "error") {
                oshibka_shlyuza(m, true);
                return;
            }
        }
    } catch (const std::exception& e) {
        zavershit(std::nullopt, vid_i_tekst(e));
    }
}

void Sessiya::oshibka_shlyuza(const Json& m, bool posle_ready) {
    const std::string reason = kak_tekst(m, "reason");
    std::optional<std::string> detail;
    if (const auto it = m.find("detail"); it != m.end() && !it->is_null()) {
        const std::string d = obrezat(it->is_string() ? it->get<std::string>() : json_literal(*it));
        if (!d.empty()) detail = d;
    }
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (zavershena_) return;
        reason_ = reason;
        detail_ = detail;
    }
    if (posle_ready && reason == "empty_input_transcription") {
        zavershit(std::string(), "речи нет (empty_input_transcription)");
    } else {
        zavershit(std::nullopt, "error " + reason);
    }
}

void Sessiya::zavershit(std::optional<std::string> text, std::string prichina) {
    std::shared_ptr<Kanal> ws;
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (zavershena_) return;
        zavershena_ = true;
        text_ = std::move(text);
        prichina_ = std::move(prichina);
        ws = ws_;
        iskhod_.clear();
        gotovo_.notify_all();
        ochered_.notify_all();
    }
    if (ws) ws->zakryt();
}

void Sessiya::kusok(std::string_view b) {
    std::lock_guard<std::mutex> z(zamok_);
    if (zavershena_) return;
    iskhod_.push_back({Element::kusok, std::string(b)});
    ochered_.notify_one();
}

void Sessiya::konec() {
    std::lock_guard<std::mutex> z(zamok_);
    t_konec_ = chasy_.monotonno();
    if (zavershena_) return;
    iskhod_.push_back({Element::konec, {}});
    ochered_.notify_one();
}

void Sessiya::otmena() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (!zavershena_) {
            iskhod_.push_back({Element::otmena, {}});
            ochered_.notify_one();
        }
    }
    zavershit(std::nullopt, "отмена");
}

std::optional<std::string> Sessiya::srok_vyshel_pod_zamkom() const {
    const double seychas = chasy_.monotonno();
    if (!t_end_) {
        if (t_konec_ && seychas - *t_konec_ > predely_.svyaz)
            return "end не ушёл за " + chislo_kratko(predely_.svyaz) + " с после стопа";
        return std::nullopt;
    }
    // The deadline counts from the end message; silence from the last message after it.
    const double predel = deadline_ms_ ? *deadline_ms_ / 1000.0 : predely_.final_;
    if (seychas - *t_end_ > predel) return "нет final за " + chislo_kratko(predel) + " с после end";
    if (seychas - (t_zhizn_ ? *t_zhizn_ : *t_end_) > predely_.tishina)
        return "гейтвей молчит " + chislo_kratko(predely_.tishina) + " с после end";
    return std::nullopt;
}

std::optional<std::string> Sessiya::srok_vyshel() const {
    std::lock_guard<std::mutex> z(zamok_);
    return srok_vyshel_pod_zamkom();
}

Itog Sessiya::itog() {
    std::unique_lock<std::mutex> z(zamok_);
    while (!zavershena_) {
        if (const auto sdat = srok_vyshel_pod_zamkom()) {
            z.unlock();
            zavershit(std::nullopt, *sdat);
            z.lock();
            continue;
        }
        gotovo_.wait_for(z, std::chrono::duration<double>(SHAG_OZHIDANIYA_S));
    }
    return {text_, prichina_};
}

bool Sessiya::zavershena() const {
    std::lock_guard<std::mutex> z(zamok_);
    return zavershena_;
}
std::optional<std::string> Sessiya::reason() const {
    std::lock_guard<std::mutex> z(zamok_);
    return reason_;
}
std::optional<std::string> Sessiya::detail() const {
    std::lock_guard<std::mutex> z(zamok_);
    return detail_;
}
std::string Sessiya::route() const {
    std::lock_guard<std::mutex> z(zamok_);
    return route_;
}
Json Sessiya::final_() const {
    std::lock_guard<std::mutex> z(zamok_);
    return final_soobshchenie_;
}
std::optional<double> Sessiya::t_konec() const {
    std::lock_guard<std::mutex> z(zamok_);
    return t_konec_;
}
std::optional<double> Sessiya::t_end() const {
    std::lock_guard<std::mutex> z(zamok_);
    return t_end_;
}
std::optional<double> Sessiya::t_zhizn() const {
    std::lock_guard<std::mutex> z(zamok_);
    return t_zhizn_;
}
std::optional<double> Sessiya::deadline_ms() const {
    std::lock_guard<std::mutex> z(zamok_);
    return deadline_ms_;
}
std::optional<long long> Sessiya::posle_stopa_ms() const {
    std::lock_guard<std::mutex> z(zamok_);
    if (!t_konec_) return std::nullopt;
    return static_cast<long long>(std::nearbyint((chasy_.monotonno() - *t_konec_) * 1000.0));
}

// ---------------------------------------------------------------------------------------------
// Potoki

bool est_proksi(const Sreda& sreda) {
    for (const char* imya :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const auto v = sreda(imya);
        if (v && !obrezat(*v).empty()) return true;
    }
    return false;
}

// What a session's address source needs; shared with the sessions' threads, so it outlives them.
struct Potoki::Istochniki {
    Gateway gw;
    Token token;
    Tier tier;
    Nastr nastr;
    Proksi proksi;

    std::string shlyuz() const {
        if (!gw) return "";
        const auto g = gw();
        return g ? bez_slesha(*g) : std::string();
    }

    std::optional<std::string> adres() const {
        const std::shared_ptr<const Nastroyki> n = nastr ? nastr() : nullptr;
        const std::string g = shlyuz();
        if (g.empty()) return std::nullopt;
        if (n && (n->stroka("rezhim_obrabotki") == "econom" || !n->stroka("uroven").empty()))
            return std::nullopt;
        if (proksi && proksi()) return std::nullopt;
        const std::string t = token();
        std::optional<bool> premium = premium_po_tokenu(t);
        if (!premium)
            premium =
                g != bez_slesha(GATEWAY_URL) && g.rfind("wss://", 0) != 0 && tier && tier() == "premium";
        if (!*premium) return std::nullopt;
        return adres_potoka(g, t);
    }
};

Potoki::Potoki(Gateway gw, Token token, Tier tier, Nastr nastr, Log zhurnal, Sozdat sozdat, Proksi proksi)
    : zhurnal_(zhurnal ? std::move(zhurnal) : Log([](const std::string&) {})), sozdat_(std::move(sozdat)) {
    auto i = std::make_shared<Istochniki>();
    i->gw = std::move(gw);
    i->token = std::move(token);
    i->tier = std::move(tier);
    i->nastr = std::move(nastr);
    i->proksi = proksi ? std::move(proksi) : Proksi([] { return est_proksi(); });
    istochniki_ = std::move(i);
    if (!sozdat_)
        sozdat_ = [](Sessiya::Adres a, Log l) {
            return std::make_shared<Sessiya>(std::move(a), std::move(l));
        };
}

std::string Potoki::gw() const {
    return istochniki_->shlyuz();
}

std::optional<std::string> Potoki::adres() const {
    return istochniki_->adres();
}

std::shared_ptr<Sessiya> Potoki::tekushchaya() const {
    std::lock_guard<std::mutex> z(zamok_tekushchey_);
    return tekushchaya_;
}

void Potoki::nachat() {
    if (gw().empty()) return;
    std::shared_ptr<const Istochniki> i = istochniki_;
    auto s = sozdat_([i] { return i->adres(); }, zhurnal_);
    s->start();
    std::shared_ptr<Sessiya> prezhnyaya;
    {
        std::lock_guard<std::mutex> z(zamok_);
        std::lock_guard<std::mutex> zt(zamok_tekushchey_);
        prezhnyaya = std::exchange(tekushchaya_, s);
    }
    if (prezhnyaya) prezhnyaya->otmena();
}

void Potoki::kusok(std::string_view b) {
    if (auto s = tekushchaya()) s->kusok(b);
}

void Potoki::otmena() {
    std::shared_ptr<Sessiya> s;
    {
        std::lock_guard<std::mutex> z(zamok_);
        std::lock_guard<std::mutex> zt(zamok_tekushchey_);
        s = std::exchange(tekushchaya_, nullptr);
    }
    if (s) s->otmena();
}

long long Potoki::privyazat(const std::function<long long()>& dobavit) {
    std::lock_guard<std::mutex> z(zamok_);
    std::shared_ptr<Sessiya> s;
    {
        std::lock_guard<std::mutex> zt(zamok_tekushchey_);
        s = std::exchange(tekushchaya_, nullptr);
    }
    if (s) s->konec();
    long long seq = 0;
    try {
        seq = dobavit();
    } catch (...) {
        if (s) s->otmena();
        throw;
    }
    if (s) po_nomeram_[seq] = s;
    return seq;
}

std::shared_ptr<Sessiya> Potoki::vzyat(long long seq) {
    std::lock_guard<std::mutex> z(zamok_);
    const auto it = po_nomeram_.find(seq);
    if (it == po_nomeram_.end()) return nullptr;
    auto s = std::move(it->second);
    po_nomeram_.erase(it);
    return s;
}

// ---------------------------------------------------------------------------------------------
// SPotokom

SPotokom::SPotokom(Potoki& potoki, Batch batch, Log zhurnal)
    : potoki_(potoki),
      batch_(std::move(batch)),
      zhurnal_(zhurnal ? std::move(zhurnal) : Log([](const std::string&) {})) {}

std::string SPotokom::operator()(long long seq, const std::string& wav) {
    if (const auto s = potoki_.vzyat(seq)) {
        const Itog itog = s->itog();
        const auto ms = s->posle_stopa_ms();
        const std::string posle = ms ? std::to_string(*ms) + " мс после стопа" : "—";
        const std::string nomer = "#" + std::to_string(seq);
        if (!itog.text && s->reason() == "stt_unavailable") {
            zhurnal_(nomer + " поток: stt_unavailable за " + posle +
                     " — батч не зовём (тот же отказ), запись ждёт");
            throw batch_.nedostupen("поток", s->detail());
        }
        if (itog.text) {
            if (batch_.sbrosit_limit) batch_.sbrosit_limit();
            zhurnal_(nomer + " поток: текст за " + posle + " (" + itog.prichina + ")");
            return *itog.text;
        }
        zhurnal_(nomer + " поток без текста за " + posle + " (" + itog.prichina + ") — батчем");
    }
    return batch_.otpravit(seq, wav);
}

}  // namespace talvo
