/*
 * Runs the process that shows the client's page in a web view. protsess_okna creates the window
 * and stays in its run call, while a detached thread long-polls the client's server and brings the
 * window up when the show counter changes. A close by the person only hides the window: the close
 * handler refuses it and leaves the hiding to the Skryvatel thread. When the server stops
 * answering, the polling thread destroys the window; when no web view can be made, bez_veb_okna
 * tries Edge and then the browser.
 */
#include "okno/process_okna.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "okno/pokaz.h"
#include "os/imya_potoka.h"
#include "yadro/oshibki.h"

namespace talvo::okno {

namespace {

// The counter of an answer to the long wait, or none when the answer carries none.
std::optional<long long> schetchik_otveta(const Otvet& o) {
    if (o.status != 200 || !o.telo.is_object()) return std::nullopt;
    const auto it = o.telo.find("n");
    if (it == o.telo.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

// Hides the window a moment after the person's close was refused, on a thread of its own, so that
// the close event returns at once.
class Skryvatel {
  public:
    Skryvatel(std::function<void()> skryt, double cherez) : skryt_(std::move(skryt)), cherez_(cherez) {
        potok_ = std::thread([this] { petlya(); });
    }
    ~Skryvatel() {
        {
            std::lock_guard<std::mutex> z(zamok_);
            stop_ = true;
        }
        cv_.notify_all();
        potok_.join();
    }
    Skryvatel(const Skryvatel&) = delete;
    Skryvatel& operator=(const Skryvatel&) = delete;

    void posle() {
        {
            std::lock_guard<std::mutex> z(zamok_);
            // A further close before the time is up moves the deadline, so the window is hidden
            // once, cherez_ seconds after the last one.
            kogda_ = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(cherez_));
        }
        cv_.notify_all();
    }

  private:
    void petlya() {
        nazvat_potok("okno-skryt");
        std::unique_lock<std::mutex> z(zamok_);
        while (!stop_) {
            if (!kogda_) {
                cv_.wait(z);
                continue;
            }
            cv_.wait_until(z, *kogda_);
            // A wake-up can also mean a stop, a moved deadline or nothing at all, so the loop
            // starts over unless the time has really come.
            if (stop_ || !kogda_ || std::chrono::steady_clock::now() < *kogda_) continue;
            // Cleared before the lock is released, so a deadline that posle sets while skryt_ runs
            // is kept for the next round.
            kogda_.reset();
            z.unlock();
            skryt_();
            z.lock();
        }
    }

    std::function<void()> skryt_;
    double cherez_;
    std::mutex zamok_;
    std::condition_variable cv_;
    std::optional<std::chrono::steady_clock::time_point> kogda_;
    bool stop_ = false;
    std::thread potok_;
};

void zhdat_realno(double sekundy) {
    std::this_thread::sleep_for(std::chrono::duration<double>(sekundy));
}

}  // namespace

std::string adres_ozhidaniya(const std::string& adres, long long vidennyy) {
    // An address ending in "/#chat" with 3 becomes one ending in "/api/okno/zhdat?n=3". Without a
    // '#', find gives npos and the whole address is kept, so it has to end in a slash.
    return adres.substr(0, adres.find('#')) + "api/okno/zhdat?n=" + std::to_string(vidennyy);
}

void zhdat_pokazov(const std::string& adres, VebOkno& okno, const GetOkna& get,
                   const std::function<void(double)>& pauza) {
    long long vidennyy = -1;
    int provalov = 0;
    while (provalov < PROVALOV_PODRYAD) {
        std::optional<long long> n;
        try {
            n = schetchik_otveta(get(adres_ozhidaniya(adres, vidennyy), ZHDAT_OKNU_S));
        } catch (const std::exception&) {
            // the client's server did not answer: counted below
        }
        if (!n) {
            ++provalov;
            if (provalov < PROVALOV_PODRYAD) pauza(PAUZA_PROVALA_S);
            continue;
        }
        // One good answer clears the count, so only an unbroken run of PROVALOV_PODRYAD failures
        // ends the loop.
        provalov = 0;
        // The first counter is only remembered, as vidennyy is still -1. After that, the answers
        // 4, 4, 5 show the window once, at the 5.
        if (vidennyy >= 0 && *n != vidennyy) {
            okno.pokazat();
            okno.vosstanovit();
            okno.poverh(true);
            // Switched off again at once, so that the setting does not stay on.
            okno.poverh(false);
        }
        vidennyy = *n;
    }
    okno.unichtozhit();
}

int bez_veb_okna(const std::string& adres, const std::exception& prichina, const ChastiProcessaOkna& c) {
    if (c.oshibka) c.oshibka("окно: WebView2 не встал (" + vid_i_tekst(prichina) + ")");
    const std::string edge = c.edge_put ? c.edge_put() : std::string();
    if (!edge.empty() && c.zapustit) {
        try {
            if (c.zapustit({edge, "--app=" + adres, "--new-window"})) return 0;
        } catch (const std::exception& e) {
            // A failed start of Edge is only logged, and the browser still gets its turn below.
            if (c.oshibka) c.oshibka("окно: Edge не запустился (" + vid_i_tekst(e) + ")");
        }
    }
    try {
        if (c.brauzer && c.brauzer(adres)) return 0;
    } catch (const std::exception& e) {
        if (c.oshibka) c.oshibka("окно: браузер не открылся (" + vid_i_tekst(e) + ")");
    }
    return 1;
}

int protsess_okna(const std::string& adres, ChastiProcessaOkna c) {
    if (!c.pauza) c.pauza = zhdat_realno;
    // The window the close event hides: made before the hider, so that the hider is gone first.
    std::shared_ptr<VebOkno> veb;
    Skryvatel skryvatel(
        [&veb] {
            if (veb) veb->skryt();
        },
        SKRYT_CHEREZ_S);
    ParametryVebOkna p;
    p.adres = adres;
    p.zagolovok = ZAGOLOVOK;
    p.shirina = SHIRINA;
    p.vysota = VYSOTA;
    p.min_shirina = MIN_SHIRINA;
    p.min_vysota = MIN_VYSOTA;
    p.fon = FON;
    p.papka_dannyh = c.papka_dannyh;
    p.pri_zakrytii = [&skryvatel] {
        skryvatel.posle();
        return false;
    };
    try {
        // Both throws land in the catch below, so a missing maker and a null window take the same
        // way out as a failed creation.
        if (!c.sozdat) throw std::runtime_error("веб-окна нет");
        veb = c.sozdat(p);
        if (!veb) throw std::runtime_error("веб-окно не создано");
    } catch (const std::exception& e) {
        return bez_veb_okna(adres, e, c);
    }
    // The thread keeps what it uses: the web view may end by itself while it is in a long wait.
    std::thread([adres, veb, get = c.get, pauza = c.pauza] {
        nazvat_potok("okno-zhdat");
        zhdat_pokazov(adres, *veb, get, pauza);
    }).detach();
    veb->run();
    return 0;
}

}  // namespace talvo::okno
