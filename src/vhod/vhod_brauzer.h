// The browser login: PKCE, the loopback that waits for the browser on 127.0.0.1, the login page
// address, and the background start for the window's button.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "set/net.h"
#include "vhod/vhod.h"
#include "yadro/obshchee.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace os {
class Tcp;
class TcpPriyom;
}  // namespace os

inline constexpr double TAJMAUT_S = 900;
inline constexpr std::array<double, 2> POVTORY_OBMENA = {1.0, 2.0};
// The loopback: seconds a connection has for its request and its answer, the largest request head,
// and the pause after the system refused a connection.
inline constexpr double SROK_PETLI_S = 5;
inline constexpr std::size_t PREDEL_GOLOVY_PETLI = 16384;
inline constexpr double PAUZA_PRIYOMA_S = 0.1;

namespace vb_slova {
inline constexpr yazyki::Stroka NUZHEN{"vb_nuzhen"};
inline constexpr yazyki::Stroka OTMENA{"vb_otmena"};
inline constexpr yazyki::Stroka NE_DOZHDALIS{"vb_ne_dozhdalis"};
inline constexpr yazyki::Stroka ZAMENEN{"vb_zamenen"};
inline constexpr yazyki::Stroka NE_OTKRYLSYA{"vb_ne_otkrylsya"};
}  // namespace vb_slova

// The login trouble of the shared state: a text sets it, none clears it.
using BedaVhoda = std::function<void(const std::optional<std::string>&)>;

// (verifier, challenge): 32 secure random bytes and the S256 challenge, both URL-safe Base64 without "=".
std::pair<std::string, std::string> pkce();
std::string novyi_state();
std::string adres_vhoda(const std::string& kabinet, const std::string& redirect_uri,
                        const std::string& challenge, const std::string& state, const std::string& device_id);
// Form encoding of one value (space as "+").
std::string kodirovat_formu(const std::string& s);

// The loopback that waits for the browser to come back with the code.
class Petlya : public OzhidanieVhoda, public std::enable_shared_from_this<Petlya> {
  public:
    // The exchange: (code, redirect_uri) → nothing, or a failure.
    using Obmen = std::function<void(const std::string&, const std::string&)>;
    static std::shared_ptr<Petlya> sozdat(std::string state, Obmen obmen, std::string itog, Log zhurnal = {});
    ~Petlya() override;

    int port() const { return port_; }
    std::string redirect_uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cb"; }
    void zhdat(double sekundy);
    void otmenit() override;
    void zakryt() override;

    // One request (GET) to the loopback: status, headers, body.
    struct Otklik {
        int status = 404;
        std::string location;
        std::string tekst;
    };
    Otklik priyom(const std::string& put, const std::multimap<std::string, std::string>& parametry);

  private:
    Petlya(std::string state, Obmen obmen, std::string itog, Log zhurnal);
    void zapis(const std::string& s) const {
        if (zhurnal_) zhurnal_(s);
    }
    // Reads one request from the connection, answers it and closes it.
    void obsluzhit(os::Tcp& c);

    std::string state_;
    Obmen obmen_;
    std::string itog_;
    Log zhurnal_;
    std::unique_ptr<os::TcpPriyom> priyom_;
    int port_ = 0;
    std::mutex zamok_;
    std::condition_variable signal_;
    bool gotov_ = false;
    bool zakryta_ = false;
    std::exception_ptr oshibka_;
};

// Starts the browser login on the daemon thread "vhod-brauzer" and returns at once: a mark that stays
// true while that login runs. The login must outlive the thread (the core's login lives as long as the
// process); it is not joined, since it may wait for the browser for a quarter of an hour.
std::shared_ptr<const std::atomic<bool>> v_fone(Vhod& vhod, BedaVhoda beda = {}, Brauzer brauzer = {},
                                                Log zhurnal = {});

}  // namespace talvo
