#include "yadro/dvizhok.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iterator>

#include "os/imya_potoka.h"
#include "yadro/oshibki.h"
#include "yadro/ozhidanie.h"
#include "yadro/utf8.h"

namespace talvo {

Dvizhok::Dvizhok(Ochered& ochered, Otpravit otpravit, Vstavit vstavit, int parallel,
                 std::vector<double> otstupy, double tik, const Chasy& chasy, Log zhurnal)
    : ochered_(ochered),
      otpravit_(std::move(otpravit)),
      vstavit_(std::move(vstavit)),
      parallel_(parallel < 1 ? 1 : parallel),
      otstupy_(otstupy.empty() ? OTSTUPY : std::move(otstupy)),
      tik_(tik > 0 ? tik : TIK),
      chasy_(chasy),
      zhurnal_(std::move(zhurnal)) {
    ochered_.slushat(Slushatel{[this](Nomer seq) { dobavleno(seq); },
                               [this](const std::vector<Nomer>& razbuzheny) { vhod_poluchen(razbuzheny); }});
}

Dvizhok::~Dvizhok() {
    stop();
    if (petlya_.joinable()) petlya_.join();
    ochered_.slushat({});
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

namespace {

// Due: the time has come, or it lies so far ahead that the wall clock must have gone back.
bool pora_po(double next_at, double seychas) {
    return next_at <= seychas || next_at > seychas + DALSHE_NE_ZHDAT;
}

}  // namespace

bool Dvizhok::pora(Nomer seq, double seychas) const {
    return pora_po(popytki(seq).next_at, seychas);
}

Popytki Dvizhok::popytki(Nomer seq) const {
    std::lock_guard<std::mutex> z(zamok_);
    return popytki_pod_zamkom(seq);
}

Popytki Dvizhok::popytki_pod_zamkom(Nomer seq) const {
    Popytki p;
    if (auto it = indeks_.find(seq); it != indeks_.end()) {
        p.n = it->second.disk.n;
        p.next_at = it->second.disk.next_at;
        p.vhod = it->second.disk.vhod;
    }
    // A later attempt than the disk knows lives only in memory.
    if (auto it = popytki_v_pamyati_.find(seq); it != popytki_v_pamyati_.end() && it->second.n >= p.n) {
        p = it->second;
        // A login that came after the attempt wakes it, as it wakes the attempts kept on disk.
        const auto v = vhodov_pri_popytke_.find(seq);
        if (p.vhod && v != vhodov_pri_popytke_.end() && v->second < ochered_.vhodov()) {
            p.vhod = false;
            p.next_at = 0.0;
        }
    }
    return p;
}

std::optional<Tekst> Dvizhok::tekst(Nomer seq) {
    {
        std::lock_guard<std::mutex> z(zamok_);
        if (auto it = teksty_v_pamyati_.find(seq); it != teksty_v_pamyati_.end()) return it->second;
        const auto it = indeks_.find(seq);
        if (it == indeks_.end() || !it->second.disk.tekst) return std::nullopt;
    }
    auto t = ochered_.tekst(seq);
    if (!t) {
        // Damaged since: no text, so the recording is sent again.
        std::lock_guard<std::mutex> z(zamok_);
        if (auto it = indeks_.find(seq); it != indeks_.end()) it->second.disk.tekst = false;
        razmestit(seq);
    }
    return t;
}

bool Dvizhok::v_brake(Nomer seq) const {
    std::lock_guard<std::mutex> z(zamok_);
    return brak_v_pamyati_.count(seq) != 0;
}

long long Dvizhok::ne_ushlo(Nomer seq, double next_at, const std::string& prichina, bool vhod) {
    Popytki p = popytki(seq);
    p.n += 1;
    p.next_at = next_at;
    p.prichina = prichina;
    p.vhod = vhod;
    try {
        ochered_.zapisat_popytki(seq, p);
        std::lock_guard<std::mutex> z(zamok_);
        popytki_v_pamyati_.erase(seq);
        if (auto it = indeks_.find(seq); it != indeks_.end())
            it->second.disk = {it->second.disk.tekst, p.n, p.next_at, p.vhod};
        razmestit(seq);
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::mutex> z(zamok_);
            popytki_v_pamyati_[seq] = p;
            vhodov_pri_popytke_[seq] = ochered_.vhodov();
            razmestit(seq);
        }
        zapisat("#" + std::to_string(seq) +
                " попытка не записана на диск — срок повтора держу в памяти: " + vid_i_tekst(e));
    }
    return p.n;
}

void Dvizhok::polozhit_tekst(Nomer seq, const std::string& text) {
    const double prishlo = chasy_.seychas();
    try {
        ochered_.polozhit_tekst(seq, text, prishlo);
        std::lock_guard<std::mutex> z(zamok_);
        popytki_v_pamyati_.erase(seq);
        if (auto it = indeks_.find(seq); it != indeks_.end())
            it->second.disk = Svedeniya{true, 0, 0.0, false};
        razmestit(seq);
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::mutex> z(zamok_);
            teksty_v_pamyati_[seq] = Tekst{text, prishlo};
        }
        perechitat(seq);
        zapisat("#" + std::to_string(seq) +
                " текст не записан на диск — держу в памяти до вставки: " + vid_i_tekst(e));
    }
}

void Dvizhok::v_brak(Nomer seq, const std::string& prichina) {
    try {
        ochered_.v_brak(seq, prichina);
        zabyt(seq);
        iz_indeksa(seq);
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::mutex> z(zamok_);
            brak_v_pamyati_[seq] = prichina;
            razmestit(seq);
        }
        zapisat("#" + std::to_string(seq) +
                " в брак не перенесено — держу в памяти, не отправляю: " + vid_i_tekst(e));
    }
}

// Rejected recordings the disk refused to move: tried again every tick, silently (no event says the
// disk takes them now).
void Dvizhok::perenesti_brak() {
    std::map<Nomer, std::string> zhdut;
    {
        std::lock_guard<std::mutex> z(zamok_);
        zhdut = brak_v_pamyati_;
    }
    for (const auto& [seq, prichina] : zhdut) {
        try {
            if (ochered_.est(seq)) ochered_.v_brak(seq, prichina);
            zabyt(seq);
            iz_indeksa(seq);
            zapisat("#" + std::to_string(seq) + " перенесено в брак");
        } catch (const std::exception&) {
        }
    }
    std::lock_guard<std::mutex> z(zamok_);
    if (!brak_v_pamyati_.empty()) eshche_raz_ = true;
}

void Dvizhok::zabyt(Nomer seq) {
    std::lock_guard<std::mutex> z(zamok_);
    popytki_v_pamyati_.erase(seq);
    vhodov_pri_popytke_.erase(seq);
    teksty_v_pamyati_.erase(seq);
    brak_v_pamyati_.erase(seq);
}

void Dvizhok::postroit_indeks() {
    // Read without the lock; what the queue reported meanwhile is older than what the folder shows now.
    const std::map<Nomer, Svedeniya> vse = ochered_.svedeniya();
    {
        std::lock_guard<std::mutex> z(zamok_);
        for (const auto& [seq, s] : vse) indeks_[seq].disk = s;
        for (const auto& zapis : indeks_) razmestit(zapis.first);
        indeks_postroen_ = true;
        schitat();
    }
    soobshchit();
}

bool Dvizhok::schitat() {
    if (!indeks_postroen_) return false;
    const auto n = static_cast<long long>(indeks_.size());
    return v_ocheredi_.exchange(n) != n;
}

void Dvizhok::soobshchit() const {
    if (pri_izmenenii_) pri_izmenenii_();
}

std::optional<size_t> Dvizhok::v_ocheredi() const {
    const long long n = v_ocheredi_.load();
    if (n < 0) return std::nullopt;
    return static_cast<size_t>(n);
}

void Dvizhok::ubrat_iz_kandidatov(Zapis& zapis, Nomer seq) {
    if (zapis.srok) po_sroku_.erase({*zapis.srok, seq});
    if (zapis.gotov) gotovy_.erase(seq);
    zapis.srok.reset();
    zapis.gotov = false;
}

void Dvizhok::razmestit(Nomer seq) {
    const auto it = indeks_.find(seq);
    if (it == indeks_.end()) return;
    ubrat_iz_kandidatov(it->second, seq);
    if (it->second.disk.tekst || teksty_v_pamyati_.count(seq) != 0 || v_polete_.count(seq) != 0 ||
        vstavleny_.count(seq) != 0 || brak_v_pamyati_.count(seq) != 0)
        return;
    const double next_at = popytki_pod_zamkom(seq).next_at;
    it->second.srok = next_at;
    po_sroku_.emplace(next_at, seq);
}

void Dvizhok::perechitat(Nomer seq) {
    const Svedeniya s = ochered_.svedeniya(seq);
    std::lock_guard<std::mutex> z(zamok_);
    if (auto it = indeks_.find(seq); it != indeks_.end()) it->second.disk = s;
    razmestit(seq);
}

void Dvizhok::iz_indeksa(Nomer seq) {
    {
        std::lock_guard<std::mutex> z(zamok_);
        const auto it = indeks_.find(seq);
        if (it == indeks_.end()) return;
        ubrat_iz_kandidatov(it->second, seq);
        indeks_.erase(it);
        if (!schitat()) return;
    }
    soobshchit();
}

void Dvizhok::otmetit_srok(double next_at) {
    std::lock_guard<std::mutex> z(zamok_);
    srok_ = srok_ ? std::min(*srok_, next_at) : next_at;
}

void Dvizhok::dobavleno(Nomer seq) {
    {
        std::lock_guard<std::mutex> z(zamok_);
        indeks_.try_emplace(seq);
        razmestit(seq);
        otvet_est_ = true;
        izmeneno_.notify_all();
        // Before the index is read, the count comes from the folder, which has one more now.
        if (!schitat() && indeks_postroen_) return;
    }
    soobshchit();
}

void Dvizhok::vhod_poluchen(const std::vector<Nomer>& razbuzheny) {
    std::lock_guard<std::mutex> z(zamok_);
    for (Nomer seq : razbuzheny) {
        if (auto it = indeks_.find(seq); it != indeks_.end() && it->second.disk.vhod) {
            it->second.disk.vhod = false;
            it->second.disk.next_at = 0.0;
        }
        razmestit(seq);
    }
    // Attempts held in memory see the login through the queue's count of logins.
    for (const auto& p : popytki_v_pamyati_) razmestit(p.first);
    otvet_est_ = true;
    izmeneno_.notify_all();
}

std::map<Nomer, Svedeniya> Dvizhok::indeks() const {
    std::lock_guard<std::mutex> z(zamok_);
    std::map<Nomer, Svedeniya> v;
    for (const auto& [seq, zapis] : indeks_) v.emplace_hint(v.end(), seq, zapis.disk);
    return v;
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
    // The same failure tick after tick (a disk that refuses the clean-up) is journaled once.
    std::string proshlaya_beda;
    for (;;) {
        std::string beda;
        try {
            shag();
        } catch (const std::exception& e) {
            beda = "цикл: " + vid_i_tekst(e);
        } catch (...) {
            beda = "цикл: Exception: ";
        }
        if (!beda.empty() && beda != proshlaya_beda) zapisat(beda);
        proshlaya_beda = beda;
        std::unique_lock<std::mutex> z(zamok_);
        // A send that ended, a new recording, a login or the stop signal wake the loop at once.
        // Otherwise it sleeps until the earliest moment something falls due, or for good when nothing
        // will; only a failing step or a state no event ends is looked at again after a tick.
        std::optional<double> sekundy;
        if (!beda.empty() || eshche_raz_)
            sekundy = tik_;
        else if (srok_)
            sekundy = std::max(0.0, *srok_ - chasy_.seychas());
        zhdat(chasy_, izmeneno_, z, sekundy, [&] { return stop_ || otvet_est_; });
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
    if (izmeneno_.wait_for(z, std::chrono::duration<double>(STOP_ZHDAT_S),
                           [&] { return petlya_konchilas_; })) {
        z.unlock();
        petlya_.join();
    }
}

void Dvizhok::shag() {
    bool postroen = false;
    {
        std::lock_guard<std::mutex> z(zamok_);
        postroen = indeks_postroen_;
        srok_.reset();
        eshche_raz_ = false;
    }
    if (!postroen) postroit_indeks();
    perenesti_brak();
    vstavit_s_golovy();
    razdat();
}

void Dvizhok::vstavit_s_golovy() {
    // A run of insertions shares its clean-up: each recording is deleted right after its text went in
    // (a process killed after that never inserts it again), then the history is written once, one
    // folder sync makes the deletions last, and only then do the side files go.
    std::vector<Nomer> partiya;
    std::exception_ptr oshibka;
    try {
        vstavit_partiyu(partiya);
    } catch (...) {
        oshibka = std::current_exception();
    }
    zavershit_partiyu(partiya);
    if (oshibka) std::rethrow_exception(oshibka);
}

void Dvizhok::vstavit_partiyu(std::vector<Nomer>& partiya) {
    // Numbers inserted but not yet cleaned up come along even when their recording is gone already.
    std::optional<Nomer> posle;  // the number looked at last
    while (partiya.size() < PARTIYA) {
        Nomer seq = 0;
        bool uzhe = false;
        bool brak = false;
        {
            std::lock_guard<std::mutex> z(zamok_);
            const auto v = posle ? vstavleny_.upper_bound(*posle) : vstavleny_.begin();
            const auto i = posle ? indeks_.upper_bound(*posle) : indeks_.begin();
            if (v == vstavleny_.end() && i == indeks_.end()) return;
            seq =
                (v != vstavleny_.end() && (i == indeks_.end() || v->first <= i->first)) ? v->first : i->first;
            uzhe = vstavleny_.count(seq) != 0;
            brak = brak_v_pamyati_.count(seq) != 0;
        }
        posle = seq;
        if (!uzhe && brak) continue;  // rejected: the numbers behind it go on
        if (!uzhe) {
            const auto tekst = this->tekst(seq);
            if (!tekst) return;  // the numbers behind it wait
            const double nachalo = chasy_.monotonno();
            if (!tekst->text.empty()) {
                if (!pora(seq, chasy_.seychas())) {
                    otmetit_srok(popytki(seq).next_at);
                    return;
                }
                try {
                    vstavit_(tekst->text);
                } catch (const NeSeychas& e) {
                    if (zhdet_soobshchen_ != seq) {
                        zhdet_soobshchen_ = seq;
                        zapisat("#" + std::to_string(seq) + " ждёт: " + e.what());
                    }
                    // No event tells when a place to insert appears: looked at again after a tick.
                    std::lock_guard<std::mutex> z(zamok_);
                    eshche_raz_ = true;
                    return;
                } catch (const PosleVstavki& e) {
                    zapisat("#" + std::to_string(seq) + " после вставки: " + e.what());
                } catch (const std::exception& e) {
                    const long long n = popytki(seq).n;
                    const double pauza = otstup(n);
                    ne_ushlo(seq, chasy_.seychas() + pauza, "вставка: " + vid_i_tekst(e), false);
                    zapisat("#" + std::to_string(seq) + " вставка не удалась (попытка " +
                            std::to_string(n + 1) + "), повтор через " + chislo_kratko(pauza) +
                            " с: " + vid_i_tekst(e));
                    otmetit_srok(popytki(seq).next_at);
                    return;
                }
            }
            std::lock_guard<std::mutex> z(zamok_);
            vstavleny_[seq] = "#" + std::to_string(seq) + " вставлено (" +
                              std::to_string(utf8::simvolov(tekst->text)) + " симв., " +
                              std::to_string(ms(nachalo)) + " мс)";
            razmestit(seq);
        }
        // A failure to delete ends the run; the number stays marked inserted, so a later step deletes
        // again without inserting or sending it again.
        ochered_.ubrat_zapis(seq);
        partiya.push_back(seq);
    }
}

void Dvizhok::zavershit_partiyu(const std::vector<Nomer>& partiya) {
    if (partiya.empty()) return;
    if (posle_vstavok_) {
        try {
            posle_vstavok_();
        } catch (const std::exception& e) {
            zapisat("после вставки: " + vid_i_tekst(e));
        }
    }
    // A recording whose send has not ended yet is cleaned up at a later step: the end of its send wakes
    // the loop. A failure to clean up ends the step; the numbers stay marked inserted and are cleaned
    // up again.
    std::vector<Nomer> gotovy;
    {
        std::lock_guard<std::mutex> z(zamok_);
        for (Nomer seq : partiya)
            if (v_polete_.count(seq) == 0) gotovy.push_back(seq);
    }
    ochered_.ubrat_bokovye(gotovy);
    for (Nomer seq : gotovy) {
        zabyt(seq);
        iz_indeksa(seq);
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

std::vector<Nomer> Dvizhok::vydat_pod_zamkom(double seychas, size_t skolko) {
    // The candidates whose time came, and those whose time lies too far ahead, are due now.
    const auto gotov = [&](std::set<std::pair<double, Nomer>>::iterator k) {
        const Nomer seq = k->second;
        po_sroku_.erase(k);
        Zapis& zapis = indeks_.at(seq);
        zapis.srok.reset();
        zapis.gotov = true;
        gotovy_.insert(seq);
    };
    while (!po_sroku_.empty() && po_sroku_.begin()->first <= seychas) gotov(po_sroku_.begin());
    while (!po_sroku_.empty() && std::prev(po_sroku_.end())->first > seychas + DALSHE_NE_ZHDAT)
        gotov(std::prev(po_sroku_.end()));
    std::vector<Nomer> vydat;
    for (auto k = gotovy_.begin();
         k != gotovy_.end() && static_cast<int>(v_polete_.size()) < parallel_ && vydat.size() < skolko;) {
        const Nomer seq = *k++;
        // Due when it was found so; the wall clock may have gone back since: it waits again.
        if (pora_po(popytki_pod_zamkom(seq).next_at, seychas)) {
            v_polete_.insert(seq);
            vydat.push_back(seq);
        }
        razmestit(seq);
    }
    return vydat;
}

void Dvizhok::razdat() {
    const double seychas = chasy_.seychas();
    std::vector<Nomer> vydat;
    {
        std::lock_guard<std::mutex> z(zamok_);
        vydat = vydat_pod_zamkom(seychas, static_cast<size_t>(parallel_));
        if (static_cast<int>(v_polete_.size()) < parallel_ && !po_sroku_.empty()) {
            const double next_at = po_sroku_.begin()->first;
            srok_ = srok_ ? std::min(*srok_, next_at) : next_at;
        }
    }
    for (size_t i = 0; i < vydat.size(); ++i) {
        const Nomer seq = vydat[i];
        try {
            std::thread([this, seq] { otpravlyat(seq); }).detach();
        } catch (...) {
            std::lock_guard<std::mutex> z(zamok_);
            for (size_t j = i; j < vydat.size(); ++j) {
                v_polete_.erase(vydat[j]);
                razmestit(vydat[j]);
            }
            throw;
        }
    }
}

void Dvizhok::otpravlyat(Nomer seq) {
    // A sending thread that is done with its number takes the next one due itself: the place goes on
    // at once, whatever the loop is busy with (an insertion's disk work), and no thread is started
    // for it.
    for (;;) {
        otpravit_odin(seq);
        // Woken under the lock: the destructor waits for an empty set of sends in flight, and once it
        // sees this one gone it may destroy the condition at once, so nothing here touches the engine
        // after.
        std::lock_guard<std::mutex> z(zamok_);
        v_polete_.erase(seq);
        razmestit(seq);
        otvet_est_ = true;
        std::vector<Nomer> sleduyushchiy;
        if (!stop_) sleduyushchiy = vydat_pod_zamkom(chasy_.seychas(), 1);
        izmeneno_.notify_all();
        if (sleduyushchiy.empty()) return;
        seq = sleduyushchiy.front();
    }
}

void Dvizhok::otpravit_odin(Nomer seq) {
    nazvat_potok("otpravka-" + std::to_string(seq));
    const std::string nomer = "#" + std::to_string(seq);
    double nachalo = chasy_.monotonno();
    const auto neudacha = [&](const std::exception& e) {
        const long long n = popytki(seq).n;
        const auto* v = dynamic_cast<const Vremennaya*>(&e);
        const double pauza = (v != nullptr && v->pauza) ? *v->pauza : otstup(n);
        ne_ushlo(seq, chasy_.seychas() + pauza, vid_i_tekst(e), v != nullptr && v->zhdet_vhoda);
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
            if (ochered_.est(seq)) neudacha(e);
        }
        if (wav) {
            zapisat(nomer + " ушло (" + std::to_string(wav->size()) + " Б)");
            nachalo = chasy_.monotonno();
            try {
                const std::string tekst = otpravit_(seq, *wav);
                polozhit_tekst(seq, tekst);
                zapisat(nomer + " ответ пришёл (" + std::to_string(utf8::simvolov(tekst)) +
                        " симв., запись→ответ " + std::to_string(ms(nachalo)) + " мс)");
            } catch (const Brak& e) {
                v_brak(seq, e.what());
                zapisat(nomer + " в брак (" + std::to_string(ms(nachalo)) + " мс): " + tehnika(e));
            } catch (const std::exception& e) {
                neudacha(e);
            } catch (...) {
                neudacha(std::runtime_error("неизвестная ошибка отправки"));
            }
        }
    } catch (const std::exception& e) {
        // Writing the recording's files failed: it stays in the queue as it was and goes again.
        zapisat(nomer + " отправка: " + vid_i_tekst(e));
    } catch (...) {
    }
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
