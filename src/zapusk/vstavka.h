// The insertion function of the core: what the engine calls for every text, deciding whether it
// may go now, into which window, and what the state and the history learn of it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "yadro/obshchee.h"
#include "zapusk/yadro.h"

namespace talvo {

class VstavkaSloya;

// The window of the text being inserted: through the queue numbers in order, a number without text
// ends the search with none; the first whose text equals this one gives its stored window.
std::optional<Okno> okno_dlya_teksta(const Ochered& ochered, const OknaZapisey& okna,
                                     const std::string& tekst);

// What the insertion function works with. `okno` finds the target window of a text (none: the window
// in front); `chuzhoe_perednee` answers whether the window in front is not a person's window (only
// where the system can tell).
struct ChastiVstavki {
    VstavkaSloya* sloy = nullptr;
    Sostoyanie* sost = nullptr;
    std::function<void(const std::string&)> v_istoriyu;  // appends an inserted text to the history
    std::function<std::optional<Okno>(const std::string&)> okno;
    std::function<bool()> chuzhoe_perednee;
};
// The insertion function the engine calls with the head of the queue's text.
Vstavit funkciya_vstavki(ChastiVstavki c);

}  // namespace talvo
