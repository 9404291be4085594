// What the window's read routes and action routes share: the live client, the caches and the
// background threads that the routes start. Only the routes' own files include it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "okno/server_api.h"

namespace talvo::okno {

struct Api::Yadro {
    Yadro(Okno& okno_, Klient k_, const Chasy& chasy_);
    ~Yadro();

    void zapisat(const std::string& stroka) const {
        if (k.zhurnal) k.zhurnal(stroka);
    }
    bool voshel() const;
    // The first-run check: run on every state request and after every login.
    void proverit_znakomstvo();
    // Starts a summary fetch when one is due (logged in, none running, older than SVODKA_S).
    void obnovit_svodku();
    void zabyt_svodku(bool vsyo);
    // The hotkey as the page shows it: the layer's, else the settings'.
    Json klavisha() const;
    // Opens an address in the person's browser; a failure is journalled and counts as not opened.
    bool otkryt(const std::string& adres) const;
    // The base the modes are asked of.
    std::string baza_shlyuza() const;

    void marshruty_sostoyaniya();
    void marshruty_deystviy();

    Okno& okno;
    Klient k;
    const Chasy& chasy;
    const Poyas& poyas;
    KeshRezhimov rezhimy;

    // The account summary.
    mutable std::mutex svodka_zamok;
    double svodka_t = 0;  // monotonic time of the last finished fetch; 0: never or cleared
    std::optional<Json> svodka;
    std::optional<std::string> svodka_oshibka;
    bool svodka_idet = false;
    std::thread svodka_potok;

    // The login as the window last saw it, and the browser login it started.
    mutable std::mutex vhod_zamok;
    bool byl_vhod = false;
    std::shared_ptr<const std::atomic<bool>> vhod_zhdet;

    // The sound test.
    std::mutex zvuk_zamok;
    std::thread zvuk_potok;
};

}  // namespace talvo::okno
