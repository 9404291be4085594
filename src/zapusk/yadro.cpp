#include "zapusk/yadro.h"

#include "set/otpravka.h"
#include "set/potok.h"
#include "sloy/sloy.h"
#include "ui/trey.h"
#include "vhod/vhod.h"
#include "yadro/dvizhok.h"
#include "yadro/ochered.h"
#include "zvuk/szhatie.h"

namespace talvo {

Yadro::Yadro() = default;

Yadro::~Yadro() {
    // The engine's threads use everything else: it stops and goes first.
    if (dvizhok) dvizhok->stop();
    dvizhok.reset();
}

Nesushchee Yadro::nesushchee() const {
    Nesushchee n;
    n.potoki = potoki.get();
    n.zapisi = zapisi;
    n.otpravka = otpravka.get();
    return n;
}

}  // namespace talvo
