#include "set/net.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "os/biblioteka.h"
#include "os/imya_potoka.h"
#include "os/signaly.h"
#include "os/zapusk.h"
#include "set/curl_tablica.h"
#include "set/net_slova.h"
#include "set/podklyuchenie.h"
#include "set/url.h"
#include "yadro/config.h"
#include "yadro/utf8.h"

namespace talvo {

std::string UA() {
    return std::string("talvo-desktop/") + versiya();
}

// ---------------------------------------------------------------- answers

Otvet otvet_iz(long status, const std::string& syroe) {
    Otvet o;
    o.status = status;
    o.tekst = utf8::ispravit(syroe);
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
    return utf8::pervye(o.tekst, 80);
}

// ---------------------------------------------------------------- the opener

namespace {

void odin_raz() {
    static std::once_flag f;
    // A peer that closes a socket we write to must be a failure of that write, not the process.
    std::call_once(f, [] { ignorirovat_obryv_truby(); });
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

// A body handed on piece by piece: only a success answer's bytes reach the receiver; an error
// answer's first bytes are kept for its status value.
struct Potok {
    const CurlTablica* c;
    CURL* h;
    const std::function<bool(const char*, size_t)>* priemnik;
    std::string* telo;
    std::exception_ptr oshibka;
    bool prervan = false;
};

size_t pisat_v_potok(char* dannye, size_t razmer, size_t n, void* kuda) {
    auto* p = static_cast<Potok*>(kuda);
    const size_t vsego = razmer * n;
    long status = 0;
    p->c->easy_getinfo(p->h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        if (p->telo->size() < 4096) p->telo->append(dannye, std::min(vsego, 4096 - p->telo->size()));
        return vsego;
    }
    try {
        if ((*p->priemnik)(dannye, vsego)) return vsego;
        p->prervan = true;
    } catch (...) {
        p->oshibka = std::current_exception();
    }
    return 0;  // the transfer stops here
}

bool odno_imya(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Later headers replace earlier ones of the same name.
Zagolovki slit(Zagolovki osnova, const Zagolovki& dop) {
    for (const auto& para : dop) {
        const std::string& k = para.first;
        const std::string& v = para.second;
        auto it =
            std::find_if(osnova.begin(), osnova.end(), [&](const auto& p) { return odno_imya(p.first, k); });
        if (it != osnova.end()) {
            it->second = v;
        } else {
            osnova.emplace_back(k, v);
        }
    }
    return osnova;
}

// Easy handles kept between requests: the library keeps a connection the server left open in the
// handle's cache, so the next request to that server goes on it without a new TCP and TLS set-up. A
// handle is cleared of every option when it comes back; one whose request failed is closed with its
// connections, never kept. Parallel requests each take their own; at most PUL_RUCHEK wait here.
class PulRuchek {
  public:
    CURL* vzyat(const CurlTablica& t) {
        {
            std::lock_guard<std::mutex> z(zamok_);
            for (auto it = ruchki_.rbegin(); it != ruchki_.rend(); ++it) {
                if (it->first != &t) continue;
                CURL* h = it->second;
                ruchki_.erase(std::next(it).base());
                return h;
            }
        }
        return t.easy_init();
    }
    void vernut(const CurlTablica& t, CURL* h) {
        t.easy_reset(h);
        {
            std::lock_guard<std::mutex> z(zamok_);
            if (ruchki_.size() < PUL_RUCHEK) {
                ruchki_.emplace_back(&t, h);
                return;
            }
        }
        t.easy_cleanup(h);
    }
    void zakryt_vse() {
        std::vector<std::pair<const CurlTablica*, CURL*>> vse;
        {
            std::lock_guard<std::mutex> z(zamok_);
            vse.swap(ruchki_);
        }
        for (const auto& [t, h] : vse) t->easy_cleanup(h);
    }

  private:
    std::mutex zamok_;
    std::vector<std::pair<const CurlTablica*, CURL*>> ruchki_;
};

PulRuchek& pul_ruchek() {
    // Never destroyed: a request of another thread may still use it while the process exits.
    static auto* pul = new PulRuchek;
    return *pul;
}

// The handle of one request: back to the pool after a whole answer, else closed.
class VzyatayaRuchka {
  public:
    explicit VzyatayaRuchka(const CurlTablica& t) : t_(t), h_(pul_ruchek().vzyat(t)) {}
    ~VzyatayaRuchka() {
        if (h_) t_.easy_cleanup(h_);
    }
    VzyatayaRuchka(const VzyatayaRuchka&) = delete;
    VzyatayaRuchka& operator=(const VzyatayaRuchka&) = delete;
    CURL* get() const { return h_; }
    void vernut() {
        pul_ruchek().vernut(t_, h_);
        h_ = nullptr;
    }

  private:
    const CurlTablica& t_;
    CURL* h_;
};

}  // namespace

void zakryt_hranimye_soedineniya() {
    pul_ruchek().zakryt_vse();
}

PoNadobnosti<CurlTablica>& curl_biblioteka() {
    // Never destroyed: a request of another thread may still hold it while the process exits. Where
    // the program links the library there is nothing to let go. The kept handles go before it.
    static auto* const derzhatel = new PoNadobnosti<CurlTablica>([] { return zagruzit_curl(imena_curl()); },
                                                                 [](const CurlTablica& t) {
                                                                     pul_ruchek().zakryt_vse();
                                                                     t.global_cleanup();
                                                                 },
                                                                 imena_curl().empty() ? 0.0 : PROSTOY_CURL_S);
    return *derzhatel;
}

Otvet otkryt(const Zapros& z) {
    return otkryt(z, curl_biblioteka());
}

Otvet otkryt(const Zapros& z, PoNadobnosti<CurlTablica>& biblioteka) {
    odin_raz();
    std::optional<PoNadobnosti<CurlTablica>::Arenda> arenda;
    try {
        arenda.emplace(biblioteka.vzyat());
    } catch (const SvyaziNet& e) {
        throw SvyaziNet(z.adres + ": " + e.what());
    }
    const CurlTablica& t = **arenda;
    VzyatayaRuchka c(t);
    if (!c.get()) throw SvyaziNet(z.adres + ": curl_easy_init");
    char oshibka[CURL_ERROR_SIZE] = {0};
    std::string telo;
    const size_t predel = z.predel > 0 ? z.predel : PREDEL_OTVETA;
    std::pair<std::string*, size_t> priemnik{&telo, predel + 1};
    curl_slist* spisok = nullptr;
    for (const auto& [k, v] : z.zagolovki) spisok = t.slist_append(spisok, (k + ": " + v).c_str());
    spisok = t.slist_append(spisok, "Expect:");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> derzhat(spisok, t.slist_free_all);

    CURL* h = c.get();
    t.easy_setopt(h, CURLOPT_URL, z.adres.c_str());
    t.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    t.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    t.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(z.taymaut * 1000));
    t.easy_setopt(h, CURLOPT_ERRORBUFFER, oshibka);
    Potok potok{&t, h, &z.priemnik, &telo, nullptr};
    if (z.priemnik) {
        // A long download is bounded by its silences: fewer than one byte a second for `taymaut`.
        t.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        t.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, std::lround(z.taymaut)));
        t.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        t.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        t.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        t.easy_setopt(h, CURLOPT_WRITEFUNCTION, pisat_v_potok);
        t.easy_setopt(h, CURLOPT_WRITEDATA, &potok);
    } else {
        t.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(z.taymaut * 1000));
        t.easy_setopt(h, CURLOPT_WRITEFUNCTION, pisat);
        t.easy_setopt(h, CURLOPT_WRITEDATA, &priemnik);
    }
    t.easy_setopt(h, CURLOPT_HTTPHEADER, spisok);
    // An empty proxy overrides the proxy variables of the environment.
    if (z.bez_proksi) t.easy_setopt(h, CURLOPT_PROXY, "");
    // The system's trust store: the bundle the process was pointed at, else the library's default.
    const std::string fayl = os::peremennaya("SSL_CERT_FILE").value_or("");
    const std::string papka = os::peremennaya("SSL_CERT_DIR").value_or("");
    if (!fayl.empty()) {
        t.easy_setopt(h, CURLOPT_CAINFO, fayl.c_str());
        t.easy_setopt(h, CURLOPT_PROXY_CAINFO, fayl.c_str());
    }
    if (!papka.empty()) t.easy_setopt(h, CURLOPT_CAPATH, papka.c_str());
    // Windows keeps its trust store in the system, not in files: curl reads it there.
    if (na_windows() && fayl.empty() && papka.empty()) {
        t.easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
        t.easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    if (z.metod == "POST") {
        t.easy_setopt(h, CURLOPT_POST, 1L);
        t.easy_setopt(h, CURLOPT_POSTFIELDS, z.telo.data());
        t.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(z.telo.size()));
    } else if (z.metod != "GET") {
        t.easy_setopt(h, CURLOPT_CUSTOMREQUEST, z.metod.c_str());
    }

    const CURLcode rez = t.easy_perform(h);
    if (potok.oshibka) std::rethrow_exception(potok.oshibka);
    if (potok.prervan) throw SvyaziNet(z.adres + ": приём прерван");
    // One byte past the cap is enough to know: the rest is never read.
    if (!z.priemnik && telo.size() > predel)
        throw SvyaziNet(z.adres + ": ответ больше " + std::to_string(predel) + " Б",
                        yazyki::t("ot_neponyatno"));
    if (rez != CURLE_OK) {
        std::string prichina = oshibka[0] != '\0' ? std::string(oshibka) : std::string(t.easy_strerror(rez));
        long tunnel = 0;
        t.easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
        if (tunnel == 407 && prichina.find("failed: 407") == std::string::npos) {
            prichina = "Tunnel connection failed: 407 (" + prichina + ")";
        }
        if (prichina.find("failed: 407") != std::string::npos) {
            throw SvyaziNet(z.adres + ": " + prichina, net_slova::PROKSI.tekst());
        }
        throw SvyaziNet(z.adres + ": " + prichina);
    }
    long status = 0;
    t.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    c.vernut();  // a whole answer: the connection may carry the next request
    if (status == 407) {
        throw SvyaziNet(z.adres + ": HTTP 407 " + utf8::pervye(utf8::ispravit(telo), 80),
                        net_slova::PROKSI.tekst());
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

Otvet get_json_bearer(const std::string& adres, const std::string& token, double taymaut) {
    Zapros z;
    z.adres = adres;
    z.taymaut = taymaut;
    z.zagolovki = {{"User-Agent", UA()}, {"Authorization", "Bearer " + token}};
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
            throw std::runtime_error("не HTTP-ответ: " + utf8::pervye(utf8::ispravit(pervaya), 40));
        }
        const std::string kod = pervaya.substr(9, 3);
        if (!std::all_of(kod.begin(), kod.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (pervaya.size() > 12 && pervaya[12] != ' ')) {
            throw std::runtime_error("плохой код ответа: " + utf8::pervye(utf8::ispravit(pervaya), 40));
        }
        const long status = std::stol(kod);
        const bool http10 = pervaya[7] == '0';
        zagolovki_.clear();
        while (stroka_kon != std::string::npos) {
            const size_t nachalo = stroka_kon + 2;
            stroka_kon = shapka.find("\r\n", nachalo);
            const std::string stroka = shapka.substr(
                nachalo, stroka_kon == std::string::npos ? std::string::npos : stroka_kon - nachalo);
            const size_t dv = stroka.find(':');
            if (dv == std::string::npos || dv == 0) throw std::runtime_error("плохой заголовок ответа");
            zagolovki_.emplace_back(stroka.substr(0, dv), obrezat(stroka.substr(dv + 1)));
        }
        if (status >= 100 && status < 200) continue;  // 100 Continue and friends: the answer follows
        status_ = status;
        shapka_ = true;
        const std::string soed = malenkimi_ascii(zagolovok("Connection").value_or(""));
        zakroet_ = soed.find("close") != std::string::npos ||
                   (http10 && soed.find("keep-alive") == std::string::npos);
        const std::string te = malenkimi_ascii(zagolovok("Transfer-Encoding").value_or(""));
        if (status == 204 || status == 304) {
            dlina_ = 0;
        } else if (te.find("chunked") != std::string::npos) {
            chunked_ = true;
        } else if (auto cl = zagolovok("Content-Length")) {
            const std::string v = obrezat(*cl);
            if (v.empty() || v.size() > 15 ||
                !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                throw std::runtime_error("плохой Content-Length");
            dlina_ = static_cast<size_t>(std::stoull(v));
            if (*dlina_ > PREDEL_OTVETA)
                throw std::runtime_error("ответ больше " + std::to_string(PREDEL_OTVETA) + " Б");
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
                !std::all_of(razmer.begin(), razmer.end(),
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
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
            if (bufer_.compare(kon + 2 + n, 2, "\r\n") != 0)
                throw std::runtime_error("плохой конец куска ответа");
            telo_.append(bufer_, kon + 2, n);
            poz_ = kon + 2 + n + 2;
        }
    }
    return false;  // until the peer closes
}

// ---------------------------------------------------------------- one connection

namespace {

class SvyazTcp final : public Svyaz {
  public:
    explicit SvyazTcp(std::unique_ptr<Podklyuchenie> p) : p_(std::move(p)) {}
    void taymaut(double sekundy) override {
        // The whole exchange must end within the time: a server dripping its answer byte by byte
        // does not renew it.
        do_ = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(sekundy));
        p_->ustanovit_srok(sekundy);
    }
    void otpravit(const std::string& dannye) override {
        for (size_t otpravleno = 0; otpravleno < dannye.size(); otpravleno += 1 << 20) {
            ostatok_vremeni("send");
            p_->pisat(std::string_view(dannye).substr(otpravleno, 1 << 20));
        }
    }
    Otvet chitat(bool& zakroet) override {
        RazborOtveta razbor;
        char bufer[16384];
        for (;;) {
            ostatok_vremeni("recv");
            const size_t r = p_->chitat(bufer, sizeof bufer);
            if (razbor.dobavit(bufer, r, r == 0)) break;
        }
        zakroet = razbor.zakroet();
        return otvet_iz(razbor.status(), razbor.telo());
    }
    bool zhiva() override { return p_->tikho(); }

  private:
    // Each socket operation may wait only what is left of the whole exchange.
    void ostatok_vremeni(const char* chto) {
        if (!do_) return;
        const double ostalos = std::chrono::duration<double>(*do_ - std::chrono::steady_clock::now()).count();
        if (ostalos <= 0) throw std::system_error(ETIMEDOUT, std::generic_category(), chto);
        p_->ustanovit_srok(ostalos);
    }

    std::unique_ptr<Podklyuchenie> p_;
    std::optional<std::chrono::steady_clock::time_point> do_;
};

}  // namespace

std::unique_ptr<Svyaz> otkryt_svyaz(const KlyuchServera& k, double taymaut) {
    odin_raz();
    return std::make_unique<SvyazTcp>(
        std::make_unique<Podklyuchenie>(k.host, k.port, k.shema == "https", taymaut));
}

std::map<std::string, std::string> proksi_sistemy() {
    std::map<std::string, std::string> m;
    for (const char* shema : {"http", "https", "all", "ftp", "no"}) {
        for (const std::string& imya :
             {std::string(shema) + "_proxy", zaglavnymi_ascii(std::string(shema) + "_proxy")}) {
            const auto v = os::peremennaya(imya);
            if (v && !v->empty() && !m.count(shema)) m[shema] = *v;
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
    ChastiUrl c;
    try {
        c = razobrat_url(adres);
    } catch (const std::invalid_argument&) {
        throw SvyaziNet(adres + ": адрес не http(s)");
    }
    if (c.shema != "http" && c.shema != "https") throw SvyaziNet(adres + ": адрес не http(s)");
    return {{c.shema, malenkimi_ascii(c.host), c.port}, c.put};
}

std::string host_zagolovok(const KlyuchServera& k) {
    std::string h = k.host.find(':') != std::string::npos ? "[" + k.host + "]" : k.host;
    const int po_umolchaniyu = k.shema == "https" ? 443 : 80;
    if (k.port != po_umolchaniyu) h += ":" + std::to_string(k.port);
    return h;
}

long long millisekundy(double s) {
    return std::llround(std::nearbyint(s * 1000));
}

}  // namespace

KlyuchServera Soedinenie::kuda(const std::string& adres) {
    return razobrat_adres(adres).klyuch;
}

Soedinenie::Soedinenie(ProbaProksi proba, Log zhurnal, const Chasy& chasy, OtkrytSvyaz otkryvatel,
                       PostWav zapasnoy)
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
    std::string h = malenkimi_ascii(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    size_t nachalo = 0;
    while (nachalo <= no_proxy.size()) {
        size_t konec = no_proxy.find_first_of(", ", nachalo);
        if (konec == std::string::npos) konec = no_proxy.size();
        std::string imya = malenkimi_ascii(no_proxy.substr(nachalo, konec - nachalo));
        nachalo = konec + 1;
        if (imya == "*") return true;
        if (imya.size() > 2 && imya.front() == '[') {
            if (auto z = imya.find(']'); z != std::string::npos) imya = imya.substr(1, z - 1);
        } else if (auto dv = imya.find(':');
                   dv != std::string::npos && imya.find(':', dv + 1) == std::string::npos) {
            imya.resize(dv);  // a port after the name
        }
        while (!imya.empty() && imya.front() == '.') imya.erase(0, 1);
        if (imya.empty()) continue;
        if (h == imya ||
            (h.size() > imya.size() && h.compare(h.size() - imya.size(), imya.size(), imya) == 0 &&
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
        nazvat_potok("progrev");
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
                    throw SvyaziNet(k.shema + "://" + k.host + ":" + std::to_string(k.port) + ": " +
                                    e.what());
                }
            }
            vzyataya.reset();
            Otvet o;
            bool zakroet = false;
            try {
                svyaz->otpravit("GET /health HTTP/1.1\r\nHost: " + host_zagolovok(k) +
                                "\r\nUser-Agent: " + UA() + "\r\n\r\n");
                o = svyaz->chitat(zakroet);
            } catch (const std::exception& e) {
                svyaz.reset();
                if (popytka == 1) continue;
                throw SvyaziNet(std::string("GET /health: ") + e.what());
            }
            if (o.status != 200 || zakroet) {
                throw SvyaziNet("GET /health: HTTP " + std::to_string(o.status) +
                                (zakroet ? " (закроет)" : ""));
            }
            zapis("батч: соединение прогрето за " +
                  std::to_string(millisekundy(s->chasy->monotonno() - nachalo)) + " мс");
            vernut(*s, k, std::move(svyaz));
            break;
        }
    } catch (const std::exception& e) {
        zapis("батч: прогрев не вышел за " + std::to_string(millisekundy(s->chasy->monotonno() - nachalo)) +
              " мс: " + vid_i_tekst(e));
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
    if (t->klyuch == k && s.chasy->monotonno() - t->s_kakih < PROSTOY_S && t->svyaz->zhiva())
        return std::move(t->svyaz);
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
                             "\r\nUser-Agent: " + UA() +
                             "\r\nContent-Length: " + std::to_string(telo.size()) + "\r\n\r\n";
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
