// The `run` and `app` commands after the settings and the language: the folder's lock, the assembly,
// the login, the queue, the engine and its background starter, and start at login.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "vhod/vhod.h"
#include "vhod/vhod_konsol.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"
#include "zapusk/argumenty.h"
#include "zapusk/yadro.h"

namespace talvo {

class AvtozapuskSloya;
class Nastroyki;
class Sostoyanie;

// One step of the update watcher: the newer feed entry to offer, or none.
using ShagObnovleniya = std::function<std::optional<Json>()>;
inline constexpr double PAUZA_OBNOVLENIYA_S = 900;  // between two steps of the update watcher

// The update watcher's body (thread "obnovlenie"): a step, its answer into the state as `novaya`, a
// pause, until the stop signal. A failed step is a journal line and changes nothing.
void sledit_za_obnovleniyami(const ShagObnovleniya& shag, const std::weak_ptr<Sostoyanie>& sost, Stop& stop,
                             const Log& zhurnal, double pauza = PAUZA_OBNOVLENIYA_S);

// The background work, started once per process: the update watcher "obnovlenie" (when given a step),
// the engine and, when the first login found no connection or the login wants to ask again, the login
// keeper "vhod". The threads end with the stop signal.
class Fon {
  public:
    Fon(std::shared_ptr<Yadro> yadro, std::exception_ptr pervyy_vhod, std::shared_ptr<Stop> stop, Log zhurnal,
        std::function<void(std::function<void()>)> v_potoke = {}, ShagObnovleniya shag_obnovleniya = {});
    void operator()();
    bool zapushchen() const { return zapushchen_.load(); }

  private:
    std::shared_ptr<Yadro> yadro_;
    std::exception_ptr pervyy_vhod_;
    std::shared_ptr<Stop> stop_;
    Log zhurnal_;
    std::function<void(std::function<void()>)> v_potoke_;
    ShagObnovleniya shag_obnovleniya_;
    std::atomic<bool> zapushchen_{false};
};

// Start at login after a login: the setting `avtozapusk` (on when unset) goes to a layer that offers
// it, and the journal says what the layer reports ("автозапуск: включён" / "выключен") or its failure.
void avtozapusk_posle_vhoda(AvtozapuskSloya& sloy, const Nastroyki& nastr, const Log& zhurnal);

// Whether the login keeper must start after this first login.
bool nuzhen_storozh(const std::exception_ptr& pervyy_vhod, const Vhod& vhod);

// The `run` command after the settings and the language: lock, assembly, login, queue, engine.
int komanda_run(Argumenty& a, std::shared_ptr<Nastroyki> nastr, const Sreda& sreda = sreda_processa);

}  // namespace talvo
