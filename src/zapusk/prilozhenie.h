// App mode: the hotkey of the layer joined to recording, live streaming, compression and the queue.
// Key pressed starts a recording, key released (or pressed again in toggle mode) puts the WAV into
// the queue, Esc drops it, and a recording longer than the limit stops by itself as if released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "obnovlenie/obnovlenie.h"
#include "os/okna.h"
#include "ui/trey.h"
#include "yadro/config.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"
#include "yadro/ochered.h"
#include "yazyki/yazyki.h"
#include "zapusk/argumenty.h"
#include "zapusk/yadro.h"

namespace talvo {

namespace okno {
class Okno;
class Api;
class SledPrezhnego;
}  // namespace okno

class Nastroyki;
class Vhod;
class Sloy;
class VstavkaSloya;
class Sostoyanie;
class Istoriya;
class Potoki;
class Zapisi;
class Otpravka;

// The microphone trouble of a failure: its text (its kind's name when empty), prefixed with the
// microphone prefix unless it already begins with it (compared without case).
std::string pro_mikrofon(const std::exception& e);

// The duration of an inserted text: through the queue numbers in order, a number without text gives
// none; the first whose text equals this one gives its WAV's length in seconds.
std::optional<double> dlitelnost_teksta(const Ochered& ochered, const std::string& tekst);

// Shows the client's window at a section (none: the page decides); empty when there is no window.
using PokazatOkno = std::function<void(const std::optional<std::string>& razdel)>;

// A one-shot alarm: at most one pending; setting a new one replaces the old.
class Budilnik {
  public:
    virtual ~Budilnik() = default;
    virtual void postavit(double sekundy, std::function<void()> f) = 0;
    virtual void snyat() = 0;
};

// The real alarm: one thread named "predel" that waits on a condition with a deadline. The call
// runs without the alarm's lock held, so it may set or clear the alarm itself.
class BudilnikPotok : public Budilnik {
  public:
    BudilnikPotok();
    ~BudilnikPotok() override;
    BudilnikPotok(const BudilnikPotok&) = delete;
    BudilnikPotok& operator=(const BudilnikPotok&) = delete;
    void postavit(double sekundy, std::function<void()> f) override;
    void snyat() override;

  private:
    void petlya();
    std::mutex zamok_;
    std::condition_variable izmeneno_;
    std::optional<std::chrono::steady_clock::time_point> kogda_;
    std::function<void()> f_;
    bool stop_ = false;
    std::thread potok_;
};

// What a recording starts and binds besides the microphone: the live session, the compressor and
// the warm-up of the batch connection. Any part may be empty.
struct ChastiZapisi {
    std::function<void()> nachat_potok;
    std::function<void()> otmena_potok;
    std::function<Nomer(const std::function<Nomer()>&)> privyazat_potok;
    std::function<void()> nachat_szhatie;
    std::function<void()> otmena_szhatie;
    std::function<Nomer(const std::function<Nomer()>&)> privyazat_szhatie;
    std::function<void()> progret;
    // The window a recording began in, kept by its queue number for the insertion of its text.
    std::function<void(Nomer, Okno)> zapomnit_okno;
    // The popup: a press noticed, the microphone writing, a recording's queue number, a press refused
    // for want of a login.
    std::function<void()> pri_nazhatii;
    std::function<void()> pri_zapisi;
    std::function<void(Nomer)> zapisano;
    std::function<void()> bez_vhoda;
};

ChastiZapisi chasti_zapisi(const Nesushchee& n);

// Shows the recording popup for the recordings of this run: its driver learns of presses, the
// microphone writing, queue numbers and presses without login through `chasti`, and starts polling.
void podklyuchit_popap(ChastiZapisi& chasti, Sloy& sloy, Ochered& ochered, Sostoyanie& sost,
                       const Chasy& chasy, const Log& zhurnal);

// The key handlers of app mode. Every transition happens under the recording lock, but for the
// start, which takes it only to raise the flag and arm the limit.
class Zapisyvatel {
  public:
    // `bez_vhoda` answers whether a press must be refused for want of a login (empty: never).
    // Without a login the press shows the window's login section when there is a window.
    Zapisyvatel(Sloy& sloy, Ochered& ochered, Sostoyanie& sost, ChastiZapisi chasti, Budilnik& budilnik,
                Log zhurnal, std::function<bool()> bez_vhoda = {}, double predel_s = PREDEL_ZAPISI_S,
                PokazatOkno pokazat_okno = {});

    void nazhata();
    void otpushchena();
    void otmena();
    // The limit of the recording with this counter value has come.
    void predel(long long schetchik);

  private:
    Sloy& sloy_;
    Ochered& ochered_;
    Sostoyanie& sost_;
    ChastiZapisi chasti_;
    Budilnik& budilnik_;
    Log zhurnal_;
    std::function<bool()> bez_vhoda_;
    double predel_s_;
    PokazatOkno pokazat_okno_;
    std::recursive_mutex zamok_;  // the recording lock; the limit may release through it
    long long schetchik_ = 0;
    std::optional<Okno> okno_;  // where the recording in progress began
};

// The installer's language from the current user's registry, read once.
yazyki::ChitatelUstanovki chitatel_ustanovki();

// The interface language at start: from the settings, with the journal line of what is now in use.
// On Windows, `app` first takes the installer's language into the settings (saved in `home`) when the
// setting is empty and the wizard ran in another language than the system's.
void yazyk_pri_starte(Nastroyki& nastr, const Log& zhurnal, const Sreda& sreda = sreda_processa,
                      const std::string& komanda = "", const std::filesystem::path& home = {},
                      bool windows = na_windows(),
                      const yazyki::ChitatelUstanovki& ustanovki = chitatel_ustanovki());

// Gives the foreground to a person's window when the one in front is not a person's (Windows does it by
// itself, Wine does not): the first top-level window in z-order that is visible, of another process,
// not of the shell and has a title. Whether a window was brought forward.
bool otdat_perednee(long long ya,
                    const std::function<std::optional<os::OknoStola>()>& vperedi = os::okno_vperedi,
                    const std::function<std::vector<os::OknoStola>()>& vse = os::okna_stola,
                    const std::function<bool(std::uintptr_t)>& vpered = os::sdelat_perednim);

// At the end of the console: the person's clipboard that the layer holds goes to its holder; a
// failure is a line on standard error ("буфер при выходе: {kind}: {detail}").
void otdat_bufer(VstavkaSloya& sloy);

// The person's window that the window's insert-again goes to: the newer of the window where the last
// recording began and the window in front when the browser was brought up for the page.
class OknoCheloveka {
  public:
    void zapomnit(Okno okno);
    std::optional<Okno> okno() const;

  private:
    mutable std::mutex zamok_;
    std::optional<Okno> okno_;
};

// The client's window in app mode: its server on loopback and its routes over the live client.
class OknoKlienta {
  public:
    OknoKlienta(std::unique_ptr<okno::Okno> server, std::unique_ptr<okno::Api> api,
                std::shared_ptr<OknoCheloveka> chelovek);
    // The server stops (its connections end) before the routes it calls go.
    ~OknoKlienta();
    OknoKlienta(const OknoKlienta&) = delete;
    OknoKlienta& operator=(const OknoKlienta&) = delete;
    // Asks for the window at a section; returns at once.
    void pokazat(const std::optional<std::string>& razdel) const;
    // A recording began in this window of the person.
    void zapomnit_okno(Okno okno) const { chelovek_->zapomnit(okno); }
    okno::Okno& server() const { return *server_; }
    // Windows: follows the person's window in front, for the window's insert-again.
    std::unique_ptr<okno::SledPrezhnego> sled;

  private:
    std::unique_ptr<okno::Okno> server_;
    std::unique_ptr<okno::Api> api_;
    std::shared_ptr<OknoCheloveka> chelovek_;
};

// Starts the window of `app`: after the core, shown at its login section at once when nobody is logged
// in. Nothing when the server cannot listen (journalled "окно: сервер не встал (…)"); the client then
// runs without a window.
std::unique_ptr<OknoKlienta> otkryt_okno(Argumenty& args, Nastroyki& nastr, Yadro& yadro,
                                         std::function<bool(const std::string&)> brauzer, Log zhurnal,
                                         const Chasy& chasy = nastoyashchie_chasy());

// The reason to wait with an update: a running recording's words, else those of the recordings
// waiting in the queue, else none. The installer starts only on an empty queue, because the order of
// insertion lives in this process.
std::optional<std::string> zanyat_dlya_obnovleniya(bool zapis, long long v_ocheredi);
// The self-updater of app mode for the Windows tray: the client folder, the journal and the busy
// test over the shared state; installers left by earlier updates are removed.
std::shared_ptr<Obnovlenie> obnovlenie_prilozheniya(const std::filesystem::path& home,
                                                    std::weak_ptr<Sostoyanie> sost, Log zhurnal,
                                                    ChastiObnovleniya chasti = {});

// Makes the tray of this desktop; raises when there is none (no Tk, no display, not in this build).
using SozdatTrey = std::function<std::unique_ptr<TreySistemy>(ParametryTreya)>;

// Runs app mode until the tray ends, or, without a tray, until `zhdat` (the console's wait for Ctrl+C,
// given by start-up) returns. `okno`: the client's window, when its server runs.
void app(const Argumenty& args, Nastroyki& nastr, Yadro& yadro, std::function<void()> fon, Log zhurnal,
         SozdatTrey trey = {}, std::function<void()> zhdat = {}, const Sreda& sreda = sreda_processa,
         const Chasy& chasy = nastoyashchie_chasy(), OknoKlienta* okno = nullptr);

}  // namespace talvo
