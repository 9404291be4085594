#include "yadro/po_poryadku.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "os/imya_potoka.h"
#include "yadro/konsol.h"
#include "yadro/oshibki.h"

namespace talvo {

namespace {
struct Ochered {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> dela;
    bool zakryta = false;
};
// Closes the worker's queue when the last copy of the posting operation goes.
struct Ruchka {
    std::shared_ptr<Ochered> o;
    ~Ruchka() {
        {
            std::lock_guard<std::mutex> z(o->m);
            o->zakryta = true;
        }
        o->cv.notify_all();
    }
};
}  // namespace

Postavit potok_po_poryadku(const std::string& imya, Log oshibki) {
    auto o = std::make_shared<Ochered>();
    if (!oshibki) oshibki = log;
    std::thread([o, imya, oshibki] {
        nazvat_potok(imya);
        for (;;) {
            std::function<void()> delo;
            {
                std::unique_lock<std::mutex> z(o->m);
                o->cv.wait(z, [&] { return !o->dela.empty() || o->zakryta; });
                if (o->dela.empty()) return;
                delo = std::move(o->dela.front());
                o->dela.pop_front();
            }
            try {
                delo();
            } catch (const std::exception& e) {
                oshibki(imya + ": " + vid_i_tekst(e));
            } catch (...) {
                oshibki(imya + ": Exception: ");
            }
        }
    }).detach();
    // Built in place: a temporary Ruchka would close the queue as it is destroyed.
    auto ruchka = std::make_shared<Ruchka>();
    ruchka->o = o;
    return [ruchka](std::function<void()> delo) {
        {
            std::lock_guard<std::mutex> z(ruchka->o->m);
            ruchka->o->dela.push_back(std::move(delo));
        }
        ruchka->o->cv.notify_one();
    };
}

}  // namespace talvo
