// The engine turns the disk queue into inserted text. Sending is parallel, up to `parallel`
// recordings at once; insertion is strictly by number: while the lowest number has no text, the
// numbers behind it wait, however many later answers have arrived. Attempts and back-off live in
// the queue's files, so a process killed and started again goes on with the same recording. When the
// disk refuses a side file (full, read-only), the engine keeps what it could not write in memory: the
// back-off still holds, a received text is inserted in its turn, and a recording the service rejected
// is not sent again by this process.
//
// The loop sleeps until something is due: a recording appended or a login (the queue tells), a send
// that ended, the earliest end of a back-off, the stop signal. Only a state that no event ends (nowhere
// to insert, a disk that refuses a clean-up) is looked at again every tick. What the folder says of
// each recording is kept in an index, read once at the first step and then kept by the engine's own
// writes, so a step costs the same with ten recordings waiting or ten thousand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "yadro/obshchee.h"
#include "yadro/ochered.h"

namespace talvo {

// Back-off after a failure, by the number of earlier failures of that recording.
inline const std::vector<double> OTSTUPY = {2.0, 5.0, 15.0, 30.0, 60.0};
// A next attempt more than this far in the future counts as due: the wall clock went backwards.
inline constexpr double DALSHE_NE_ZHDAT = 600.0;
inline constexpr double TIK = 0.05;
inline constexpr int PARALLEL = 3;
inline constexpr double STOP_ZHDAT_S = 5.0;
// At most this many insertions share one clean-up.
inline constexpr size_t PARTIYA = 64;

class Dvizhok {
  public:
    Dvizhok(Ochered& ochered, Otpravit otpravit, Vstavit vstavit, int parallel = PARALLEL,
            std::vector<double> otstupy = OTSTUPY, double tik = TIK,
            const Chasy& chasy = nastoyashchie_chasy(), Log zhurnal = {});
    // Stops the loop and waits for the sends in flight: a sending thread never outlives the engine.
    ~Dvizhok();
    Dvizhok(const Dvizhok&) = delete;
    Dvizhok& operator=(const Dvizhok&) = delete;

    // Called once after a run of insertions, before their recordings' side files are cleaned up (the
    // history writes the run's records at once). Set before start().
    void posle_vstavok(std::function<void()> f) { posle_vstavok_ = std::move(f); }

    // Starts the loop thread "dvizhok" (once).
    Dvizhok& start();
    // Sets the stop signal and waits for the loop up to 5 seconds; sends in flight are not waited for.
    void stop();
    // True when the queue became empty (everything inserted or rejected) within that time.
    bool zhdat_pusto(double sekundy);
    // One step's work: insert from the head, then hand out.
    void shag();

    std::set<Nomer> v_polete() const;
    // What the engine knows of the queue's recordings (read from the folder at its first step).
    std::map<Nomer, Svedeniya> indeks() const;
    // How many recordings the queue holds, from the index without a lock; none before the first step
    // has read the folder.
    std::optional<size_t> v_ocheredi() const;
    // Told (on the engine's threads, outside its lock) whenever that count changes. Set before start().
    void pri_izmenenii(std::function<void()> f) { pri_izmenenii_ = std::move(f); }
    // Waits (real time) until no send is in flight; for tests and the way out.
    bool zhdat_otpravki(double sekundy);

  private:
    struct Zapis {
        Svedeniya disk;              // what the folder says
        std::optional<double> srok;  // its key among the candidates to send that wait for a time
        bool gotov = false;          // among the candidates due now
    };

    void postroit_indeks();
    // Under the lock: puts the number where it belongs among the candidates to send, or nowhere.
    void razmestit(Nomer seq);
    void ubrat_iz_kandidatov(Zapis& z, Nomer seq);
    Popytki popytki_pod_zamkom(Nomer seq) const;
    // Reads the number's side files again after a write that failed halfway.
    void perechitat(Nomer seq);
    void iz_indeksa(Nomer seq);
    // Under the lock: the index's size for v_ocheredi; true when it changed.
    bool schitat();
    void soobshchit() const;
    void otmetit_srok(double next_at);
    void dobavleno(Nomer seq);
    void vhod_poluchen(const std::vector<Nomer>& razbuzheny);
    void vstavit_s_golovy();
    // Inserts from the head; every number whose text went in (or that was inserted before) is added
    // to `partiya` with its recording already deleted.
    void vstavit_partiyu(std::vector<Nomer>& partiya);
    // Cleans up after a run of insertions and journals each of them.
    void zavershit_partiyu(const std::vector<Nomer>& partiya);
    void razdat();
    // Under the lock: at most `skolko` due candidates, lowest first, that fit the free places; each is
    // put in flight.
    std::vector<Nomer> vydat_pod_zamkom(double seychas, size_t skolko);
    // A sending thread: its number, then the next due ones while places free up.
    void otpravlyat(Nomer seq);
    // Sends one number; it stays in flight.
    void otpravit_odin(Nomer seq);
    double otstup(long long n) const;
    bool pora(Nomer seq, double seychas) const;
    // The queue's view with what the disk refused to keep laid over it.
    Popytki popytki(Nomer seq) const;
    std::optional<Tekst> tekst(Nomer seq);
    bool v_brake(Nomer seq) const;
    // A failed attempt with its next time: into .try, else into memory. Returns the attempt's number.
    long long ne_ushlo(Nomer seq, double next_at, const std::string& prichina, bool vhod);
    void polozhit_tekst(Nomer seq, const std::string& tekst);
    void v_brak(Nomer seq, const std::string& prichina);
    void perenesti_brak();
    void zabyt(Nomer seq);
    long long ms(double nachalo) const;
    void zapisat(const std::string& stroka) const;
    void petlya();

    Ochered& ochered_;
    Otpravit otpravit_;
    Vstavit vstavit_;
    int parallel_;
    std::vector<double> otstupy_;
    double tik_;
    const Chasy& chasy_;
    Log zhurnal_;
    std::function<void()> posle_vstavok_;

    mutable std::mutex zamok_;
    std::condition_variable
        izmeneno_;  // the in-flight set shrank, an insertion was journaled, or the stop signal was set
    std::set<Nomer> v_polete_;
    std::map<Nomer, std::string>
        vstavleny_;                          // inserted in this process, not yet cleaned up: its journal line
    std::optional<Nomer> zhdet_soobshchen_;  // the number last reported as waiting for a place
    std::map<Nomer, Popytki> popytki_v_pamyati_;     // attempts whose .try the disk refused
    std::map<Nomer, long long> vhodov_pri_popytke_;  // the queue's login count when each was held
    std::map<Nomer, Tekst> teksty_v_pamyati_;        // texts whose .txt the disk refused
    std::map<Nomer, std::string> brak_v_pamyati_;    // rejected, not yet moved into brak/: the reason
    bool stop_ = false;
    bool otvet_est_ = false;  // a send ended, a recording came or a login arrived since the loop last looked
    std::map<Nomer, Zapis> indeks_;
    bool indeks_postroen_ = false;
    std::atomic<long long> v_ocheredi_{-1};  // the index's size once built
    std::function<void()> pri_izmenenii_;
    std::set<std::pair<double, Nomer>> po_sroku_;  // candidates to send by next attempt, not yet due
    std::set<Nomer> gotovy_;                       // candidates due, lowest number first
    std::optional<double> srok_;                   // the wall time the last step found something due
    bool eshche_raz_ = false;                      // the last step left a state no event ends
    bool petlya_konchilas_ = false;
    std::thread petlya_;
};

}  // namespace talvo
