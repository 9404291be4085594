// The stand's one port: HTTP (accounts, browser pages, batch, modes, control) and the live
// gateway's WebSocket, served by Boost.Beast, plain or over TLS. One thread per connection.
#pragma once

#include "akkaunty.h"
#include "kontrol.h"
#include "raspoznavanie.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace boost::asio::ssl {
class context;
}

namespace stend {

constexpr double PREDEL_ZAPISI_S = 600;                 // longest audio a request may bring
constexpr std::size_t PREDEL_TELA = 64u * 1024 * 1024;  // largest request body

// A request as the handlers see it.
struct Zapros {
    std::string metod, put, query;
    std::map<std::string, std::string> parametry;  // query, first value of each key, decoded
    std::map<std::string, std::string> zagolovki;  // names in lower case
    std::string telo;
    std::string adres;       // the peer's address
    std::uint64_t soed = 0;  // the connection's number, counted from 1 in the order of acceptance
    std::string zagolovok(const std::string& imya) const;
    std::string parametr(const std::string& imya) const;
    std::string lang() const;  // the lang query key, else Accept-Language, else "ru"
};

// An answer: status, type, body and extra headers.
struct HttpOtvet {
    int status = 200;
    std::string tip = "application/json";
    std::string telo;
    std::vector<std::pair<std::string, std::string>> zagolovki;
    bool obryv = false;
    static HttpOtvet json(int status, const Json& j);
};

// Query and form helpers.
std::string raskodirovat(const std::string& s, bool plyus_probel);
std::map<std::string, std::string> razobrat_formu(const std::string& s);  // first value of each key
std::string zakodirovat(const std::string& s);                            // percent-encoding of a value

// The answer of a queued fault: its status and body, or the service's own body for that status.
HttpOtvet otvet_sboya(const Sboy& s, const Zapros& z, int predel_ustroystv);

class Server {
  public:
    Server(Akkaunty& akk, Raspoznavatel& rasp, Kontrol& kontrol, std::optional<std::filesystem::path> papka);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void vklyuchit_tls(const std::string& sertifikat_pem, const std::string& klyuch_pem);
    std::uint16_t slushat(std::uint16_t port);  // binds 127.0.0.1; the port actually taken
    void zapustit();                            // the accepting thread
    // Stops accepting and ends every connection; false when some connection still runs after 3 s
    // (a long recognition): the caller then leaves without destroying what it uses.
    bool ostanovit();

    std::string base() const;
    std::string ws() const;

    // Handlers (public for the pages module and the live session).
    HttpOtvet obrabotat(const Zapros& z);
    Akkaunty& akkaunty() { return akk_; }
    Raspoznavatel& raspoznavatel() { return rasp_; }
    Kontrol& kontrol() { return kontrol_; }
    // Waits up to ms, returns early when the stand stops; false when it stopped.
    bool podozhdat_ms(int ms);
    bool ostanovlen() const { return stop_; }

  private:
    struct Vnutri;
    void priem();
    HttpOtvet marshrut(const Zapros& z, Zapis& zapis);
    HttpOtvet transcribe(const Zapros& z, Zapis& zapis);
    HttpOtvet upravlenie(const Zapros& z);

    Akkaunty& akk_;
    Raspoznavatel& rasp_;
    Kontrol& kontrol_;
    std::optional<std::filesystem::path> papka_;
    std::unique_ptr<Vnutri> v_;
    std::atomic<bool> stop_{false};
    std::mutex zamok_;
    std::condition_variable cv_;
    std::uint16_t port_ = 0;
    std::thread priem_;
    std::map<std::string, Json> lenty_;  // update feeds by platform, under zamok_
    std::vector<Json> hub_;              // log hub records, under zamok_
};

}  // namespace stend
