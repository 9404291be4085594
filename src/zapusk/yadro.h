// The assembled core of the client, as start-up and app mode share it.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "yadro/obshchee.h"

namespace talvo {

class Vhod;
class Ochered;
class Sostoyanie;
class Istoriya;
class Zapisi;
class Potoki;
class Otpravka;
class SPotokom;
class Sloy;
class Dvizhok;

// Queue number → the window its recording began in, for layers that insert into a given window.
using OknaZapisey = std::map<long long, Okno>;

// The live streams, the compression store and the batch sender that the engine carries.
struct Nesushchee {
    Potoki* potoki = nullptr;
    std::shared_ptr<Zapisi> zapisi;
    Otpravka* otpravka = nullptr;
};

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

    Yadro();
    ~Yadro();
    Yadro(const Yadro&) = delete;
    Yadro& operator=(const Yadro&) = delete;
    // The live streams, the compression store and the batch sender that the engine carries.
    Nesushchee nesushchee() const;
};

}  // namespace talvo
