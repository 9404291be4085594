#include "yadro/zhurnal.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <thread>

#include "os/fayl.h"
#include "os/imya_potoka.h"
#include "os/sistema.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"

namespace talvo {

namespace fs = std::filesystem;

std::string klyuch(const std::string& device_id, const std::string& platform) {
    std::string id = device_id;
    const std::string pref = "talvo-desktop-";
    if (id.rfind(pref, 0) == 0) id.erase(0, pref.size());
    std::string k;
    for (char c : id) {
        const bool ascii = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ascii && k.size() < 8) k.push_back(c);
    }
    if (k.empty()) k = "bez-id";
    return platform + "-" + k;
}

std::string bezopasnaya_stroka(const std::string& tekst) {
    static const char* cifry = "0123456789abcdef";
    const std::string& s = tekst;
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += cifry[c >> 4];
            out += cifry[c & 15];
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            // C1 controls U+0080..U+009F: the 8-bit forms of the terminal's escapes.
            const auto k = static_cast<unsigned char>(s[++i]);
            out += "\\u00";
            out += cifry[k >> 4];
            out += cifry[k & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (utf8::simvolov(out) > PREDEL_STROKI) out = utf8::pervye(out, PREDEL_STROKI) + "…";
    return out;
}

std::string moment_s_ms(double moment, const char* format) {
    const std::time_t sek = static_cast<std::time_t>(std::floor(moment));
    const int ms = std::min(999, static_cast<int>((moment - std::floor(moment)) * 1000));
    const std::tm mestnoe = mestnoe_vremya(sek);
    std::ostringstream o;
    o.imbue(std::locale::classic());
    o << std::put_time(&mestnoe, format) << '.' << std::setw(3) << std::setfill('0') << ms;
    return o.str();
}

std::string stroka_zhurnala(double moment, const std::string& tekst) {
    return moment_s_ms(moment, "%Y-%m-%d %H:%M:%S") + " " + tekst;
}

Zhurnal::Zhurnal(fs::path papka, const Nastroyki& nastroyki, const std::string& device_id, std::string metka,
                 const std::string& hub_baza, PostJson zapros, const std::string& platform,
                 const Chasy& chasy)
    : put_(papka / FAIL_ZHURNALA), metka_(std::move(metka)), chasy_(chasy) {
    const bool vklyuchen = nastroyki.flag("hub_log", false);
    const std::string token = nastroyki.stroka("hub_token");
    if (!vklyuchen) return;
    if (token.empty()) {
        v_fail(stroka_zhurnala(
            chasy_.seychas(),
            "хаб: hub_log включён, но токена нет (hub_token / TALVO_HUB_TOKEN) — только локально"));
        return;
    }
    if (!zapros) return;  // no way to send was given: the journal stays local
    std::string baza = hub_baza;
    while (!baza.empty() && baza.back() == '/') baza.pop_back();
    const std::string adres = baza + "/" + klyuch(device_id, platform);
    hub_ = std::make_shared<Hub>();
    // The worker keeps the queue and the file path alive by itself; it journals its trouble to the
    // file only, so that a failing hub cannot feed itself.
    auto fail = [this](const std::string& s) { v_fail(stroka_zhurnala(chasy_.seychas(), s)); };
    std::thread([h = hub_, adres, token, zapros = std::move(zapros), fail] {
        nazvat_potok("zhurnal-hub");
        for (;;) {
            Json zapis;
            {
                std::unique_lock<std::mutex> z(h->zamok);
                h->est.wait(z, [&] { return h->stop || !h->ochered.empty(); });
                if (h->stop) return;
                zapis = std::move(h->ochered.front());
                h->ochered.pop_front();
                ++h->v_rabote;
            }
            std::string beda;
            try {
                const Otvet o = zapros(adres, zapis, 10, {{"X-Hub-Token", token}});
                if (o.status != 200)
                    beda = "хаб: HTTP " + std::to_string(o.status) + " " + utf8::pervye(o.tekst, 80);
            } catch (const std::exception& e) {
                beda = std::string("хаб: не ушло (") + vid_i_tekst(e) + ")";
            } catch (...) {
                beda = "хаб: не ушло (Exception: )";
            }
            std::unique_lock<std::mutex> z(h->zamok);
            if (!beda.empty() && !h->stop) fail(beda);
            --h->v_rabote;
            if (h->v_rabote == 0) h->pusto.notify_all();
        }
    }).detach();
}

Zhurnal::~Zhurnal() {
    if (!hub_) return;
    {
        std::lock_guard<std::mutex> z(hub_->zamok);
        hub_->stop = true;
    }
    hub_->est.notify_all();
    // A record in flight may still want to write its trouble line into this object's file: wait for it.
    std::unique_lock<std::mutex> z(hub_->zamok);
    hub_->pusto.wait_for(z, std::chrono::seconds(11), [&] { return hub_->v_rabote == 0; });
}

void Zhurnal::v_fail(const std::string& stroka) {
    const std::string s = stroka + "\n";
    std::lock_guard<std::mutex> z(zamok_faila_);
    std::error_code e;
    const auto razmer = fs::file_size(put_, e);
    if (!e && razmer > PREDEL) {
        fs::path staryy = put_;
        staryy += ".1";
        fs::rename(put_, staryy, e);
    }
    dopisat(put_, s, 0600);  // a full disk loses the line; the client goes on
}

void Zhurnal::operator()(const std::string& syroy) {
    const std::string tekst = bezopasnaya_stroka(syroy);
    const double moment = chasy_.seychas();
    const std::string stroka = stroka_zhurnala(moment, tekst);
    v_fail(stroka);
    if (!hub_) return;
    Json zapis = {{"t", moment}, {"v", versiya()}, {"metka", metka_}, {"msg", tekst}, {"line", stroka}};
    {
        std::lock_guard<std::mutex> z(hub_->zamok);
        hub_->ochered.push_back(std::move(zapis));
    }
    hub_->est.notify_one();
}

bool Zhurnal::dozhdatsya(double taymaut) {
    if (!hub_) return true;
    std::unique_lock<std::mutex> z(hub_->zamok);
    return hub_->pusto.wait_for(z, std::chrono::duration<double>(taymaut),
                                [&] { return hub_->ochered.empty() && hub_->v_rabote == 0; });
}

}  // namespace talvo
