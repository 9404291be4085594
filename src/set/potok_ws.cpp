// The client's own WebSocket client: a TCP socket, TLS for wss, the upgrade handshake, masked frames
// out, whole messages in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include "yadro/config.h"
#include "set/potok.h"
#include "vhod/sekrety.h"

namespace talvo {

// ---------------------------------------------------------------------------------------------
// Pure pieces

std::string klyuch_prinyatiya(const std::string& klyuch) {
    const std::string vhod = klyuch + WS_GUID;
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int dlina = 0;
    if (EVP_Digest(vhod.data(), vhod.size(), sha, &dlina, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 не посчитался");
    return base64(std::string(reinterpret_cast<const char*>(sha), dlina));
}

std::string utf8_ispravit(std::string_view s) {
    static constexpr const char* ZAMENA = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t nuzhno = 0;
        unsigned char niz = 0x80, verh = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            nuzhno = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nuzhno = 2;
            if (c == 0xE0) niz = 0xA0;
            if (c == 0xED) verh = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nuzhno = 3;
            if (c == 0xF0) niz = 0x90;
            if (c == 0xF4) verh = 0x8F;
        } else {
            out += ZAMENA;
            ++i;
            continue;
        }
        // Take continuation bytes while they fit; a broken sequence is replaced as one.
        std::size_t j = 1;
        while (j <= nuzhno && i + j < n) {
            const unsigned char d = b[i + j];
            const bool goditsya = j == 1 ? (d >= niz && d <= verh) : (d >= 0x80 && d <= 0xBF);
            if (!goditsya) break;
            ++j;
        }
        if (j == nuzhno + 1) {
            out.append(s.substr(i, j));
        } else {
            out += ZAMENA;
        }
        i += j;
    }
    return out;
}

std::string zapros_rukopozhatiya(const std::string& host, const std::string& put, const std::string& klyuch) {
    return "GET " + put + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" + "Upgrade: websocket\r\n" +
           "Connection: Upgrade\r\n" + "Sec-WebSocket-Key: " + klyuch + "\r\n" + "Sec-WebSocket-Version: 13\r\n" +
           "User-Agent: talvo-desktop/" + VERSION + "\r\n\r\n";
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

bool probel(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view obrezat(std::string_view s) {
    while (!s.empty() && probel(s.front())) s.remove_prefix(1);
    while (!s.empty() && probel(s.back())) s.remove_suffix(1);
    return s;
}

char nizhniy(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool nachinaetsya_bez_registra(std::string_view s, std::string_view s_chego) {
    if (s.size() < s_chego.size()) return false;
    for (std::size_t i = 0; i < s_chego.size(); ++i)
        if (nizhniy(s[i]) != nizhniy(s_chego[i])) return false;
    return true;
}

// The first n characters (code points) of UTF-8 text.
std::string pervye_simvoly(std::string_view s, std::size_t n) {
    std::size_t i = 0, schet = 0;
    while (i < s.size() && schet < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++schet;
    }
    return std::string(s.substr(0, i));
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
        throw Obryv("рукопожатие: " + pervye_simvoly(status, 80));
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

void ChitatelKadrov::polozhit(std::string_view bayty) { bufer_.append(bayty); }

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
            for (int i = 0; i < 4; ++i) maska[static_cast<std::size_t>(i)] = static_cast<unsigned char>(k[static_cast<std::size_t>(i)]);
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
                prichina = pervye_simvoly(utf8_ispravit(std::string_view(dannye).substr(2)), 80);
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
            if (*vid == Vid::tekst) return {Vid::tekst, utf8_ispravit(sobrano)};
            return {Vid::bayty, std::move(sobrano)};
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Address

ChastiUrl razobrat_url(const std::string& url) {
    ChastiUrl c;
    std::string_view s = url;
    const std::size_t shema = s.find("://");
    if (shema == std::string_view::npos) throw std::invalid_argument("адрес без схемы");
    c.shema = std::string(s.substr(0, shema));
    std::transform(c.shema.begin(), c.shema.end(), c.shema.begin(), nizhniy);
    s.remove_prefix(shema + 3);
    if (const std::size_t reshetka = s.find('#'); reshetka != std::string_view::npos) s = s.substr(0, reshetka);
    const std::size_t konec_hosta = s.find_first_of("/?");
    const std::string_view hp = s.substr(0, konec_hosta);
    std::string_view ostatok = konec_hosta == std::string_view::npos ? std::string_view() : s.substr(konec_hosta);
    c.host_port = std::string(hp);
    std::string_view host = hp;
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const std::size_t zakr = host.find(']');
        if (zakr == std::string_view::npos) throw std::invalid_argument("адрес: нет ']'");
        if (zakr + 1 < host.size() && host[zakr + 1] == ':') port = host.substr(zakr + 2);
        host = host.substr(1, zakr - 1);
    } else if (const std::size_t dvoet = host.rfind(':'); dvoet != std::string_view::npos) {
        port = host.substr(dvoet + 1);
        host = host.substr(0, dvoet);
    }
    if (host.empty()) throw std::invalid_argument("адрес без хоста");
    c.host = std::string(host);
    if (!port.empty()) {
        int p = 0;
        for (const char ch : port) {
            if (ch < '0' || ch > '9' || p > 65535) throw std::invalid_argument("адрес: порт не число");
            p = p * 10 + (ch - '0');
        }
        if (p < 1 || p > 65535) throw std::invalid_argument("адрес: порт вне 1–65535");
        c.port = p;
    } else {
        c.port = c.shema == "wss" ? 443 : 80;
    }
    // Path, then "?" and the query when there is one.
    std::string_view put = ostatok, query;
    bool est_query = false;
    if (const std::size_t vopros = ostatok.find('?'); vopros != std::string_view::npos) {
        put = ostatok.substr(0, vopros);
        query = ostatok.substr(vopros + 1);
        est_query = !query.empty();
    }
    c.put = put.empty() ? "/" : std::string(put);
    if (est_query) c.put += "?" + std::string(query);
    return c;
}

// ---------------------------------------------------------------------------------------------
// The socket: non-blocking underneath, so that every wait is a poll with the time-out, a writer never
// waits for a reader, and TLS calls are serialised by a short lock (OpenSSL does not allow one
// connection to be used by two threads at once).

namespace {

std::system_error sistemnaya(int kod, const std::string& chto) {
    return std::system_error(kod, std::generic_category(), chto);
}

std::string oshibki_ssl() {
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// TLS failures: untrusted certificate, wrong host name, a broken record.
class OshibkaTls : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes through OpenSSL go to the socket with write(), which raises SIGPIPE on a connection that the
// peer closed; the signal is held back for this thread and taken away if it came.
class BezSigpipe {
public:
    BezSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t zhdut;
        sigpending(&zhdut);
        uzhe_zhdal_ = sigismember(&zhdut, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &bylo_);
    }
    ~BezSigpipe() {
        if (!uzhe_zhdal_) {
            sigset_t zhdut;
            sigpending(&zhdut);
            if (sigismember(&zhdut, SIGPIPE) == 1) {
                const timespec nol{0, 0};
                sigtimedwait(&pipe_, nullptr, &nol);
            }
        }
        pthread_sigmask(SIG_SETMASK, &bylo_, nullptr);
    }
    BezSigpipe(const BezSigpipe&) = delete;
    BezSigpipe& operator=(const BezSigpipe&) = delete;

private:
    sigset_t pipe_{}, bylo_{};
    bool uzhe_zhdal_ = false;
};

using Mig = std::chrono::steady_clock::time_point;

}  // namespace

class WS::Soket {
public:
    Soket(const std::string& host, int port, double timeout, bool tls) : srok_(timeout) {
        soedinit(host, port, timeout);
        if (tls) nachat_tls(host);
    }
    ~Soket() { osvobodit(); }
    Soket(const Soket&) = delete;
    Soket& operator=(const Soket&) = delete;

    void ustanovit_srok(std::optional<double> s) { srok_.store(s ? *s : -1.0); }

    std::size_t chitat(char* kuda, std::size_t skolko) {
        V_rabote v(*this);
        const std::optional<Mig> do_ = srok_do();
        std::optional<BezSigpipe> bez;  // a TLS read may write (alerts, key updates)
        if (ssl_ != nullptr) bez.emplace();
        for (;;) {
            if (ssl_ != nullptr) {
                int r = 0, oshibka = 0, sys = 0;
                {
                    std::lock_guard<std::mutex> z(zamok_ssl_);
                    ERR_clear_error();
                    errno = 0;
                    r = SSL_read(ssl_, kuda, static_cast<int>(std::min<std::size_t>(skolko, 1 << 30)));
                    sys = errno;
                    oshibka = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
                }
                if (r > 0) return static_cast<std::size_t>(r);
                if (oshibka == SSL_ERROR_ZERO_RETURN) return 0;
                if (oshibka == SSL_ERROR_WANT_READ) {
                    zhdat(POLLIN, do_, "чтение");
                    continue;
                }
                if (oshibka == SSL_ERROR_WANT_WRITE) {
                    zhdat(POLLOUT, do_, "чтение");
                    continue;
                }
                provalit_ssl(oshibka, sys, "чтение");
            } else {
                const ssize_t r = ::recv(fd_, kuda, skolko, 0);
                if (r >= 0) return static_cast<std::size_t>(r);
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    zhdat(POLLIN, do_, "чтение");
                    continue;
                }
                if (zakryt_.load()) return 0;
                throw sistemnaya(errno, "чтение");
            }
        }
    }

    void pisat(std::string_view dannye) {
        V_rabote v(*this);
        const std::optional<Mig> do_ = srok_do();
        BezSigpipe bez;
        while (!dannye.empty()) {
            if (ssl_ != nullptr) {
                int r = 0, oshibka = 0, sys = 0;
                {
                    std::lock_guard<std::mutex> z(zamok_ssl_);
                    ERR_clear_error();
                    errno = 0;
                    r = SSL_write(ssl_, dannye.data(), static_cast<int>(std::min<std::size_t>(dannye.size(), 1 << 30)));
                    sys = errno;
                    oshibka = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
                }
                if (r > 0) {
                    dannye.remove_prefix(static_cast<std::size_t>(r));
                    continue;
                }
                if (oshibka == SSL_ERROR_WANT_WRITE) {
                    zhdat(POLLOUT, do_, "запись");
                    continue;
                }
                if (oshibka == SSL_ERROR_WANT_READ) {
                    zhdat(POLLIN, do_, "запись");
                    continue;
                }
                if (oshibka == SSL_ERROR_ZERO_RETURN) throw Obryv("сокет закрыт");
                provalit_ssl(oshibka, sys, "запись");
            } else {
                const ssize_t r = ::send(fd_, dannye.data(), dannye.size(), MSG_NOSIGNAL);
                if (r >= 0) {
                    dannye.remove_prefix(static_cast<std::size_t>(r));
                    continue;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    zhdat(POLLOUT, do_, "запись");
                    continue;
                }
                if (zakryt_.load()) throw Obryv("сокет закрыт");
                throw sistemnaya(errno, "запись");
            }
        }
    }

    // Shuts the socket down in both directions (this wakes a thread waiting on it) and closes it as
    // soon as no thread is inside an operation.
    void zakryt() noexcept {
        std::lock_guard<std::mutex> z(zamok_zhizni_);
        if (zakryt_.exchange(true)) return;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (v_rabote_ == 0) osvobodit_pod_zamkom();
    }

private:
    // Marks a thread inside an operation, so that the descriptor is not closed under it.
    class V_rabote {
    public:
        explicit V_rabote(Soket& s) : s_(s) {
            std::lock_guard<std::mutex> z(s_.zamok_zhizni_);
            if (s_.zakryt_.load() || s_.fd_ < 0) throw Obryv("сокет закрыт");
            ++s_.v_rabote_;
        }
        ~V_rabote() {
            std::lock_guard<std::mutex> z(s_.zamok_zhizni_);
            if (--s_.v_rabote_ == 0 && s_.zakryt_.load()) s_.osvobodit_pod_zamkom();
        }
        V_rabote(const V_rabote&) = delete;
        V_rabote& operator=(const V_rabote&) = delete;

    private:
        Soket& s_;
    };

    std::optional<Mig> srok_do() const {
        const double s = srok_.load();
        if (s < 0) return std::nullopt;
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
    }

    void zhdat(short sobytiya, const std::optional<Mig>& do_, const char* chto) {
        for (;;) {
            if (zakryt_.load()) throw Obryv("сокет закрыт");
            int ms = -1;
            if (do_) {
                const auto ostalos = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *do_ - std::chrono::steady_clock::now());
                if (ostalos.count() <= 0) throw sistemnaya(ETIMEDOUT, std::string(chto) + ": время вышло");
                ms = static_cast<int>(std::min<long long>(ostalos.count() + 1, 1 << 30));
            }
            pollfd p{fd_, sobytiya, 0};
            const int r = ::poll(&p, 1, ms);
            if (r > 0) return;
            if (r < 0 && errno != EINTR) throw sistemnaya(errno, chto);
        }
    }

    [[noreturn]] void provalit_ssl(int oshibka, int e, const char* chto) {
        if (zakryt_.load()) throw Obryv("сокет закрыт");
        if (oshibka == SSL_ERROR_SYSCALL) {
            const std::string ssl = oshibki_ssl();
            if (e != 0) throw sistemnaya(e, chto);
            if (ssl.empty()) throw Obryv("сокет закрыт");
            throw OshibkaTls(std::string(chto) + ": " + ssl);
        }
        throw OshibkaTls(std::string(chto) + ": TLS: " + oshibki_ssl());
    }

    void soedinit(const std::string& host, int port, double timeout) {
        const auto do_ = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
        addrinfo podskazka{};
        podskazka.ai_family = AF_UNSPEC;
        podskazka.ai_socktype = SOCK_STREAM;
        addrinfo* spisok = nullptr;
        const std::string port_s = std::to_string(port);
        const int g = ::getaddrinfo(host.c_str(), port_s.c_str(), &podskazka, &spisok);
        if (g != 0) throw sistemnaya(EHOSTUNREACH, "адрес " + host + ": " + ::gai_strerror(g));
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> derzhat(spisok, ::freeaddrinfo);
        int poslednyaya = ECONNREFUSED;
        for (addrinfo* a = spisok; a != nullptr; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                poslednyaya = errno;
                continue;
            }
            fd_ = fd;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
            if (errno == EINPROGRESS) {
                try {
                    zhdat(POLLOUT, do_, "соединение");
                } catch (...) {
                    ::close(fd);
                    fd_ = -1;
                    throw;
                }
                int e = 0;
                socklen_t dl = sizeof e;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &dl);
                if (e == 0) break;
                poslednyaya = e;
            } else {
                poslednyaya = errno;
            }
            ::close(fd);
            fd_ = -1;
        }
        if (fd_ < 0) throw sistemnaya(poslednyaya, "соединение");
        const int da = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &da, sizeof da);
    }

    void nachat_tls(const std::string& host) {
        try {
            ctx_ = SSL_CTX_new(TLS_client_method());
            if (ctx_ == nullptr) throw OshibkaTls("TLS: " + oshibki_ssl());
            SSL_CTX_set_default_verify_paths(ctx_);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
            SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            ssl_ = SSL_new(ctx_);
            if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) throw OshibkaTls("TLS: " + oshibki_ssl());
            if (SSL_set1_host(ssl_, host.c_str()) != 1) throw OshibkaTls("TLS: " + oshibki_ssl());
            // Server name indication: a host name, never an address literal.
            in6_addr adr6{};
            in_addr adr4{};
            if (inet_pton(AF_INET, host.c_str(), &adr4) != 1 && inet_pton(AF_INET6, host.c_str(), &adr6) != 1)
                SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
            const std::optional<Mig> do_ = srok_do();
            BezSigpipe bez;
            for (;;) {
                ERR_clear_error();
                errno = 0;
                const int r = SSL_connect(ssl_);
                const int sys = errno;
                if (r == 1) break;
                const int oshibka = SSL_get_error(ssl_, r);
                if (oshibka == SSL_ERROR_WANT_READ) {
                    zhdat(POLLIN, do_, "TLS");
                } else if (oshibka == SSL_ERROR_WANT_WRITE) {
                    zhdat(POLLOUT, do_, "TLS");
                } else {
                    const long proverka = SSL_get_verify_result(ssl_);
                    if (proverka != X509_V_OK)
                        throw OshibkaTls(std::string("TLS: сертификат не принят: ") +
                                         X509_verify_cert_error_string(proverka));
                    provalit_ssl(oshibka, sys, "TLS");
                }
            }
        } catch (...) {
            osvobodit();
            throw;
        }
    }

    void osvobodit() noexcept {
        std::lock_guard<std::mutex> z(zamok_zhizni_);
        osvobodit_pod_zamkom();
    }

    void osvobodit_pod_zamkom() noexcept {
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = nullptr;
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::mutex zamok_ssl_;
    std::atomic<double> srok_;
    std::mutex zamok_zhizni_;
    int v_rabote_ = 0;
    std::atomic<bool> zakryt_{false};
};

// ---------------------------------------------------------------------------------------------
// WS

WS::WS(const std::string& url, double timeout) {
    const ChastiUrl c = razobrat_url(url);
    soket_ = std::make_unique<Soket>(c.host, c.port, timeout, c.shema == "wss");
    Soket* s = soket_.get();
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

std::shared_ptr<WS> WS::otkryt(const std::string& url, double timeout) { return std::make_shared<WS>(url, timeout); }

void WS::rukopozhatie(const std::string& host, const std::string& put) {
    const std::string klyuch = base64(sluchaynye_bayty(16));
    {
        std::lock_guard<std::mutex> z(zamok_zapisi_);
        soket_->pisat(zapros_rukopozhatiya(host, put, klyuch));
    }
    std::string bufer;
    Soket* s = soket_.get();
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

void WS::poslat(const Soobshchenie& s) { zapisat_kadr(s.vid == Vid::tekst ? 1 : 2, s.dannye); }

Soobshchenie WS::poluchit() { return chitatel_->poluchit(); }

void WS::zakryt() noexcept { soket_->zakryt(); }

void WS::ustanovit_srok(std::optional<double> sekund) { soket_->ustanovit_srok(sekund); }

}  // namespace talvo
