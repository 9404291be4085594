#include "set/ws.h"

#include <algorithm>
#include <cstring>

#include "yadro/config.h"
#include "yadro/kripto.h"
#include "yadro/utf8.h"

namespace talvo {

// ---------------------------------------------------------------------------------------------
// Pure pieces

std::string klyuch_prinyatiya(const std::string& klyuch) {
    return base64(sha1(klyuch + WS_GUID));
}

std::string zapros_rukopozhatiya(const std::string& host, const std::string& put, const std::string& klyuch) {
    return "GET " + put + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" + "Upgrade: websocket\r\n" +
           "Connection: Upgrade\r\n" + "Sec-WebSocket-Key: " + klyuch + "\r\n" +
           "Sec-WebSocket-Version: 13\r\n" + "User-Agent: talvo-desktop/" + VERSION + "\r\n\r\n";
}

namespace {

std::string iz_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

char nizhniy(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool nachinaetsya_bez_registra(std::string_view s, std::string_view s_chego) {
    if (s.size() < s_chego.size()) return false;
    for (std::size_t i = 0; i < s_chego.size(); ++i)
        if (nizhniy(s[i]) != nizhniy(s_chego[i])) return false;
    return true;
}

}  // namespace

void proverit_otvet(std::string_view golova, const std::string& klyuch) {
    // Lines of the head; a bare LF ends a line too.
    std::vector<std::string_view> stroki;
    std::size_t nachalo = 0;
    while (nachalo <= golova.size()) {
        std::size_t konec = golova.find('\n', nachalo);
        if (konec == std::string_view::npos) konec = golova.size();
        std::string_view stroka = golova.substr(nachalo, konec - nachalo);
        if (!stroka.empty() && stroka.back() == '\r') stroka.remove_suffix(1);
        stroki.push_back(stroka);
        nachalo = konec + 1;
    }
    const std::string status = iz_latin1(stroki.empty() ? std::string_view() : stroki.front());
    if ((status + " ").find(" 101 ") == std::string::npos)
        throw Obryv("рукопожатие: " + utf8::pervye(status, 80));
    const std::string ozhidaem = klyuch_prinyatiya(klyuch);
    static constexpr std::string_view ZAGOLOVOK = "sec-websocket-accept:";
    for (std::size_t i = 1; i < stroki.size(); ++i) {
        if (!nachinaetsya_bez_registra(stroki[i], ZAGOLOVOK)) continue;
        if (obrezat(stroki[i].substr(ZAGOLOVOK.size())) == ozhidaem) return;
    }
    throw Obryv("рукопожатие: Sec-WebSocket-Accept не тот");
}

std::string kadr(int opcode, std::string_view dannye, const std::array<std::uint8_t, 4>& maska) {
    std::string out;
    const std::size_t n = dannye.size();
    out.reserve(n + 14);
    out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    if (n <= 125) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(0xFE));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(0xFF));
        const auto d = static_cast<std::uint64_t>(n);
        for (int sdvig = 56; sdvig >= 0; sdvig -= 8) out.push_back(static_cast<char>((d >> sdvig) & 0xFF));
    }
    for (const auto m : maska) out.push_back(static_cast<char>(m));
    const std::size_t nachalo = out.size();
    out.append(dannye);
    for (std::size_t i = 0; i < n; ++i) out[nachalo + i] = static_cast<char>(out[nachalo + i] ^ maska[i % 4]);
    return out;
}

std::string prochitat_golovu(const Chitat& chitat, std::string& bufer) {
    const std::unique_ptr<char[]> kusok(new char[CHITAT_ZA_RAZ]);
    std::size_t iskat_s = 0;
    for (;;) {
        const std::size_t gde = bufer.find("\r\n\r\n", iskat_s);
        if (gde != std::string::npos) {
            std::string golova = bufer.substr(0, gde);
            bufer.erase(0, gde + 4);
            return golova;
        }
        if (bufer.size() > PREDEL_RUKOPOZHATIYA) throw Obryv("ответ рукопожатия длиннее 64 КБ");
        iskat_s = bufer.size() >= 3 ? bufer.size() - 3 : 0;
        const std::size_t prishlo = chitat(kusok.get(), CHITAT_ZA_RAZ);
        if (prishlo == 0) throw Obryv("сокет закрыт");
        bufer.append(kusok.get(), prishlo);
    }
}

// ---------------------------------------------------------------------------------------------
// Frame reader

ChitatelKadrov::ChitatelKadrov(Chitat chitat, Pong pong, std::size_t predel)
    : chitat_(std::move(chitat)), pong_(std::move(pong)), predel_(predel) {}

void ChitatelKadrov::polozhit(std::string_view bayty) {
    bufer_.append(bayty);
}

void ChitatelKadrov::dobrat(std::size_t n) {
    while (bufer_.size() - nachalo_ < n) {
        if (nachalo_ > 0) {
            bufer_.erase(0, nachalo_);
            nachalo_ = 0;
        }
        if (!kusok_) kusok_.reset(new char[CHITAT_ZA_RAZ]);
        const std::size_t prishlo = chitat_(kusok_.get(), CHITAT_ZA_RAZ);
        if (prishlo == 0) throw Obryv("сокет закрыт");
        bufer_.append(kusok_.get(), prishlo);
    }
}

std::string ChitatelKadrov::vzyat(std::size_t n) {
    dobrat(n);
    std::string out = bufer_.substr(nachalo_, n);
    nachalo_ += n;
    if (nachalo_ == bufer_.size()) {
        bufer_.clear();
        nachalo_ = 0;
    }
    return out;
}

Soobshchenie ChitatelKadrov::poluchit() {
    std::optional<Vid> vid;  // the kind of the message being joined
    std::string sobrano;
    for (;;) {
        const std::string zag = vzyat(2);
        const auto b0 = static_cast<unsigned char>(zag[0]);
        const auto b1 = static_cast<unsigned char>(zag[1]);
        const int opcode = b0 & 0x0F;
        const bool fin = (b0 & 0x80) != 0;
        std::uint64_t dlina = b1 & 0x7F;
        if (dlina == 126 || dlina == 127) {
            const std::string d = vzyat(dlina == 126 ? 2 : 8);
            dlina = 0;
            for (const char c : d) dlina = (dlina << 8) | static_cast<unsigned char>(c);
        }
        const bool upravlyayushchiy = opcode >= 8;
        if ((opcode >= 3 && opcode <= 7) || opcode >= 11)
            throw Obryv("опкод " + std::to_string(opcode) + " не поддерживается");
        // The bound is checked before anything is read or reserved for the payload.
        const std::uint64_t uzhe = upravlyayushchiy ? 0 : sobrano.size();
        if (dlina > predel_ || uzhe + dlina > predel_)
            throw Obryv("сообщение длиннее " + std::to_string(predel_) + " Б");
        std::array<unsigned char, 4> maska{};
        const bool s_maskoy = (b1 & 0x80) != 0;
        if (s_maskoy) {
            const std::string k = vzyat(4);
            for (int i = 0; i < 4; ++i)
                maska[static_cast<std::size_t>(i)] =
                    static_cast<unsigned char>(k[static_cast<std::size_t>(i)]);
        }
        std::string dannye = vzyat(static_cast<std::size_t>(dlina));
        if (s_maskoy)
            for (std::size_t i = 0; i < dannye.size(); ++i)
                dannye[i] = static_cast<char>(static_cast<unsigned char>(dannye[i]) ^ maska[i % 4]);

        if (opcode == 8) {
            int kod = 1005;
            std::string prichina;
            if (dannye.size() >= 2) {
                kod = (static_cast<unsigned char>(dannye[0]) << 8) | static_cast<unsigned char>(dannye[1]);
                prichina = utf8::pervye(utf8::ispravit(std::string_view(dannye).substr(2)), 80);
            }
            throw Obryv(std::string(obrezat("close " + std::to_string(kod) + " " + prichina)));
        }
        if (opcode == 9) {
            pong_(dannye);
            continue;
        }
        if (opcode == 10) continue;
        if (opcode == 0) {
            if (!vid) throw Obryv("продолжение без начала сообщения");
        } else {
            if (vid) throw Obryv("новое сообщение внутри незаконченного");
            vid = opcode == 1 ? Vid::tekst : Vid::bayty;
        }
        sobrano += dannye;
        if (fin) {
            if (*vid == Vid::tekst) return {Vid::tekst, utf8::ispravit(sobrano)};
            return {Vid::bayty, std::move(sobrano)};
        }
    }
}

// ---------------------------------------------------------------------------------------------
// WS

WS::WS(const std::string& url, double timeout) {
    const ChastiUrl c = razobrat_url(url);
    soket_ = std::make_unique<Podklyuchenie>(c.host, c.port, c.shema == "wss", timeout);
    Podklyuchenie* s = soket_.get();
    chitatel_ = std::make_unique<ChitatelKadrov>(
        [s](char* kuda, std::size_t n) { return s->chitat(kuda, std::min(n, CHITAT_ZA_RAZ)); },
        [this](std::string_view dannye) { zapisat_kadr(10, dannye); });
    try {
        rukopozhatie(c.host_port, c.put);
    } catch (...) {
        soket_->zakryt();
        throw;
    }
}

WS::~WS() {
    if (soket_) soket_->zakryt();
}

std::shared_ptr<WS> WS::otkryt(const std::string& url, double timeout) {
    return std::make_shared<WS>(url, timeout);
}

void WS::rukopozhatie(const std::string& host, const std::string& put) {
    const std::string klyuch = base64(sluchaynye_bayty(16));
    {
        std::lock_guard<std::mutex> z(zamok_zapisi_);
        soket_->pisat(zapros_rukopozhatiya(host, put, klyuch));
    }
    std::string bufer;
    Podklyuchenie* s = soket_.get();
    const std::string golova =
        prochitat_golovu([s](char* kuda, std::size_t n) { return s->chitat(kuda, n); }, bufer);
    proverit_otvet(golova, klyuch);
    chitatel_->polozhit(bufer);
}

void WS::zapisat_kadr(int opcode, std::string_view dannye) {
    const std::string m = sluchaynye_bayty(4);
    std::array<std::uint8_t, 4> maska{};
    for (std::size_t i = 0; i < 4; ++i) maska[i] = static_cast<std::uint8_t>(m[i]);
    const std::string k = kadr(opcode, dannye, maska);
    std::lock_guard<std::mutex> z(zamok_zapisi_);
    soket_->pisat(k);
}

void WS::poslat(const Soobshchenie& s) {
    zapisat_kadr(s.vid == Vid::tekst ? 1 : 2, s.dannye);
}

Soobshchenie WS::poluchit() {
    return chitatel_->poluchit();
}

void WS::zakryt() noexcept {
    soket_->zakryt();
}

void WS::ustanovit_srok(std::optional<double> sekund) {
    soket_->ustanovit_srok(sekund);
}

}  // namespace talvo
