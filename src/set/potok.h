// Live streaming: the live sessions that stream a recording to the gateway through the WebSocket client
// while the person speaks (`Sessiya`, `Potoki`), with the sender the engine calls (`SPotokom`): the
// live text when the gateway gave one, else one batch try.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "set/ws.h"
#include "yadro/json_formy.h"
#include "yadro/nastroyki.h"
#include "yadro/obshchee.h"
#include "yadro/oshibki.h"

namespace talvo {

// ---------------------------------------------------------------------------------------------
// Live sessions

inline constexpr double SROK_FINALA_S = 30.0;  // wait for final after end when the gateway named no deadline
inline constexpr double TISHINA_S = 12.0;      // longest silence of the gateway after end
inline constexpr double SHAG_OZHIDANIYA_S = 0.05;

// Whether the access token is of a premium account: true, false, or nothing when undecided.
std::optional<bool> premium_po_tokenu(const std::string& token);

// Percent-encoding with only letters, digits and "_.-~" left as they are.
std::string procent(std::string_view s);

// The stream address for a gateway base and an access token (holds the token: never journalled).
std::string adres_potoka(const std::string& gw, const std::string& token);

struct Itog {
    std::optional<std::string> text;
    std::string prichina;
};

// The three limits of a session's waiting side, in seconds.
struct PredelySessii {
    double svyaz = SROK_SVYAZI_S;   // connection, and the end message after the stop
    double final_ = SROK_FINALA_S;  // final after end when the gateway named no deadline
    double tishina = TISHINA_S;     // silence of the gateway after end
};

// One recording's stream: the thread "potok" connects and sends, "potok-chtenie" reads; the first
// finish wins and closes the socket.
class Sessiya : public std::enable_shared_from_this<Sessiya> {
  public:
    using Adres = std::function<std::optional<std::string>()>;
    using Otkryt = std::function<std::shared_ptr<Kanal>(const std::string& url, double timeout)>;
    using Predely = PredelySessii;

    Sessiya(Adres adres, Log zhurnal, Otkryt otkryt = {}, const Chasy* chasy = nullptr, Predely predely = {});
    ~Sessiya();

    // Starts the thread "potok". The session must be owned by a shared_ptr.
    void start();
    void kusok(std::string_view b);
    void konec();
    void otmena();
    // Waits until the session is finished, giving up by the three limits; (text, reason).
    Itog itog();
    // The limit that the waiting side would give up by now, as its reason; nothing while none is passed.
    std::optional<std::string> srok_vyshel() const;

    bool zavershena() const;
    std::optional<std::string> reason() const;
    std::optional<std::string> detail() const;
    std::string route() const;
    Json final_() const;
    std::optional<double> t_konec() const;
    std::optional<double> t_end() const;
    std::optional<double> t_zhizn() const;
    std::optional<double> deadline_ms() const;
    // Milliseconds since the recording stopped, rounded; nothing when it has not stopped.
    std::optional<long long> posle_stopa_ms() const;
    // Waits up to the given seconds until both threads of the session have ended.
    bool zhdat_potoki(double sekund) const;

  private:
    struct Element {
        enum Chto { kusok, konec, otmena } chto;
        std::string dannye;
    };

    void zhizn();
    void chtenie(std::shared_ptr<Kanal> ws);
    void zavershit(std::optional<std::string> text, std::string prichina);
    void oshibka_shlyuza(const Json& m, bool posle_ready);
    void potok_konchilsya();
    std::optional<std::string> srok_vyshel_pod_zamkom() const;

    Adres adres_;
    Log zhurnal_;
    Otkryt otkryt_;
    const Chasy& chasy_;
    Predely predely_;

    mutable std::mutex zamok_;
    std::condition_variable gotovo_;   // the done signal
    std::condition_variable ochered_;  // the outgoing queue has an item, or the session finished
    mutable std::condition_variable potoki_konchilis_;
    std::deque<Element> iskhod_;
    bool zavershena_ = false;
    std::optional<std::string> text_;
    std::string prichina_;
    std::string route_;
    double t_start_;
    std::optional<double> t_konec_, t_end_, t_zhizn_, deadline_ms_;
    Json final_soobshchenie_;
    std::optional<std::string> reason_, detail_;
    std::shared_ptr<Kanal> ws_;
    int zhivyh_potokov_ = 0;
};

// The sessions by queue number: at most one current (being recorded), the rest bound to their numbers
// until the engine takes them.
class Potoki {
  public:
    using Gateway = std::function<std::optional<std::string>()>;      // the gateway base, or nothing
    using Token = std::function<std::string()>;                       // may refresh; raises when it cannot
    using Tier = std::function<std::string()>;                        // the tier stored with the login
    using Nastr = std::function<std::shared_ptr<const Nastroyki>()>;  // current settings, or none
    using Sozdat = std::function<std::shared_ptr<Sessiya>(Sessiya::Adres, Log)>;
    using Proksi = std::function<bool()>;  // whether the system names a proxy

    Potoki(Gateway gw, Token token, Tier tier, Nastr nastr, Log zhurnal, Sozdat sozdat = {},
           Proksi proksi = {});

    std::string gw() const;
    std::optional<std::string> adres() const;
    void nachat();
    void kusok(std::string_view b);
    void otmena();
    // Binds the current session to the queue number that `dobavit` (the queue append) returns, holding
    // the lock across the append.
    long long privyazat(const std::function<long long()>& dobavit);
    std::shared_ptr<Sessiya> vzyat(long long seq);

    std::shared_ptr<Sessiya> tekushchaya() const;

  private:
    struct Istochniki;
    std::shared_ptr<const Istochniki> istochniki_;
    Log zhurnal_;
    Sozdat sozdat_;

    mutable std::mutex zamok_;             // current session and the map
    mutable std::mutex zamok_tekushchey_;  // the current pointer alone (the audio thread reads it)
    std::shared_ptr<Sessiya> tekushchaya_;
    std::map<long long, std::shared_ptr<Sessiya>> po_nomeram_;
};

// Whether the environment names a proxy for "https", "http" or "all".
bool est_proksi(const Sreda& sreda = sreda_processa);

// What the live sender needs of the batch sender.
struct Batch {
    std::function<std::string(long long seq, const std::string& wav)> otpravit;  // one batch send
    std::function<void()> sbrosit_limit;  // empties the last quota refusal
    // The long-pause failure for stt_unavailable (origin, the gateway's detail).
    std::function<Vremennaya(const std::string&, const std::optional<std::string>&)> nedostupen;
};

// The engine's sender: the live text for a number when its session gave one, else the batch sender.
class SPotokom {
  public:
    SPotokom(Potoki& potoki, Batch batch, Log zhurnal);
    std::string operator()(long long seq, const std::string& wav);

  private:
    Potoki& potoki_;
    Batch batch_;
    Log zhurnal_;
};

}  // namespace talvo
