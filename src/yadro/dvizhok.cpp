#include "yadro/dvizhok.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>

#include "os/imya_potoka.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"

namespace talvo {

namespace {
std::string tip_i_tekst(const std::exception& e) { return vid_oshibki(e) + ": " + e.what(); }
}  // namespace

Dvizhok::Dvizhok(Ochered& ochered, Otpravit otpravit, Vstavit vstavit, int parallel, std::vector<double> otstupy,
                 double tik, const Chasy& chasy, Log zhurnal)
    : ochered_(ochered),
      otpravit_(std::move(otpravit)),
      vstavit_(std::move(vstavit)),
      parallel_(parallel < 1 ? 1 : parallel),
      otstupy_(otstupy.empty() ? OTSTUPY : std::move(otstupy)),
      tik_(tik > 0 ? tik : TIK),
      chasy_(chasy),
      zhurnal_(std::move(zhurnal)) {}

Dvizhok::~Dvizhok() {
    stop();
    if (petlya_.joinable()) petlya_.join();
    std::unique_lock<std::mutex> z(zamok_);
    izmeneno_.wait(z, [&] { return v_polete_.empty(); });
}

void Dvizhok::zapisat(const std::string& stroka) const {
    if (zhurnal_) zhurnal_(stroka);
}

long long Dvizhok::ms(double nachalo) const {
    return std::llrint((chasy_.monotonno() - nachalo) * 1000.0);
}

double Dvizhok::otstup(long long n) const {
    if (n < 0) n = 0;
    const auto i = static_cast<size_t>(n);
    return i < otstupy_.size() ? otstupy_[i] : otstupy_.back();
}

bool Dvizhok::pora(Nomer seq, double seychas) const {
    const double next_at = ochered_.popytki(seq).next_at;
    return next_at <= seychas || next_at > seychas + DALSHE_NE_ZHDAT;
}

Dvizhok& Dvizhok::start() {
    std::lock_guard<std::mutex> z(zamok_);
    if (!petlya_.joinable()) {
        stop_ = false;
        petlya_konchilas_ = false;
        petlya_ = std::thread([this] { petlya(); });
    }
    return *this;
}

void Dvizhok::petlya() {
    nazvat_potok("dvizhok");
    for (;;) {
        try {
            shag();
        } catch (const std::exception& e) {
            zapisat("цикл: " + tip_i_tekst(e));
        } catch (...) {
            zapisat("цикл: Exception: ");
        }
        std::unique_lock<std::mutex> z(zamok_);
        // A send that ended wakes the loop at once: its text is inserted without waiting for the tick.
        izmeneno_.wait_for(z, std::chrono::duration<double>(tik_), [&] { return stop_ || otvet_est_; });
        otvet_est_ = false;
        if (stop_) break;
    }
    {
        std::lock_guard<std::mutex> z(zamok_);
        petlya_konchilas_ = true;
    }
    izmeneno_.notify_all();
}

void Dvizhok::stop() {
    std::unique_lock<std::mutex> z(zamok_);
    stop_ = true;
    izmeneno_.notify_all();
    if (!petlya_.joinable() || petlya_.get_id() == std::this_thread::get_id()) return;
    // The loop ends within a tick unless the insert function hangs; it is given 5 seconds. A loop
    // still busy after that is joined by the destructor.
    if (izmeneno_.wait_for(z, std::chrono::duration<double>(STOP_ZHDAT_S), [&] { return petlya_konchilas_; })) {
        z.unlock();
        petlya_.join();
    }
}

void Dvizhok::shag() {
    vstavit_s_golovy();
    razdat();
}

void Dvizhok::vstavit_s_golovy() {
    for (Nomer seq : ochered_.nomera()) {
        bool uzhe = false;
        {
            std::lock_guard<std::mutex> z(zamok_);
            uzhe = vstavleny_.count(seq) != 0;
        }
        if (!uzhe) {
            const auto tekst = ochered_.tekst(seq);
            if (!tekst) return;  // the numbers behind it wait
            const double nachalo = chasy_.monotonno();
            if (!tekst->text.empty()) {
                if (!pora(seq, chasy_.seychas())) return;
                try {
                    vstavit_(tekst->text);
                } catch (const NeSeychas& e) {
                    if (zhdet_soobshchen_ != seq) {
                        zhdet_soobshchen_ = seq;
                        zapisat("#" + std::to_string(seq) + " ждёт: " + e.what());
                    }
                    return;
                } catch (const PosleVstavki& e) {
                    zapisat("#" + std::to_string(seq) + " после вставки: " + e.what());
                } catch (const std::exception& e) {
                    const long long n = ochered_.popytki(seq).n;
                    const double pauza = otstup(n);
                    ochered_.ne_ushlo(seq, chasy_.seychas() + pauza, "вставка: " + tip_i_tekst(e));
                    zapisat("#" + std::to_string(seq) + " вставка не удалась (попытка " + std::to_string(n + 1) +
                            "), повтор через " + chislo_kratko(pauza) + " с: " + tip_i_tekst(e));
                    return;
                }
            }
            std::lock_guard<std::mutex> z(zamok_);
            vstavleny_[seq] = "#" + std::to_string(seq) + " вставлено (" + std::to_string(utf8::simvolov(tekst->text)) +
                              " симв., " + std::to_string(ms(nachalo)) + " мс)";
        }
        // A failure to clean up ends the tick; the number stays marked inserted, so the next tick
        // cleans up again without inserting or sending it again.
        ochered_.vstavleno(seq);
        std::string stroka;
        {
            std::lock_guard<std::mutex> z(zamok_);
            stroka = vstavleny_[seq];
        }
        zapisat(stroka);
        // Only now does the recording count as gone: a wait for the empty queue sees its journal
        // line written first.
        {
            std::lock_guard<std::mutex> z(zamok_);
            vstavleny_.erase(seq);
        }
        izmeneno_.notify_all();
    }
}

void Dvizhok::razdat() {
    const double seychas = chasy_.seychas();
    for (Nomer seq : ochered_.nomera()) {
        {
            std::lock_guard<std::mutex> z(zamok_);
            if (static_cast<int>(v_polete_.size()) >= parallel_) return;
            if (v_polete_.count(seq) != 0 || vstavleny_.count(seq) != 0) continue;
        }
        if (ochered_.tekst(seq) || !pora(seq, seychas)) continue;
        {
            std::lock_guard<std::mutex> z(zamok_);
            v_polete_.insert(seq);
        }
        try {
            std::thread([this, seq] { otpravit_odin(seq); }).detach();
        } catch (...) {
            std::lock_guard<std::mutex> z(zamok_);
            v_polete_.erase(seq);
            throw;
        }
    }
}

void Dvizhok::otpravit_odin(Nomer seq) {
    nazvat_potok("otpravka-" + std::to_string(seq));
    const std::string nomer = "#" + std::to_string(seq);
    double nachalo = chasy_.monotonno();
    const auto ne_ushlo = [&](const std::exception& e) {
        const long long n = ochered_.popytki(seq).n;
        const auto* v = dynamic_cast<const Vremennaya*>(&e);
        const double pauza = (v != nullptr && v->pauza) ? *v->pauza : otstup(n);
        ochered_.ne_ushlo(seq, chasy_.seychas() + pauza, tip_i_tekst(e), v != nullptr && v->zhdet_vhoda);
        zapisat(nomer + " не ушло (попытка " + std::to_string(n + 1) + ", " + std::to_string(ms(nachalo)) +
                " мс), повтор через " + chislo_kratko(pauza) + " с: " + tehnika(e));
    };
    try {
        std::optional<std::string> wav;
        try {
            wav = ochered_.wav(seq);
        } catch (const std::exception& e) {
            // A recording that left the queue since it was handed out has nothing to send and
            // nothing to write; one that cannot be read backs off like a failed send.
            if (ochered_.est(seq)) ne_ushlo(e);
        }
        if (wav) {
            zapisat(nomer + " ушло (" + std::to_string(wav->size()) + " Б)");
            nachalo = chasy_.monotonno();
            try {
                const std::string tekst = otpravit_(seq, *wav);
                ochered_.polozhit_tekst(seq, tekst, chasy_.seychas());
                zapisat(nomer + " ответ пришёл (" + std::to_string(utf8::simvolov(tekst)) + " симв., запись→ответ " +
                        std::to_string(ms(nachalo)) + " мс)");
            } catch (const Brak& e) {
                ochered_.v_brak(seq, e.what());
                zapisat(nomer + " в брак (" + std::to_string(ms(nachalo)) + " мс): " + tehnika(e));
            } catch (const std::exception& e) {
                ne_ushlo(e);
            } catch (...) {
                ne_ushlo(std::runtime_error("неизвестная ошибка отправки"));
            }
        }
    } catch (const std::exception& e) {
        // Writing the recording's files failed: it stays in the queue as it was and goes again.
        zapisat(nomer + " отправка: " + tip_i_tekst(e));
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> z(zamok_);
        v_polete_.erase(seq);
        otvet_est_ = true;
    }
    izmeneno_.notify_all();
}

std::set<Nomer> Dvizhok::v_polete() const {
    std::lock_guard<std::mutex> z(zamok_);
    return v_polete_;
}

bool Dvizhok::zhdat_otpravki(double sekundy) {
    std::unique_lock<std::mutex> z(zamok_);
    return izmeneno_.wait_for(z, std::chrono::duration<double>(sekundy), [&] { return v_polete_.empty(); });
}

bool Dvizhok::zhdat_pusto(double sekundy) {
    using namespace std::chrono;
    const auto do_ = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(sekundy));
    const auto tik = duration_cast<steady_clock::duration>(duration<double>(tik_));
    auto pusto = [&] {
        if (!ochered_.nomera().empty()) return false;
        std::lock_guard<std::mutex> z(zamok_);
        return vstavleny_.empty();
    };
    while (steady_clock::now() < do_) {
        if (pusto()) return true;
        std::unique_lock<std::mutex> z(zamok_);
        izmeneno_.wait_until(z, std::min(do_, steady_clock::now() + tik));
    }
    return pusto();  // once more at the deadline
}

}  // namespace talvo
