#include "set/net.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include "yadro/config.h"

namespace talvo {

std::string UA() { return std::string("talvo-desktop/") + versiya(); }

// ---------------------------------------------------------------- answers

std::string utf8_ispravit(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t dl = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            r.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            dl = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            dl = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            dl = 4;
            min = 0x10000;
        }
        bool ok = dl > 0 && i + dl <= n;
        uint32_t kod = dl == 2 ? (c & 0x1Fu) : dl == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; ok && k < dl; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            kod = (kod << 6) | (p[i + k] & 0x3Fu);
        }
        if (ok && (kod < min || kod > 0x10FFFF || (kod >= 0xD800 && kod <= 0xDFFF))) ok = false;
        if (ok) {
            r.append(s, i, dl);
            i += dl;
        } else {
            r += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return r;
}

std::string pervye_simvoly(const std::string& s, size_t n) {
    size_t i = 0;
    size_t schet = 0;
    while (i < s.size() && schet < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++schet;
    }
    return s.substr(0, i);
}

Otvet otvet_iz(long status, const std::string& syroe) {
    Otvet o;
    o.status = status;
    o.tekst = utf8_ispravit(syroe);
    try {
        o.telo = json_razobrat(o.tekst);
        o.json = true;
    } catch (const std::exception&) {
        o.telo = o.tekst;
        o.json = false;
    }
    return o;
}

std::string kratko(const Otvet& o) {
    if (o.json && o.telo.is_object()) {
        auto it = o.telo.find("error");
        if (it == o.telo.end()) return "None";
        if (it->is_string()) return it->get<std::string>();
        return json_literal(*it);
    }
    return pervye_simvoly(o.tekst, 80);
}

// ---------------------------------------------------------------- the opener

namespace {

void odin_raz() {
    static std::once_flag f;
    std::call_once(f, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // A peer that closes a socket we write to must be a failure of that write, not the process.
        std::signal(SIGPIPE, SIG_IGN);
    });
}

size_t pisat(char* dannye, size_t razmer, size_t n, void* kuda) {
    auto* z = static_cast<std::pair<std::string*, size_t>*>(kuda);
    const size_t vsego = razmer * n;
    if (z->second > 0 && z->first->size() + vsego > z->second) {
        z->first->append(dannye, z->second - z->first->size());
        return 0;  // enough read: the transfer stops here
    }
    z->first->append(dannye, vsego);
    return vsego;
}

bool odno_imya(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Later headers replace earlier ones of the same name.
Zagolovki slit(Zagolovki osnova, const Zagolovki& dop) {
    for (const auto& para : dop) {
        const std::string& k = para.first;
        const std::string& v = para.second;
        auto it = std::find_if(osnova.begin(), osnova.end(), [&](const auto& p) { return odno_imya(p.first, k); });
        if (it != osnova.end()) {
            it->second = v;
        } else {
            osnova.emplace_back(k, v);
        }
    }
    return osnova;
}

}  // namespace

Otvet otkryt(const Zapros& z) {
    odin_raz();
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) throw SvyaziNet(z.adres + ": curl_easy_init");
    char oshibka[CURL_ERROR_SIZE] = {0};
    std::string telo;
    const size_t predel = z.predel > 0 ? z.predel : PREDEL_OTVETA;
    std::pair<std::string*, size_t> priemnik{&telo, predel + 1};
    curl_slist* spisok = nullptr;
    for (const auto& [k, v] : z.zagolovki) spisok = curl_slist_append(spisok, (k + ": " + v).c_str());
    spisok = curl_slist_append(spisok, "Expect:");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> derzhat(spisok, curl_slist_free_all);

    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, z.adres.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(z.taymaut * 1000));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(z.taymaut * 1000));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, oshibka);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, pisat);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &priemnik);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, spisok);
    // The system's trust store: the bundle the process was pointed at, else the library's default.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
        curl_easy_setopt(h, CURLOPT_CAINFO, f);
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, f);
    }
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') curl_easy_setopt(h, CURLOPT_CAPATH, d);
    if (z.metod == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, z.telo.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(z.telo.size()));
    } else if (z.metod != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, z.metod.c_str());
    }

    const CURLcode rez = curl_easy_perform(h);
    // One byte past the cap is enough to know: the rest is never read.
    if (telo.size() > predel)
        throw SvyaziNet(z.adres + ": ответ больше " + std::to_string(predel) + " Б", yazyki::t("ot_neponyatno"));
    if (rez != CURLE_OK) {
        std::string prichina = oshibka[0] != '\0' ? std::string(oshibka) : std::string(curl_easy_strerror(rez));
        long tunnel = 0;
        curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
        if (tunnel == 407 && prichina.find("failed: 407") == std::string::npos) {
            prichina = "Tunnel connection failed: 407 (" + prichina + ")";
        }
        if (prichina.find("failed: 407") != std::string::npos) {
            throw SvyaziNet(z.adres + ": " + prichina, net_slova::PROKSI.tekst());
        }
        throw SvyaziNet(z.adres + ": " + prichina);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 407) {
        throw SvyaziNet(z.adres + ": HTTP 407 " + pervye_simvoly(utf8_ispravit(telo), 80), net_slova::PROKSI.tekst());
    }
    return otvet_iz(status, telo);
}

Otvet post_json(const std::string& adres, const Json& telo, double taymaut, const Zagolovki& dop) {
    Zapros z;
    z.metod = "POST";
    z.adres = adres;
    z.telo = telo.dump(-1, ' ', true);
    z.taymaut = taymaut;
    z.zagolovki = slit({{"Content-Type", "application/json"}, {"User-Agent", UA()}}, dop);
    return otkryt(z);
}

Otvet get_json(const std::string& adres, double taymaut) {
    Zapros z;
    z.adres = adres;
    z.taymaut = taymaut;
    z.zagolovki = {{"User-Agent", UA()}};
    return otkryt(z);
}

Otvet post_wav(const std::string& adres, const std::string& token, const std::string& telo, double taymaut,
               const std::string& tip) {
    Zapros z;
    z.metod = "POST";
    z.adres = adres;
    z.telo = telo;
    z.taymaut = taymaut;
    z.zagolovki = {{"Content-Type", tip}, {"Authorization", "Bearer " + token}, {"User-Agent", UA()}};
    return otkryt(z);
}

// ---------------------------------------------------------------- the answer parser

std::optional<std::string> RazborOtveta::zagolovok(const std::string& imya) const {
    for (const auto& [k, v] : zagolovki_)
        if (odno_imya(k, imya)) return v;
    return std::nullopt;
}

namespace {
inline constexpr size_t PREDEL_SHAPKI = 65536;

std::string obrezat(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::string malymi(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

bool RazborOtveta::dobavit(const char* dannye, size_t n, bool konec) {
    if (gotov_) return true;
    if (bufer_.size() + telo_.size() + n > PREDEL_SHAPKI + PREDEL_OTVETA)
        throw std::runtime_error("ответ больше " + std::to_string(PREDEL_OTVETA) + " Б");
    bufer_.append(dannye, n);
    for (;;) {
        if (razobrat()) return true;
        if (!konec) return false;
        if (do_zakrytiya_ && shapka_) {
            telo_ = bufer_.substr(poz_);
            gotov_ = true;
            return true;
        }
        throw std::runtime_error("соединение закрыто до конца ответа");
    }
}

bool RazborOtveta::razobrat() {
    while (!shapka_) {
        const size_t kon = bufer_.find("\r\n\r\n");
        if (kon == std::string::npos) {
            if (bufer_.size() > PREDEL_SHAPKI) throw std::runtime_error("слишком длинная шапка ответа");
            return false;
        }
        const std::string shapka = bufer_.substr(0, kon);
        bufer_.erase(0, kon + 4);
        size_t stroka_kon = shapka.find("\r\n");
        const std::string pervaya = shapka.substr(0, stroka_kon);
        if (pervaya.rfind("HTTP/1.", 0) != 0 || pervaya.size() < 12 || pervaya[8] != ' ') {
            throw std::runtime_error("не HTTP-ответ: " + pervye_simvoly(utf8_ispravit(pervaya), 40));
        }
        const std::string kod = pervaya.substr(9, 3);
        if (!std::all_of(kod.begin(), kod.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (pervaya.size() > 12 && pervaya[12] != ' ')) {
            throw std::runtime_error("плохой код ответа: " + pervye_simvoly(utf8_ispravit(pervaya), 40));
        }
        const long status = std::stol(kod);
        const bool http10 = pervaya[7] == '0';
        zagolovki_.clear();
        while (stroka_kon != std::string::npos) {
            const size_t nachalo = stroka_kon + 2;
            stroka_kon = shapka.find("\r\n", nachalo);
            const std::string stroka = shapka.substr(nachalo, stroka_kon == std::string::npos ? std::string::npos
                                                                                              : stroka_kon - nachalo);
            const size_t dv = stroka.find(':');
            if (dv == std::string::npos || dv == 0) throw std::runtime_error("плохой заголовок ответа");
            zagolovki_.emplace_back(stroka.substr(0, dv), obrezat(stroka.substr(dv + 1)));
        }
        if (status >= 100 && status < 200) continue;  // 100 Continue and friends: the answer follows
        status_ = status;
        shapka_ = true;
        const std::string soed = malymi(zagolovok("Connection").value_or(""));
        zakroet_ = soed.find("close") != std::string::npos || (http10 && soed.find("keep-alive") == std::string::npos);
        const std::string te = malymi(zagolovok("Transfer-Encoding").value_or(""));
        if (status == 204 || status == 304) {
            dlina_ = 0;
        } else if (te.find("chunked") != std::string::npos) {
            chunked_ = true;
        } else if (auto cl = zagolovok("Content-Length")) {
            const std::string v = obrezat(*cl);
            if (v.empty() || v.size() > 15 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                throw std::runtime_error("плохой Content-Length");
            dlina_ = static_cast<size_t>(std::stoull(v));
            if (*dlina_ > PREDEL_OTVETA) throw std::runtime_error("ответ больше " + std::to_string(PREDEL_OTVETA) + " Б");
        } else {
            do_zakrytiya_ = true;
            zakroet_ = true;
        }
        poz_ = 0;
    }
    if (dlina_) {
        if (bufer_.size() < *dlina_) return false;
        telo_ = bufer_.substr(0, *dlina_);
        gotov_ = true;
        return true;
    }
    if (chunked_) {
        for (;;) {
            const size_t kon = bufer_.find("\r\n", poz_);
            if (kon == std::string::npos) {
                if (bufer_.size() - poz_ > 1024) throw std::runtime_error("плохой кусок ответа");
                return false;
            }
            std::string razmer = bufer_.substr(poz_, kon - poz_);
            if (auto t = razmer.find(';'); t != std::string::npos) razmer.resize(t);
            razmer = obrezat(razmer);
            if (razmer.empty() || razmer.size() > 12 ||
                !std::all_of(razmer.begin(), razmer.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
                throw std::runtime_error("плохой размер куска ответа");
            const size_t n = std::stoull(razmer, nullptr, 16);
            if (n == 0) {
                // Trailers end with an empty line.
                size_t p = kon + 2;
                for (;;) {
                    const size_t k = bufer_.find("\r\n", p);
                    if (k == std::string::npos) return false;
                    if (k == p) {
                        gotov_ = true;
                        return true;
                    }
                    p = k + 2;
                }
            }
            if (bufer_.size() < kon + 2 + n + 2) return false;
            if (bufer_.compare(kon + 2 + n, 2, "\r\n") != 0) throw std::runtime_error("плохой конец куска ответа");
            telo_.append(bufer_, kon + 2, n);
            poz_ = kon + 2 + n + 2;
        }
    }
    return false;  // until the peer closes
}

// ---------------------------------------------------------------- sockets and TLS

namespace {

[[noreturn]] void sistemnaya(const std::string& chto, int nomer) {
    throw std::system_error(nomer, std::generic_category(), chto);
}

std::string oshibka_ssl() {
    std::string s;
    while (unsigned long e = ERR_get_error()) {
        char b[256];
        ERR_error_string_n(e, b, sizeof b);
        if (!s.empty()) s += "; ";
        s += b;
    }
    return s.empty() ? "TLS" : s;
}

SSL_CTX* kontekst_tls() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c != nullptr) {
            SSL_CTX_set_default_verify_paths(c);  // honours SSL_CERT_FILE / SSL_CERT_DIR
            SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        }
        return c;
    }();
    return ctx;
}

class SvyazTcp final : public Svyaz {
public:
    SvyazTcp(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~SvyazTcp() override {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    void taymaut(double sekundy) override {
        // The whole exchange must end within the time: a server dripping its answer byte by byte
        // does not renew it.
        do_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(sekundy));
        postavit_taymaut(sekundy);
    }
    // Each socket operation may wait only what is left of the whole exchange.
    void ostatok_vremeni() {
        if (do_ == std::chrono::steady_clock::time_point::max()) return;
        const double ostalos = std::chrono::duration<double>(do_ - std::chrono::steady_clock::now()).count();
        if (ostalos <= 0) sistemnaya("recv", ETIMEDOUT);
        postavit_taymaut(std::max(ostalos, 0.001));
    }
    void postavit_taymaut(double sekundy) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(sekundy);
        tv.tv_usec = static_cast<suseconds_t>((sekundy - static_cast<double>(tv.tv_sec)) * 1e6);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    void otpravit(const std::string& dannye) override {
        size_t otpravleno = 0;
        while (otpravleno < dannye.size()) {
            ostatok_vremeni();
            const size_t n = std::min<size_t>(dannye.size() - otpravleno, 1 << 20);
            if (ssl_ != nullptr) {
                const int r = SSL_write(ssl_, dannye.data() + otpravleno, static_cast<int>(n));
                if (r <= 0) {
                    const int e = errno;
                    if (SSL_get_error(ssl_, r) == SSL_ERROR_SYSCALL && e != 0) sistemnaya("send", e);
                    throw std::runtime_error("TLS send: " + oshibka_ssl());
                }
                otpravleno += static_cast<size_t>(r);
            } else {
                const ssize_t r = ::send(fd_, dannye.data() + otpravleno, n, MSG_NOSIGNAL);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    sistemnaya("send", errno == EAGAIN ? ETIMEDOUT : errno);
                }
                otpravleno += static_cast<size_t>(r);
            }
        }
    }
    Otvet chitat(bool& zakroet) override {
        RazborOtveta razbor;
        char bufer[16384];
        for (;;) {
            ostatok_vremeni();
            ssize_t r;
            if (ssl_ != nullptr) {
                ERR_clear_error();
                errno = 0;
                const int k = SSL_read(ssl_, bufer, sizeof bufer);
                if (k > 0) {
                    r = k;
                } else {
                    const int oshibka = SSL_get_error(ssl_, k);
                    if (oshibka == SSL_ERROR_ZERO_RETURN || (oshibka == SSL_ERROR_SYSCALL && errno == 0)) {
                        r = 0;
                    } else if (oshibka == SSL_ERROR_SYSCALL) {
                        sistemnaya("recv", errno == EAGAIN ? ETIMEDOUT : errno);
                    } else {
                        throw std::runtime_error("TLS recv: " + oshibka_ssl());
                    }
                }
            } else {
                r = ::recv(fd_, bufer, sizeof bufer, 0);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    sistemnaya("recv", errno == EAGAIN ? ETIMEDOUT : errno);
                }
            }
            if (razbor.dobavit(bufer, static_cast<size_t>(r), r == 0)) break;
        }
        zakroet = razbor.zakroet();
        return otvet_iz(razbor.status(), razbor.telo());
    }
    bool zhiva() override {
        if (fd_ < 0) return false;
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    int fd_;
    SSL* ssl_;
    std::chrono::steady_clock::time_point do_ = std::chrono::steady_clock::time_point::max();
};

bool eto_ip(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

std::unique_ptr<Svyaz> otkryt_svyaz(const KlyuchServera& k, double taymaut) {
    odin_raz();
    addrinfo podskazka{};
    podskazka.ai_family = AF_UNSPEC;
    podskazka.ai_socktype = SOCK_STREAM;
    addrinfo* spisok = nullptr;
    if (int e = ::getaddrinfo(k.host.c_str(), std::to_string(k.port).c_str(), &podskazka, &spisok); e != 0) {
        throw std::runtime_error(std::string("getaddrinfo: ") + gai_strerror(e));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> derzhat(spisok, freeaddrinfo);
    int fd = -1;
    int poslednyaya = ECONNREFUSED;
    for (addrinfo* a = spisok; a != nullptr && fd < 0; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            poslednyaya = errno;
            continue;
        }
        int r = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            const int g = ::poll(&p, 1, static_cast<int>(taymaut * 1000));
            if (g == 0) {
                errno = ETIMEDOUT;
            } else if (g > 0) {
                int oshibka = 0;
                socklen_t dl = sizeof oshibka;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &oshibka, &dl);
                errno = oshibka;
                r = oshibka == 0 ? 0 : -1;
            }
        }
        if (r != 0) {
            poslednyaya = errno;
            ::close(s);
            continue;
        }
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
        fd = s;
    }
    if (fd < 0) sistemnaya("connect", poslednyaya);
    int da = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &da, sizeof da);
    if (k.shema != "https") {
        auto svyaz = std::make_unique<SvyazTcp>(fd, nullptr);
        svyaz->taymaut(taymaut);
        return svyaz;
    }
    SSL_CTX* ctx = kontekst_tls();
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (ssl == nullptr) {
        ::close(fd);
        throw std::runtime_error("TLS: " + oshibka_ssl());
    }
    auto tls = std::make_unique<SvyazTcp>(fd, ssl);
    tls->taymaut(taymaut);
    SSL_set_fd(ssl, fd);
    if (eto_ip(k.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), k.host.c_str());
    } else {
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(k.host.c_str()));
        SSL_set1_host(ssl, k.host.c_str());
    }
    ERR_clear_error();
    errno = 0;
    if (const int r = SSL_connect(ssl); r != 1) {
        const int e = errno;
        const long proverka = SSL_get_verify_result(ssl);
        std::string prichina = oshibka_ssl();
        if (SSL_get_error(ssl, r) == SSL_ERROR_SYSCALL) prichina += e != 0 ? ": " + std::string(std::strerror(e)) : ": соединение закрыто";
        if (proverka != X509_V_OK) prichina += " (" + std::string(X509_verify_cert_error_string(proverka)) + ")";
        throw std::runtime_error("TLS: " + prichina);
    }
    return tls;
}

std::map<std::string, std::string> proksi_sistemy() {
    std::map<std::string, std::string> m;
    for (const char* shema : {"http", "https", "all", "ftp", "no"}) {
        for (const std::string& imya : {std::string(shema) + "_proxy", [&] {
                                            std::string v = std::string(shema) + "_PROXY";
                                            for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                            return v;
                                        }()}) {
            const char* v = std::getenv(imya.c_str());
            if (v != nullptr && *v != '\0' && !m.count(shema)) m[shema] = v;
        }
    }
    return m;
}

// ---------------------------------------------------------------- the warm connection

namespace {

struct RazobrannyyAdres {
    KlyuchServera klyuch;
    std::string cel;  // path and query
};

RazobrannyyAdres razobrat_adres(const std::string& adres) {
    RazobrannyyAdres r;
    const size_t sh = adres.find("://");
    const std::string shema = sh == std::string::npos ? "" : malymi(adres.substr(0, sh));
    if (shema != "http" && shema != "https") throw SvyaziNet(adres + ": адрес не http(s)");
    const size_t nachalo = sh + 3;
    const size_t kon = adres.find_first_of("/?#", nachalo);
    std::string vlast = adres.substr(nachalo, kon == std::string::npos ? std::string::npos : kon - nachalo);
    if (auto at = vlast.rfind('@'); at != std::string::npos) vlast.erase(0, at + 1);
    std::string host = vlast;
    int port = shema == "https" ? 443 : 80;
    std::string port_s;
    if (!vlast.empty() && vlast[0] == '[') {
        const size_t z = vlast.find(']');
        if (z == std::string::npos) throw SvyaziNet(adres + ": адрес не http(s)");
        host = vlast.substr(1, z - 1);
        if (z + 1 < vlast.size() && vlast[z + 1] == ':') port_s = vlast.substr(z + 2);
    } else if (auto d = vlast.rfind(':'); d != std::string::npos) {
        host = vlast.substr(0, d);
        port_s = vlast.substr(d + 1);
    }
    if (!port_s.empty()) {
        if (port_s.size() > 5 || !std::all_of(port_s.begin(), port_s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw SvyaziNet(adres + ": адрес не http(s)");
        port = std::stoi(port_s);
    }
    if (host.empty()) throw SvyaziNet(adres + ": адрес не http(s)");
    r.klyuch = {shema, malymi(host), port};
    std::string ostatok = kon == std::string::npos ? "" : adres.substr(kon);
    if (auto reshetka = ostatok.find('#'); reshetka != std::string::npos) ostatok.resize(reshetka);
    if (ostatok.empty() || ostatok[0] == '?') ostatok = "/" + ostatok;
    r.cel = ostatok;
    return r;
}

std::string host_zagolovok(const KlyuchServera& k) {
    std::string h = k.host.find(':') != std::string::npos ? "[" + k.host + "]" : k.host;
    const int po_umolchaniyu = k.shema == "https" ? 443 : 80;
    if (k.port != po_umolchaniyu) h += ":" + std::to_string(k.port);
    return h;
}

long long millisekundy(double s) { return std::llround(std::nearbyint(s * 1000)); }

}  // namespace

KlyuchServera Soedinenie::kuda(const std::string& adres) { return razobrat_adres(adres).klyuch; }

Soedinenie::Soedinenie(ProbaProksi proba, Log zhurnal, const Chasy& chasy, OtkrytSvyaz otkryvatel, PostWav zapasnoy)
    : s_(std::make_shared<Sostoyanie>()) {
    s_->proba = std::move(proba);
    s_->zhurnal = std::move(zhurnal);
    s_->chasy = &chasy;
    s_->otkryvatel = std::move(otkryvatel);
    s_->zapasnoy = std::move(zapasnoy);
}

void Soedinenie::zhurnal(const std::string& stroka) const {
    if (s_->zhurnal) s_->zhurnal(stroka);
}

bool mimo_proksi(const std::string& no_proxy, const std::string& host) {
    std::string h = malymi(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    size_t nachalo = 0;
    while (nachalo <= no_proxy.size()) {
        size_t konec = no_proxy.find_first_of(", ", nachalo);
        if (konec == std::string::npos) konec = no_proxy.size();
        std::string imya = malymi(no_proxy.substr(nachalo, konec - nachalo));
        nachalo = konec + 1;
        if (imya == "*") return true;
        if (imya.size() > 2 && imya.front() == '[') {
            if (auto z = imya.find(']'); z != std::string::npos) imya = imya.substr(1, z - 1);
        } else if (auto dv = imya.find(':'); dv != std::string::npos && imya.find(':', dv + 1) == std::string::npos) {
            imya.resize(dv);  // a port after the name
        }
        while (!imya.empty() && imya.front() == '.') imya.erase(0, 1);
        if (imya.empty()) continue;
        if (h == imya || (h.size() > imya.size() && h.compare(h.size() - imya.size(), imya.size(), imya) == 0 &&
                          h[h.size() - imya.size() - 1] == '.'))
            return true;
    }
    return false;
}

bool Soedinenie::est_proksi(Sostoyanie& s, const std::string& host) {
    try {
        const auto m = s.proba ? s.proba() : std::map<std::string, std::string>{};
        // A host that NO_PROXY names is reached directly: the warm connection serves it.
        if (auto no = m.find("no"); no != m.end() && mimo_proksi(no->second, host)) return false;
        return m.count("https") || m.count("http") || m.count("all");
    } catch (...) {
        return true;  // a probe that fails: leave the road to the platform's client
    }
}

void Soedinenie::progret(const std::string& baza) {
    KlyuchServera k;
    try {
        k = kuda(baza);
    } catch (const SvyaziNet&) {
        return;
    }
    if (est_proksi(*s_, k.host)) return;
    std::optional<Teplaya> vzyataya;
    std::shared_ptr<bool> gotov;
    {
        std::lock_guard<std::mutex> z(s_->zamok);
        if (s_->grev_gotov && !*s_->grev_gotov) return;  // one warm-up at a time
        gotov = std::make_shared<bool>(false);
        s_->grev_gotov = gotov;
        s_->grev_klyuch = k;
        vzyataya = std::move(s_->teplaya);
        s_->teplaya.reset();
    }
    std::thread([s = s_, k, v = std::move(vzyataya), gotov]() mutable {
        pthread_setname_np(pthread_self(), "progrev");
        progrev(std::move(s), std::move(k), std::move(v), std::move(gotov));
    }).detach();
}

void Soedinenie::progrev(std::shared_ptr<Sostoyanie> s, KlyuchServera k, std::optional<Teplaya> vzyataya,
                         std::shared_ptr<bool> gotov) {
    const double nachalo = s->chasy->monotonno();
    std::unique_ptr<Svyaz> svyaz;
    auto zapis = [&](const std::string& stroka) {
        if (s->zhurnal) s->zhurnal(stroka);
    };
    try {
        for (int popytka = 1;; ++popytka) {
            if (popytka == 1 && vzyataya && vzyataya->klyuch == k && vzyataya->svyaz &&
                s->chasy->monotonno() - vzyataya->s_kakih < PROSTOY_S && vzyataya->svyaz->zhiva()) {
                svyaz = std::move(vzyataya->svyaz);
                svyaz->taymaut(TAYMAUT_GREV_S);
            } else {
                if (vzyataya) vzyataya.reset();
                try {
                    svyaz = s->otkryvatel(k, TAYMAUT_GREV_S);
                } catch (const std::exception& e) {
                    throw SvyaziNet(k.shema + "://" + k.host + ":" + std::to_string(k.port) + ": " + e.what());
                }
            }
            vzyataya.reset();
            Otvet o;
            bool zakroet = false;
            try {
                svyaz->otpravit("GET /health HTTP/1.1\r\nHost: " + host_zagolovok(k) + "\r\nUser-Agent: " + UA() +
                                "\r\n\r\n");
                o = svyaz->chitat(zakroet);
            } catch (const std::exception& e) {
                svyaz.reset();
                if (popytka == 1) continue;
                throw SvyaziNet(std::string("GET /health: ") + e.what());
            }
            if (o.status != 200 || zakroet) {
                throw SvyaziNet("GET /health: HTTP " + std::to_string(o.status) + (zakroet ? " (закроет)" : ""));
            }
            zapis("батч: соединение прогрето за " + std::to_string(millisekundy(s->chasy->monotonno() - nachalo)) +
                  " мс");
            vernut(*s, k, std::move(svyaz));
            break;
        }
    } catch (const std::exception& e) {
        zapis("батч: прогрев не вышел за " + std::to_string(millisekundy(s->chasy->monotonno() - nachalo)) +
              " мс: " + vid_oshibki(e) + ": " + e.what());
    }
    svyaz.reset();
    vzyataya.reset();
    {
        std::lock_guard<std::mutex> z(s->zamok);
        *gotov = true;
    }
    s->signal.notify_all();
}

std::unique_ptr<Svyaz> Soedinenie::vzyat(Sostoyanie& s, const KlyuchServera& k) {
    std::optional<Teplaya> t;
    {
        std::unique_lock<std::mutex> z(s.zamok);
        if (s.grev_gotov && !*s.grev_gotov && s.grev_klyuch == k) {
            auto gotov = s.grev_gotov;
            s.signal.wait_for(z, std::chrono::duration<double>(ZHDAT_GREV_S), [&] { return *gotov; });
        }
        t = std::move(s.teplaya);
        s.teplaya.reset();
    }
    if (!t || !t->svyaz) return nullptr;
    if (t->klyuch == k && s.chasy->monotonno() - t->s_kakih < PROSTOY_S && t->svyaz->zhiva()) return std::move(t->svyaz);
    return nullptr;  // closed with t
}

void Soedinenie::vernut(Sostoyanie& s, const KlyuchServera& k, std::unique_ptr<Svyaz> svyaz) {
    std::optional<Teplaya> prezhnyaya;
    {
        std::lock_guard<std::mutex> z(s.zamok);
        prezhnyaya = std::move(s.teplaya);
        s.teplaya = Teplaya{k, std::move(svyaz), s.chasy->monotonno()};
    }
    // The one that stood there before is closed outside the lock.
}

bool Soedinenie::dozhdatsya_progreva(double taymaut) {
    std::unique_lock<std::mutex> z(s_->zamok);
    return s_->signal.wait_for(z, std::chrono::duration<double>(taymaut),
                               [&] { return !s_->grev_gotov || *s_->grev_gotov; });
}

Otvet Soedinenie::post(const std::string& adres, const std::string& token, const std::string& telo,
                       const std::string& tip, double taymaut) {
    const RazobrannyyAdres ra = razobrat_adres(adres);
    if (est_proksi(*s_, ra.klyuch.host)) return s_->zapasnoy(adres, token, telo, taymaut, tip);
    std::unique_ptr<Svyaz> svyaz = vzyat(*s_, ra.klyuch);
    if (!svyaz) {
        zhurnal("батч: POST новым соединением");
        return s_->zapasnoy(adres, token, telo, taymaut, tip);
    }
    try {
        svyaz->taymaut(taymaut);
        std::string zapros = "POST " + ra.cel + " HTTP/1.1\r\nHost: " + host_zagolovok(ra.klyuch) +
                             "\r\nContent-Type: " + tip + "\r\nAuthorization: Bearer " + token +
                             "\r\nUser-Agent: " + UA() + "\r\nContent-Length: " + std::to_string(telo.size()) +
                             "\r\n\r\n";
        zapros += telo;
        svyaz->otpravit(zapros);
    } catch (const std::exception& e) {
        svyaz.reset();
        zhurnal("батч: тёплое соединение упало до тела (" + vid_oshibki(e) + ") — POST новым соединением");
        return s_->zapasnoy(adres, token, telo, taymaut, tip);
    }
    zhurnal("батч: POST по тёплому соединению");
    Otvet o;
    bool zakroet = false;
    try {
        o = svyaz->chitat(zakroet);
    } catch (const std::exception& e) {
        svyaz.reset();
        throw SvyaziNet(adres + ": " + e.what());
    }
    if (zakroet) {
        svyaz.reset();
    } else {
        vernut(*s_, ra.klyuch, std::move(svyaz));
    }
    return o;
}

}  // namespace talvo
