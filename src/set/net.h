// The client's plain HTTP requests and the warm keep-alive connection to the batch service.
// A status answer of a server is a value; only "no answer at all" is the failure SvyaziNet.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "yadro/json_formy.h"
#include "yadro/obshchee.h"
#include "yadro/oshibki.h"
#include "yadro/otvet.h"

namespace talvo {

// "talvo-desktop/{version}": the User-Agent of every request of the client.
std::string UA();
inline constexpr double SROK_BATCHA_S = 280;  // the batch service's own limit; uploads wait 30 s more

// Makes an answer from a status and the raw body.
Otvet otvet_iz(long status, const std::string& syroe);

// The answer in short for technical messages: the `error` field as text when the body is a JSON
// object (an object without one gives "None"), else the first 80 characters of the text.
std::string kratko(const Otvet& o);

// The most of an answer body read into memory: a larger answer is no answer of that service
// (SvyaziNet "... ответ больше N Б"), and it is not read to its end.
inline constexpr size_t PREDEL_OTVETA = 4u << 20;

// The most HTTP library handles kept between requests, each with the connections it left open: the
// senders in flight and the other services' requests reuse them.
inline constexpr size_t PUL_RUCHEK = 8;
// Closes the handles waiting between requests with the connections they keep (a server that stops
// waits for every connection a client keeps open to it); a handle in use goes back as usual.
void zakryt_hranimye_soedineniya();

// One plain request through the platform's HTTP client.
struct Zapros {
    std::string metod = "GET";
    std::string adres;
    Zagolovki zagolovki;
    std::string telo;
    double taymaut = 30;
    size_t predel =
        0;  // read at most this many bytes of the body (0: PREDEL_OTVETA); a longer body is SvyaziNet
    bool bez_proksi = false;  // straight to the address, whatever proxy the system names
    // A body too large for memory goes piece by piece to the receiver instead (the answer's body then
    // stays empty, and `predel` does not apply: the receiver counts). Only a success status (2xx) is
    // handed over. The receiver answering false stops the transfer (SvyaziNet "... приём прерван"); a
    // failure it throws ends the request and is passed on. With a receiver `taymaut` bounds the
    // connecting and each wait for more bytes, not the whole transfer, and redirects are followed.
    std::function<bool(const char* dannye, size_t n)> priemnik;
};

// The opener: TLS verified against the system store, the system proxy honoured unless the request
// says otherwise. No answer (or a proxy demanding authentication) is SvyaziNet. A connection the
// server keeps open after a whole answer carries a later request to it; one that failed is closed.
Otvet otkryt(const Zapros& z);
// The same through a given holder of the HTTP library; a library that cannot be had is SvyaziNet
// "{address}: {why}", as a request that got no answer.
struct CurlTablica;
template <class Tablica>
class PoNadobnosti;
Otvet otkryt(const Zapros& z, PoNadobnosti<CurlTablica>& biblioteka);

Otvet post_json(const std::string& adres, const Json& telo, double taymaut = 30, const Zagolovki& dop = {});
Otvet get_json(const std::string& adres, double taymaut = 15);
// A GET with the access token as the bearer.
Otvet get_json_bearer(const std::string& adres, const std::string& token, double taymaut = 15);
Otvet post_wav(const std::string& adres, const std::string& token, const std::string& telo,
               double taymaut = 310, const std::string& tip = "audio/wav");

using GetBearer = std::function<Otvet(const std::string&, const std::string&, double)>;
using PostWav = std::function<Otvet(const std::string&, const std::string&, const std::string&, double,
                                    const std::string&)>;

// ---------------------------------------------------------------- the warm connection

inline constexpr double PROSTOY_S = 120.0;      // idle longer: not used again
inline constexpr double ZHDAT_GREV_S = 10.0;    // a sender waits this long for a running warm-up
inline constexpr double TAYMAUT_GREV_S = 15.0;  // socket time-out of the warm-up

// (scheme, host, port)
struct KlyuchServera {
    std::string shema;
    std::string host;
    int port = 0;
    bool operator==(const KlyuchServera&) const = default;
};

// One open HTTP/1.1 connection (TCP with Nagle off, TLS for https).
class Svyaz {
  public:
    virtual ~Svyaz() = default;
    virtual void taymaut(double sekundy) = 0;
    virtual void otpravit(const std::string& dannye) = 0;  // throws on failure
    virtual Otvet chitat(bool& zakroet) = 0;               // one whole answer; throws on failure
    virtual bool zhiva() = 0;                              // the alive test of an idle connection
};

// Opens a connection to a server with a connect/handshake time-out; throws on failure.
using OtkrytSvyaz = std::function<std::unique_ptr<Svyaz>(const KlyuchServera&, double)>;
std::unique_ptr<Svyaz> otkryt_svyaz(const KlyuchServera& k, double taymaut);

// Whether NO_PROXY's list (names, domain suffixes, "*"; ports ignored) covers the host.
bool mimo_proksi(const std::string& no_proxy, const std::string& host);

// The platform's report of the system proxy configuration: scheme → proxy address, and under "no"
// the NO_PROXY list.
using ProbaProksi = std::function<std::map<std::string, std::string>()>;
std::map<std::string, std::string> proksi_sistemy();

// The warm keep-alive connection to the batch service, one per client.
class Soedinenie {
  public:
    explicit Soedinenie(ProbaProksi proba = proksi_sistemy, Log zhurnal = {},
                        const Chasy& chasy = nastoyashchie_chasy(), OtkrytSvyaz otkryvatel = otkryt_svyaz,
                        PostWav zapasnoy = post_wav);

    // Starts a warm-up to the batch base in the background and returns at once.
    void progret(const std::string& baza);
    // One upload: on the warm connection when there is one, else through post_wav.
    Otvet post(const std::string& adres, const std::string& token, const std::string& telo,
               const std::string& tip = "audio/wav", double taymaut = SROK_BATCHA_S + 30);
    // The server key of an address; SvyaziNet "{address}: адрес не http(s)" otherwise.
    static KlyuchServera kuda(const std::string& adres);

    // Waits until no warm-up runs (tests); true when none runs before the time-out.
    bool dozhdatsya_progreva(double taymaut);

  private:
    struct Teplaya {
        KlyuchServera klyuch;
        std::unique_ptr<Svyaz> svyaz;
        double s_kakih;  // monotonic moment since which it is idle
    };
    struct Sostoyanie {
        std::mutex zamok;
        std::condition_variable signal;
        std::optional<Teplaya> teplaya;
        std::optional<KlyuchServera> grev_klyuch;
        std::shared_ptr<bool> grev_gotov;  // set when the running warm-up ends
        ProbaProksi proba;
        Log zhurnal;
        const Chasy* chasy;
        OtkrytSvyaz otkryvatel;
        PostWav zapasnoy;
    };
    static bool est_proksi(Sostoyanie& s, const std::string& host);
    static void progrev(std::shared_ptr<Sostoyanie> s, KlyuchServera k, std::optional<Teplaya> vzyataya,
                        std::shared_ptr<bool> gotov);
    static std::unique_ptr<Svyaz> vzyat(Sostoyanie& s, const KlyuchServera& k);
    static void vernut(Sostoyanie& s, const KlyuchServera& k, std::unique_ptr<Svyaz> svyaz);
    void zhurnal(const std::string& stroka) const;

    std::shared_ptr<Sostoyanie> s_;
};

// Parses an HTTP/1.1 answer from bytes as they arrive.
class RazborOtveta {
  public:
    // Feeds bytes; returns true when the answer is complete. Throws std::runtime_error on a malformed
    // answer, also one whose body grows past PREDEL_OTVETA. `konec` says the peer closed the connection.
    bool dobavit(const char* dannye, size_t n, bool konec = false);
    long status() const { return status_; }
    const std::string& telo() const { return telo_; }
    bool zakroet() const { return zakroet_; }
    std::optional<std::string> zagolovok(const std::string& imya) const;  // case-insensitive

  private:
    bool razobrat();
    std::string bufer_;
    bool shapka_ = false;
    long status_ = 0;
    std::vector<std::pair<std::string, std::string>> zagolovki_;
    bool chunked_ = false;
    std::optional<size_t> dlina_;
    bool do_zakrytiya_ = false;
    bool zakroet_ = false;
    bool gotov_ = false;
    std::string telo_;
    size_t poz_ = 0;
};

}  // namespace talvo
