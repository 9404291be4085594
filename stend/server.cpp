#include "server.h"

#include "eho.h"
#include "live.h"
#include "slova.h"
#include "stranicy.h"
#include "zvuk.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <pthread.h>
#include <sys/socket.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>

namespace stend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Server::Vnutri {
    asio::io_context ioc;
    tcp::acceptor priemnik{ioc};
    std::unique_ptr<ssl::context> tls;
    std::mutex zamok;
    std::condition_variable cv;
    std::map<std::uint64_t, int> soedineniya;  // open connections: id → descriptor
    std::uint64_t sleduyushchiy = 1;           // connections are numbered from 1
};

namespace {

std::string nizhnie(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string obrezat(const std::string& s) {
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

int hexcifra(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void nazvat_potok(const char* imya) {
    pthread_setname_np(pthread_self(), imya);
}

}  // namespace

std::string raskodirovat(const std::string& s, bool plyus_probel) {
    std::string v;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexcifra(s[i + 1]) >= 0 && hexcifra(s[i + 2]) >= 0) {
            v += static_cast<char>(hexcifra(s[i + 1]) * 16 + hexcifra(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && plyus_probel) {
            v += ' ';
        } else {
            v += s[i];
        }
    }
    return v;
}

std::map<std::string, std::string> razobrat_formu(const std::string& s) {
    std::map<std::string, std::string> m;
    std::stringstream ss(s);
    for (std::string para; std::getline(ss, para, '&');) {
        if (para.empty()) continue;
        const auto r = para.find('=');
        const std::string k = raskodirovat(para.substr(0, r), true);
        const std::string v = r == std::string::npos ? "" : raskodirovat(para.substr(r + 1), true);
        m.emplace(k, v);  // the first value of a key stays
    }
    return m;
}

std::string zakodirovat(const std::string& s) {
    static const char* c = "0123456789ABCDEF";
    std::string v;
    for (unsigned char x : s) {
        if (std::isalnum(x) || x == '-' || x == '_' || x == '.' || x == '~') {
            v += static_cast<char>(x);
        } else {
            v += '%';
            v += c[x >> 4];
            v += c[x & 15];
        }
    }
    return v;
}

std::string Zapros::zagolovok(const std::string& imya) const {
    const auto it = zagolovki.find(nizhnie(imya));
    return it == zagolovki.end() ? "" : it->second;
}

std::string Zapros::parametr(const std::string& imya) const {
    const auto it = parametry.find(imya);
    return it == parametry.end() ? "" : it->second;
}

std::string Zapros::lang() const {
    if (!parametr("lang").empty()) return parametr("lang");
    const std::string al = zagolovok("accept-language");
    return al.empty() ? "ru" : al;
}

HttpOtvet HttpOtvet::json(int status, const Json& j) {
    HttpOtvet o;
    o.status = status;
    o.telo = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    return o;
}

Server::Server(Akkaunty& akk, Raspoznavatel& rasp, Kontrol& kontrol,
               std::optional<std::filesystem::path> papka)
    : akk_(akk), rasp_(rasp), kontrol_(kontrol), papka_(std::move(papka)), v_(std::make_unique<Vnutri>()) {}

Server::~Server() {
    ostanovit();
}

void Server::vklyuchit_tls(const std::string& sertifikat_pem, const std::string& klyuch_pem) {
    auto k = std::make_unique<ssl::context>(ssl::context::tls_server);
    k->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    k->use_certificate_chain(asio::buffer(sertifikat_pem));
    k->use_private_key(asio::buffer(klyuch_pem), ssl::context::pem);
    v_->tls = std::move(k);
}

std::uint16_t Server::slushat(std::uint16_t port) {
    const tcp::endpoint tochka(asio::ip::make_address("127.0.0.1"), port);
    v_->priemnik.open(tochka.protocol());
    v_->priemnik.set_option(asio::socket_base::reuse_address(true));
    v_->priemnik.bind(tochka);
    v_->priemnik.listen(asio::socket_base::max_listen_connections);
    port_ = v_->priemnik.local_endpoint().port();
    return port_;
}

std::string Server::base() const {
    return std::string(v_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}
std::string Server::ws() const {
    return std::string(v_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

void Server::zapustit() {
    priem_ = std::thread([this] {
        nazvat_potok("stend-priem");
        priem();
    });
}

bool Server::podozhdat_ms(int ms) {
    std::unique_lock<std::mutex> z(zamok_);
    return !cv_.wait_for(z, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

bool Server::ostanovit() {
    if (stop_.exchange(true)) {
        if (priem_.joinable()) priem_.join();
        std::lock_guard<std::mutex> z(v_->zamok);
        return v_->soedineniya.empty();
    }
    {
        std::lock_guard<std::mutex> z(zamok_);
        cv_.notify_all();
    }
    if (v_->priemnik.is_open()) ::shutdown(v_->priemnik.native_handle(), SHUT_RDWR);  // wakes accept()
    if (priem_.joinable()) priem_.join();
    beast::error_code ec;
    v_->priemnik.close(ec);
    std::unique_lock<std::mutex> z(v_->zamok);
    for (const auto& [id, fd] : v_->soedineniya) ::shutdown(fd, SHUT_RDWR);
    return v_->cv.wait_for(z, std::chrono::seconds(3), [this] { return v_->soedineniya.empty(); });
}

namespace {

// Serves one connection: HTTP requests with keep-alive, or one WebSocket session on /v2/live.
template <class Potok>
void obsluzhit(Server& server, Potok& potok, asio::io_context& ioc, const std::string& adres,
               std::uint64_t soed) {
    beast::flat_buffer bufer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(PREDEL_TELA);
        parser.header_limit(64 * 1024);
        beast::error_code ec;
        http::read_header(potok, bufer, parser, ec);
        if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> prodolzhat{http::status::continue_, 11};
            http::write(potok, prodolzhat, ec);
        }
        if (!ec && !parser.is_done()) http::read(potok, bufer, parser, ec);
        if (ec == http::error::body_limit) {
            const auto& h = parser.get();
            const std::string cel(h.target());
            Zapis zapis;
            zapis.t = seychas_s();
            zapis.soed = soed;
            zapis.metod = std::string(h.method_string());
            zapis.put = cel.substr(0, cel.find('?'));
            zapis.query = cel.find('?') == std::string::npos ? "" : cel.substr(cel.find('?') + 1);
            zapis.status = 413;
            zapis.content_type = std::string(h[http::field::content_type]);
            server.kontrol().zapisat(zapis);
            http::response<http::string_body> o{http::status::payload_too_large, 11};
            o.set(http::field::content_type, "application/json");
            o.set(http::field::connection, "close");
            o.body() =
                Json({{"error", "too_long"}, {"detail", slovo("ru", "dlinnaya", {{"n", "600"}})}}).dump();
            o.prepare_payload();
            http::write(potok, o, ec);
            return;
        }
        if (ec) return;
        auto& req = parser.get();
        const std::string cel(req.target());
        const auto vopros = cel.find('?');
        Zapros z;
        z.metod = std::string(req.method_string());
        z.put = cel.substr(0, vopros);
        z.query = vopros == std::string::npos ? "" : cel.substr(vopros + 1);
        z.parametry = razobrat_formu(z.query);
        for (const auto& f : req) z.zagolovki[nizhnie(std::string(f.name_string()))] = std::string(f.value());
        z.adres = adres;
        z.soed = soed;
        if (z.put == "/_stend/eho" && beast::websocket::is_upgrade(req)) {  // test-only echo route
            eho_sessiya(potok, parser.release(), z);
            return;
        }
        if (z.put == "/v2/live" && beast::websocket::is_upgrade(req)) {
            live_sessiya(server, potok, ioc, parser.release(), z);
            return;
        }
        z.telo = std::move(req.body());
        const bool derzhat = req.keep_alive();
        const HttpOtvet o = server.obrabotat(z);

        http::response<http::string_body> otvet{static_cast<http::status>(o.status), req.version()};
        otvet.set(http::field::server, "talvo-stend");
        otvet.set(http::field::content_type, o.tip);
        for (const auto& [k, v] : o.zagolovki) otvet.set(k, v);
        otvet.body() = o.telo;
        otvet.keep_alive(derzhat && !o.obryv);
        otvet.prepare_payload();
        if (o.obryv) {
            // The headers promise the whole body; half of it comes, then the connection closes.
            std::ostringstream ss;
            ss << otvet;
            const std::string vse = ss.str();
            const std::size_t zagolovok = vse.size() - o.telo.size();
            const std::size_t skolko = o.telo.empty() ? zagolovok / 2 : zagolovok + o.telo.size() / 2;
            asio::write(potok, asio::buffer(vse.data(), skolko), ec);
            return;
        }
        http::write(potok, otvet, ec);
        if (ec || !otvet.keep_alive()) return;
    }
}

}  // namespace

void Server::priem() {
    for (;;) {
        auto ioc = std::make_shared<asio::io_context>();
        beast::error_code ec;
        tcp::socket s(*ioc);
        v_->priemnik.accept(s, ec);
        if (stop_) return;
        if (ec) {
            if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) return;
            continue;
        }
        std::uint64_t id;
        {
            std::lock_guard<std::mutex> z(v_->zamok);
            id = v_->sleduyushchiy++;
            v_->soedineniya[id] = s.native_handle();
        }
        std::thread([this, ioc, id, s = std::move(s)]() mutable {
            nazvat_potok("stend-soed");
            std::string adres;
            beast::error_code e;
            const auto tochka = s.remote_endpoint(e);
            if (!e) adres = tochka.address().to_string();
            try {
                if (v_->tls) {
                    ssl::stream<tcp::socket> potok(std::move(s), *v_->tls);
                    potok.handshake(ssl::stream_base::server, e);
                    if (!e) {
                        obsluzhit(*this, potok, *ioc, adres, id);
                        potok.shutdown(e);
                    }
                    potok.lowest_layer().shutdown(tcp::socket::shutdown_both, e);
                    potok.lowest_layer().close(e);
                } else {
                    obsluzhit(*this, s, *ioc, adres, id);
                    s.shutdown(tcp::socket::shutdown_both, e);
                    s.close(e);
                }
            } catch (const std::exception& x) {
                std::cerr << "стенд: соединение: " << x.what() << std::endl;
            }
            std::lock_guard<std::mutex> z(v_->zamok);
            v_->soedineniya.erase(id);
            v_->cv.notify_all();
        }).detach();
    }
}

HttpOtvet Server::obrabotat(const Zapros& z) {
    if (z.put.rfind("/_stend/", 0) == 0) return upravlenie(z);
    Zapis zapis;
    zapis.t = seychas_s();
    zapis.soed = z.soed;
    zapis.metod = z.metod;
    zapis.put = z.put;
    zapis.query = z.query;
    zapis.content_type = z.zagolovok("content-type");
    zapis.bajt = z.telo.size();
    HttpOtvet o;
    auto sboy = kontrol_.vzyat(z.put);
    if (sboy && sboy->zaderzhka_ms > 0 && !podozhdat_ms(sboy->zaderzhka_ms)) {
        o = HttpOtvet::json(503, {{"error", "stopping"}});
    } else if (sboy && sboy->status) {
        o = otvet_sboya(*sboy, z, akk_.predel_ustroystv());
    } else {
        try {
            o = marshrut(z, zapis);
        } catch (const std::exception& x) {
            o = HttpOtvet::json(500, {{"error", "internal"}, {"detail", x.what()}});
        }
        // Faults keyed by the recognised text act once the text is known.
        if (!sboy && zapis.tekst && (sboy = kontrol_.vzyat(z.put, zapis.tekst))) {
            if (sboy->zaderzhka_ms > 0 && !podozhdat_ms(sboy->zaderzhka_ms))
                o = HttpOtvet::json(503, {{"error", "stopping"}});
            else if (sboy->status)
                o = otvet_sboya(*sboy, z, akk_.predel_ustroystv());
        }
    }
    if (sboy && sboy->obryv) o.obryv = true;
    zapis.status = o.status;
    kontrol_.zapisat(zapis);  // before the answer leaves, so a test that got it sees the record
    return o;
}

HttpOtvet otvet_sboya(const Sboy& s, const Zapros& z, int predel_ustroystv) {
    const int st = *s.status;
    HttpOtvet o;
    o.status = st;
    if (s.telo) {
        if (s.telo->is_string()) {
            o.tip = "text/plain; charset=utf-8";
            o.telo = s.telo->get<std::string>();
        } else {
            o.telo = s.telo->dump();
        }
        return o;
    }
    // Without a body: what the service would say for that status, in the asked language.
    const std::string lang = z.lang();
    std::string oshibka = "error", klyuch = "sboy";
    if (st == 400) {
        oshibka = "bad_request";
        klyuch = "plohoy_zapros";
    } else if (st == 401) {
        oshibka = "unauthorized";
        klyuch = "vhod_ustarel";
    } else if (st == 404) {
        oshibka = "not_found";
        klyuch = "ne_naydeno";
    } else if (st == 413) {
        oshibka = "too_long";
        klyuch = "dlinnaya";
    } else if (st == 424) {
        oshibka = "stt_unavailable";
        klyuch = "stt_unavailable";
    } else if (st == 429 && z.put.rfind("/v2/", 0) == 0) {
        oshibka = "quota_exceeded";
        klyuch = "quota_exceeded";
    } else if (st == 429) {
        oshibka = "too_many_requests";
        klyuch = "mnogo_popytok";
    } else if (st >= 500) {
        oshibka = "unavailable";
        klyuch = "sboy";
    }
    Json j = {{"error", oshibka},
              {"detail", slovo(lang, klyuch, {{"n", "600"}, {"limit", std::to_string(predel_ustroystv)}})}};
    if (st == 429 && oshibka == "too_many_requests") j["message"] = j["detail"];
    if (st == 403 && z.put == "/api/client/token")
        j = {{"error", "device_limit"}, {"limit", predel_ustroystv}};
    if (st < 400) j = Json::object();
    return HttpOtvet::json(st, j);
}

namespace {

Json modes(const std::string& lang) {
    const bool ru = yazyk_iz(lang) == "ru";
    const auto u = [&](const char* id, const char* r, const char* e, const char* dr, const char* de, bool d) {
        return Json{{"id", id}, {"name", ru ? r : e}, {"desc", ru ? dr : de}, {"default", d}};
    };
    Json urovni =
        Json::array({u("clean", "Чисто", "Clean", "Убрать слова-паразиты", "Remove filler words", true),
                     u("raw", "Как сказано", "Verbatim", "Слово в слово", "Word for word", false)});
    return {{"modes",
             Json::array({{{"id", "econom"},
                           {"name", ru ? "Эконом" : "Econom"},
                           {"desc", ru ? "Дешевле и медленнее" : "Cheaper and slower"},
                           {"speed", "econom"},
                           {"default", false},
                           {"levels", Json::array()}},
                          {{"id", "fast"},
                           {"name", ru ? "Премиум" : "Premium"},
                           {"desc", ru ? "Быстро и точно" : "Fast and accurate"},
                           {"speed", "fast"},
                           {"default", true},
                           {"levels", urovni},
                           {"levels_about", ru ? "Уровень обработки текста" : "How much the text is tidied"},
                           {"examples", Json::array({"the quick brown fox"})}}})}};
}

std::optional<Json> telo_json(const Zapros& z) {
    Json j = Json::parse(z.telo, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

HttpOtvet Server::marshrut(const Zapros& z, Zapis& zapis) {
    const std::string& p = z.put;
    const bool get = z.metod == "GET";
    const bool post = z.metod == "POST";
    const auto plohoy_json = [&] {
        return HttpOtvet::json(400, {{"error", "bad_json"}, {"detail", slovo(z.lang(), "plohoy_zapros")}});
    };
    if (p == "/health" && get) return HttpOtvet::json(200, {{"status", "ok"}, {"stt", rasp_.imya()}});
    if (p == "/api/client/token" && post) {
        const auto j = telo_json(z);
        if (!j) return plohoy_json();
        const Otvet o = akk_.dver(*j, z.adres, z.lang());
        return HttpOtvet::json(o.status, o.telo);
    }
    if (p == "/api/token/refresh" && post) {
        const auto j = telo_json(z);
        if (!j) return plohoy_json();
        const Otvet o = akk_.prodlit(*j, z.lang());
        return HttpOtvet::json(o.status, o.telo);
    }
    if (p == "/api/client/code" && post) {
        const auto j = telo_json(z);
        if (!j) return plohoy_json();
        const Otvet o = akk_.obmen_koda(*j, z.lang());
        return HttpOtvet::json(o.status, o.telo);
    }
    if (p == "/api/client/svodka" && get) {
        const std::string a = z.zagolovok("authorization");
        const auto pr = a.rfind("Bearer ", 0) == 0 ? akk_.proverit(a.substr(7)) : std::nullopt;
        if (!pr)
            return HttpOtvet::json(401,
                                   {{"error", "unauthorized"}, {"detail", slovo(z.lang(), "vhod_ustarel")}});
        return HttpOtvet::json(200, akk_.svodka(pr->email));
    }
    if (p == "/api/servery" && get)
        return HttpOtvet::json(200, {{"schema", 1},
                                     {"gateway_ws", ws()},
                                     {"gateway", base()},
                                     {"batch", base()},
                                     {"video", base()},
                                     {"region", "stend"}});
    if (p.rfind("/download/", 0) == 0 && get) {
        const std::string imya = p.substr(10);
        const std::string pref = "version-", suf = ".json";
        if (imya.size() > pref.size() + suf.size() && imya.rfind(pref, 0) == 0 &&
            imya.compare(imya.size() - suf.size(), suf.size(), suf) == 0) {
            const std::string platforma = imya.substr(pref.size(), imya.size() - pref.size() - suf.size());
            std::lock_guard<std::mutex> zz(zamok_);
            const auto it = lenty_.find(platforma);
            if (it != lenty_.end()) return HttpOtvet::json(200, it->second);
            return HttpOtvet::json(200, {{"version", "0.0.0"}});
        }
        // Other files from DIR/download/, by a plain name only.
        const bool prostoe =
            !imya.empty() &&
            imya.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                std::string::npos &&
            imya[0] != '.';
        if (papka_ && prostoe) {
            std::ifstream f(*papka_ / "download" / imya, std::ios::binary);
            if (f) {
                HttpOtvet o;
                o.tip = "application/octet-stream";
                o.telo.assign(std::istreambuf_iterator<char>(f), {});
                return o;
            }
        }
        return HttpOtvet::json(404, {{"error", "not_found"}});
    }
    if (p.rfind("/api/log/", 0) == 0 && post) {
        if (z.zagolovok("x-hub-token").empty()) return HttpOtvet::json(401, {{"error", "unauthorized"}});
        const Json zapis_huba = Json::parse(z.telo, nullptr, false);
        if (zapis_huba.is_discarded()) return plohoy_json();
        std::lock_guard<std::mutex> zz(zamok_);
        hub_.push_back(
            {{"klyuch", p.substr(9)}, {"token", z.zagolovok("x-hub-token")}, {"zapis", zapis_huba}});
        return HttpOtvet::json(200, {{"ok", true}});
    }
    if (p == "/v2/transcribe" && post) return transcribe(z, zapis);
    if (p == "/v2/modes" && get) return HttpOtvet::json(200, modes(z.lang()));
    if (p == "/v2/live") return HttpOtvet::json(426, {{"error", "websocket_required"}});
    if (auto s = stranica(*this, z)) return *s;
    return HttpOtvet::json(404, {{"error", "not_found"}, {"detail", slovo(z.lang(), "ne_naydeno")}});
}

HttpOtvet Server::transcribe(const Zapros& z, Zapis& zapis) {
    const std::string lang = z.lang();
    const std::string a = z.zagolovok("authorization");
    const auto pr = a.rfind("Bearer ", 0) == 0 ? akk_.proverit(a.substr(7)) : std::nullopt;
    if (!pr)
        return HttpOtvet::json(401, {{"error", "unauthorized"}, {"detail", slovo(lang, "vhod_ustarel")}});
    std::string tip =
        nizhnie(obrezat(z.zagolovok("content-type").substr(0, z.zagolovok("content-type").find(';'))));
    Zvuk zvuk;
    try {
        if (tip == "audio/wav" || tip == "audio/x-wav" || tip == "audio/wave")
            zvuk = iz_wav(z.telo);
        else if (tip == "audio/ogg" || tip == "audio/opus")
            zvuk = iz_ogg(z.telo);
        else
            throw std::invalid_argument("тип " + tip + " не принимаем");
    } catch (const std::invalid_argument& x) {
        return HttpOtvet::json(
            400, {{"error", "bad_audio"}, {"message", x.what()}, {"detail", slovo(lang, "ne_zvuk")}});
    }
    zapis.dlit_s = zvuk.dlit_s;
    if (zvuk.dlit_s > PREDEL_ZAPISI_S)
        return HttpOtvet::json(413,
                               {{"error", "too_long"}, {"detail", slovo(lang, "dlinnaya", {{"n", "600"}})}});
    const bool premium = z.parametr("speed") != "econom";
    if (premium && !akk_.est_minuty(pr->email))
        return HttpOtvet::json(429, {{"error", "quota_exceeded"}, {"detail", slovo(lang, "quota_exceeded")}});
    std::string tekst;
    try {
        tekst = rasp_.raspoznat(zvuk.pcm);
    } catch (const std::exception& x) {
        return HttpOtvet::json(424, {{"error", "stt_unavailable"},
                                     {"message", x.what()},
                                     {"detail", slovo(lang, "stt_unavailable")}});
    }
    if (premium) akk_.spisat(pr->email, zvuk.dlit_s);
    zapis.tekst = tekst;
    return HttpOtvet::json(
        200, {{"text", tekst}, {"duration_s", zvuk.dlit_s}, {"route", premium ? "fast" : "econom"}});
}

HttpOtvet Server::upravlenie(const Zapros& z) {
    if (z.put == "/_stend/zhurnal" && z.metod == "GET")
        return HttpOtvet::json(200, {{"zapisi", kontrol_.zhurnal()}});
    if (z.put == "/_stend/sboi" && z.metod == "POST") {
        const Json j = Json::parse(z.telo, nullptr, false);
        if (j.is_discarded()) return HttpOtvet::json(400, {{"error", "не JSON"}});
        if (auto o = kontrol_.dobavit(j)) return HttpOtvet::json(400, {{"error", *o}});
        return HttpOtvet::json(200, {{"ok", true}});
    }
    if (z.put == "/_stend/sbros" && z.metod == "POST") {
        kontrol_.sbros();
        akk_.sbrosit_schetchiki();
        std::lock_guard<std::mutex> zz(zamok_);
        hub_.clear();
        return HttpOtvet::json(200, {{"ok", true}});
    }
    if (z.put == "/_stend/hub" && z.metod == "GET") {
        std::lock_guard<std::mutex> zz(zamok_);
        return HttpOtvet::json(200, {{"zapisi", hub_}});
    }
    if (z.put == "/_stend/lenta" && z.metod == "POST") {
        const Json j = Json::parse(z.telo, nullptr, false);
        if (!j.is_object() || !j.contains("platform") || !j["platform"].is_string() || !j.contains("lenta") ||
            !(j["lenta"].is_object() || j["lenta"].is_null()))
            return HttpOtvet::json(400, {{"error", "нужны platform (строка) и lenta (объект или null)"}});
        std::lock_guard<std::mutex> zz(zamok_);
        if (j["lenta"].is_null())
            lenty_.erase(j["platform"].get<std::string>());
        else
            lenty_[j["platform"].get<std::string>()] = j["lenta"];
        return HttpOtvet::json(200, {{"ok", true}});
    }
    return HttpOtvet::json(404, {{"error", "not_found"}});
}

}  // namespace stend
