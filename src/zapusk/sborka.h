// The client's core put together: the login, the queue, the layer, the engine with its senders, the
// shared state and the history, wired so that a recording goes from the queue to the window in front.
// Here also the insertion function the engine calls for every text, the background starter, and the
// self-test that pushes one WAV through the real batch service with the stored login.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "yadro/dvizhok.h"
#include "yadro/obshchee.h"
#include "sloy/sloy.h"
#include "sloy/vybor.h"
#include "vhod/vhod.h"
#include "vhod/vhod_konsol.h"

namespace talvo {

struct Argumenty;
class Nastroyki;
class Ochered;
class Sostoyanie;
class Istoriya;
class Potoki;
class Zapisi;
class Otpravka;
class SPotokom;
struct Nesushchee;

// Queue number → the window its recording began in, for layers that insert into a given window.
using OknaZapisey = std::map<long long, Okno>;

// The window of the text being inserted: through the queue numbers in order, a number without text
// ends the search with none; the first whose text equals this one gives its stored window.
std::optional<Okno> okno_dlya_teksta(const Ochered& ochered, const OknaZapisey& okna, const std::string& tekst);

// What the insertion function works with. `okno` finds the target window of a text (none: the window
// in front); `chuzhoe_perednee` answers whether the window in front is not a person's window (only
// where the system can tell).
struct ChastiVstavki {
    Sloy* sloy = nullptr;
    Sostoyanie* sost = nullptr;
    std::function<void(const std::string&)> v_istoriyu;  // appends an inserted text to the history
    std::function<std::optional<Okno>(const std::string&)> okno;
    std::function<bool()> chuzhoe_perednee;
};
// The insertion function the engine calls with the head of the queue's text.
Vstavit funkciya_vstavki(ChastiVstavki c);

// The assembled core. Members are declared in the order their lifetimes nest: the engine goes first,
// then the layer that it inserts through, then the senders and what they use.
struct Yadro {
    std::unique_ptr<Vhod> vhod;
    std::unique_ptr<Ochered> ochered;
    std::shared_ptr<Sostoyanie> sost;
    std::unique_ptr<Istoriya> istoriya;
    std::shared_ptr<Zapisi> zapisi;
    std::unique_ptr<Potoki> potoki;
    std::unique_ptr<Otpravka> otpravka;
    std::unique_ptr<SPotokom> s_potokom;
    std::shared_ptr<OknaZapisey> okna;
    std::mutex okna_zamok;
    std::unique_ptr<Sloy> sloy;
    std::unique_ptr<Dvizhok> dvizhok;

    ~Yadro();
    // The live streams, the compression store and the batch sender that the engine carries.
    Nesushchee nesushchee() const;
};

// The desktop dialog for e-mail and password; when it cannot be shown, the console asks.
SprositParol dialog_vhoda();
// The password asker of the developer commands and of app mode on Linux: the environment pair, else
// the desktop dialog (where it can be shown and no terminal is there), else the console.
SprositParol sprosit_parol_stola(const std::string& platform, const Sreda& sreda);

// The desktop layers this build can make.
StroiteliSloya stroiteli_sloya();

// Assembles the core for `run` or `app`; opens the journal. `sprosit` asks for e-mail and password
// (by default the environment pair, the desktop dialog or the console).
std::shared_ptr<Yadro> sobrat(Argumenty& a, std::shared_ptr<Nastroyki> nastr, const Sreda& sreda = sreda_processa,
                              SprositParol sprosit = {}, const StroiteliSloya& stroiteli = stroiteli_sloya(),
                              Log zhurnal = {});

// The background work, started once per process: the engine and, when the first login found no
// connection or the login wants to ask again, the login keeper "vhod".
class Fon {
public:
    Fon(std::shared_ptr<Yadro> yadro, std::exception_ptr pervyy_vhod, std::shared_ptr<Stop> stop, Log zhurnal,
        std::function<void(std::function<void()>)> v_potoke = {});
    void operator()();
    bool zapushchen() const { return zapushchen_.load(); }

private:
    std::shared_ptr<Yadro> yadro_;
    std::exception_ptr pervyy_vhod_;
    std::shared_ptr<Stop> stop_;
    Log zhurnal_;
    std::function<void(std::function<void()>)> v_potoke_;
    std::atomic<bool> zapushchen_{false};
};

// Start at login after a login: the setting `avtozapusk` (on when unset) goes to a layer that offers
// it, and the journal says what the layer reports ("автозапуск: включён" / "выключен") or its failure.
void avtozapusk_posle_vhoda(Sloy& sloy, const Nastroyki& nastr, const Log& zhurnal);

// Whether the login keeper must start after this first login.
bool nuzhen_storozh(const std::exception_ptr& pervyy_vhod, const Vhod& vhod);

// "[7, 8]".
std::string spisok_nomerov(const std::vector<long long>& nomera);

// --self-test: one --wav through the batch service with the stored login only; the exit code.
int samoproverka(Argumenty& a, const Sreda& sreda = sreda_processa);

// The `run` command after the settings and the language: lock, assembly, login, queue, engine.
int komanda_run(Argumenty& a, std::shared_ptr<Nastroyki> nastr, const Sreda& sreda = sreda_processa);

}  // namespace talvo
