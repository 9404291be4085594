// The client's window server: one HTML page and its JSON routes over HTTP on 127.0.0.1, at a port the
// system picks, every path behind a secret segment that only the client's own files hold. It guards
// against other local programs and web pages: the Host and Origin must name this server, a POST must
// be JSON, and a request that is not admitted is answered without reaching a route.
//
// The HTTP/1.1 reading is our own, not cpp-httplib's: httplib 0.11 keeps headers in a map sorted by
// name (the answer's headers must go out in a fixed order), checks the body's size before any route
// sees the request (the Host and the secret must be refused first), and gives each connection a pool
// thread for as long as the client keeps it silent, so that idle sockets could hold every thread. Here
// one thread takes connections, each connection has its own short-lived thread and a deadline for its
// whole request, and beyond a fixed number of connections the one that has waited longest for its
// request is dropped.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "okno/pokaz.h"
#include "set/url.h"  // parametry_zaprosa
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"

namespace talvo::okno {

// The page's sections: home, history, settings, login, first-run guidance.
inline constexpr std::array<std::string_view, 5> RAZDELY = {"glavnaya", "istoriya", "nastroyki", "vhod",
                                                            "znakomstvo"};
// Seconds after the page's last state request during which the page counts as open.
inline constexpr double ZHIVA_S = 6;
// The largest accepted POST body in bytes.
inline constexpr std::size_t PREDEL_TELA = 65536;
// How long a waiter for a show request waits by default.
inline constexpr double ZHDAT_S = 25;
// The largest request head (request line and headers).
inline constexpr std::size_t PREDEL_GOLOVY = 16384;
// Seconds a connection has to deliver its whole request, and to take the answer.
inline constexpr double SROK_ZAPROSA = 10;
// Connections served at once; each has one thread.
inline constexpr std::size_t PREDEL_SOEDINENIY = 32;
// Characters of the path secret (18 random bytes in URL-safe Base64).
inline constexpr std::size_t DLINA_SEKRETA = 24;

// An answer of the server: a status and a JSON value, or given bytes of a given type (the page).
struct Otvet {
    int status = 200;
    Json telo = Json::object();
    std::optional<std::string> bayty;
    std::string tip;       // empty: JSON
    std::string location;  // a redirect's target
};

Otvet oshibka(int status, const char* kod);  // {"error": kod}

// What a route's handler gets: the POST body as an object ({} for GET) and the first value of each
// query name.
struct Vyzov {
    Json telo = Json::object();
    std::map<std::string, std::string> parametry;
};
using Obrabotchik = std::function<Otvet(const Vyzov&)>;

// A request head as read off the connection.
struct Zapros {
    std::string metod;
    std::string put;     // the target before "?"
    std::string stroka;  // the query after "?", undecoded
    std::vector<std::pair<std::string, std::string>> zagolovki;
    std::optional<std::size_t> dlina;  // Content-Length; SIZE_MAX when it is larger than anything we take
    std::optional<std::string> zagolovok(std::string_view imya) const;  // by name in any case
};

// The head up to the blank line (without it): the request, or the HTTP layer's refusal (400 for a
// malformed request, 501 for a method other than GET and POST).
std::variant<Zapros, Otvet> razobrat_golovu(std::string_view golova);

// An admitted request: its route (the path after the secret, "/" when nothing is left) and how many
// body bytes to read.
struct Dopusk {
    std::string marshrut;
    std::size_t dlina = 0;
};
// The admission checks in their order (Host, secret, then for POST the media type, Origin and size);
// the first that fails gives the answer. A GET of the bare secret answers its redirect here.
std::variant<Dopusk, Otvet> dopustit(const Zapros& z, int port, std::string_view sekret);

// The POST body: an object ({} when empty), or 400 {"error": "json"}.
std::variant<Json, Otvet> razobrat_telo(std::string_view telo);

// The answer's bytes on the wire, headers in their fixed order.
std::string zapisat_otvet(const Otvet& o);

// Runs everything a connection does with the bytes a client sent, up to the answer, without a socket:
// the head, the admission, the body, the route. The fuzz target drives it; the server reads the same way.
std::string otvetit_na_bayty(std::string_view bayty, int port, std::string_view sekret,
                             const std::function<Otvet(const std::string& metod, const std::string& marshrut,
                                                       const Vyzov&)>& dispetcher);

// The show request: a counter that only grows and the section last asked for.
struct Pokaz {
    long long n = 0;
    std::optional<std::string> razdel;
};

class Okno {
  public:
    // Binds, starts serving at once and writes okno.json. `voshel` tells whether the person is logged
    // in. Throws std::system_error when nothing can listen.
    Okno(std::filesystem::path dom, Log zhurnal, std::function<bool()> voshel, Pokazat pokaz,
         const Chasy& chasy = nastoyashchie_chasy());
    ~Okno();
    Okno(const Okno&) = delete;
    Okno& operator=(const Okno&) = delete;

    // A route: later routes are one line each. The handler's failure answers 500 and is journalled.
    void marshrut(const std::string& metod, const std::string& put, Obrabotchik obrabotchik);

    // Asks for the window at a section (one of RAZDELY, else none); returns at once; any thread.
    void pokazat(std::optional<std::string> razdel = std::nullopt);
    // Until the counter differs from `vidennyy` or the time passes (or the server closes): a copy.
    Pokaz zhdat_zaprosa(long long vidennyy, double taymaut = ZHDAT_S);
    // The page asked for the state now.
    void otmetit_stranicu();
    // Whether the page asked for the state within the last ZHIVA_S seconds.
    bool stranica_zhiva() const;
    // Stops serving and waits for the connections' threads; any number of calls.
    void zakryt();

    const std::string& url() const;
    int port() const;

    struct Yadro;

  private:
    std::shared_ptr<Yadro> ya_;
};

}  // namespace talvo::okno
