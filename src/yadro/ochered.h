// The queue of recordings on disk. A recording's number is the order of speech: number 7 was spoken
// before number 8, and texts are inserted in that order. The whole life of a recording is told by
// files, so a process killed at any moment finds everything as it was when it starts again; a
// recording is deleted only after its text was inserted.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "yadro/obshchee.h"

namespace talvo {

inline constexpr Nomer NOMER_MAKS = 99'999'999;  // eight digits
inline constexpr size_t PRICHINA_TRY = 200;      // characters of a reason kept in .try
inline constexpr size_t PRICHINA_WHY = 500;      // characters of a reason kept in brak/.why

// What `.try` says: failed attempts so far and when the next one is due.
struct Popytki {
    long long n = 0;
    double next_at = 0.0;
    std::optional<std::string> prichina;
    bool vhod = false;  // the last failure was for want of a login
    bool operator==(const Popytki&) const = default;
};

// What `.txt` says: the text that came back and when it came.
struct Tekst {
    std::string text;
    double prishlo = 0.0;
    bool operator==(const Tekst&) const = default;
};

// What the side files of one recording say, as much as the engine needs to schedule it.
struct Svedeniya {
    bool tekst = false;  // a readable .txt
    long long n = 0;     // from .try, as `Popytki`
    double next_at = 0.0;
    bool vhod = false;
    bool operator==(const Svedeniya&) const = default;
};

// Told what changed in the queue besides the engine's own writes: a recording appended, and the
// entries a login made due (the list may be empty: the login also wakes attempts held elsewhere).
struct Slushatel {
    std::function<void(Nomer)> dobavleno;
    std::function<void(const std::vector<Nomer>&)> vhod;
};

// The side files' forms. The readers never fail: a damaged file reads as missing.
std::string popytki_v_json(const Popytki& p);
std::optional<Popytki> popytki_iz_json(const std::string& tekst);
std::string tekst_v_json(const Tekst& t);
std::optional<Tekst> tekst_iz_json(const std::string& tekst);
// The counter: surrounding white space removed, a whole non-negative decimal number, else 0.
Nomer schetchik_iz(const std::string& tekst);
// The number of a queue file name: exactly eight digits and ".wav", 1 to 99999999.
std::optional<Nomer> nomer_fayla(const std::string& imya);
// "00000007".
std::string imya_nomera(Nomer seq);

class Ochered {
  public:
    // The queue of a client folder: its folder `ochered` and `ochered/brak` are made now.
    explicit Ochered(const std::filesystem::path& home, Log log = {});

    // Appends a recording and returns its number. The counter is written first, so that a number is
    // never handed out twice; the recording appears under its name only once it is on disk whole.
    Nomer dobavit(const std::string& wav);
    // Appends several recordings in this order with one counter write and one folder sync: every
    // recording is forced to disk (the syncs run side by side, so the disk commits them together) before
    // any appears under its name. Returns their numbers.
    std::vector<Nomer> dobavit(const std::vector<std::string>& wavs);
    // Removes what a process killed while writing left behind: recordings not written whole
    // (.wav.part), the atomic write's temporary files of other processes, and the .txt and .try of a
    // recording already deleted (killed while cleaning up after its insertion). Call only while holding
    // the folder's single-instance lock. Returns the names removed. A text whose recording is gone was
    // inserted: it is told to `vstavlennyy` (the history keeps it) before its file goes.
    std::vector<std::string> ubrat_ostatki(const std::function<void(const Tekst&)>& vstavlennyy = {});
    // Every number with a .wav in the queue folder, ascending.
    std::vector<Nomer> nomera() const;
    std::string wav(Nomer seq) const;
    bool est(Nomer seq) const;  // the recording is still in the queue
    // The text came: .txt is written, then .try deleted.
    void polozhit_tekst(Nomer seq, const std::string& text, double prishlo);
    std::optional<Tekst> tekst(Nomer seq) const;
    Popytki popytki(Nomer seq) const;
    // A failed attempt: .try with one attempt more; returns the new count.
    long long ne_ushlo(Nomer seq, double next_at, const std::string& prichina, bool vhod = false);
    // Writes .try as given (the reason cut to its length).
    void zapisat_popytki(Nomer seq, const Popytki& p);
    // Makes every entry that waits for a login due now; returns their numbers.
    std::vector<Nomer> razbudit_vhod();
    // How many logins have woken the queue so far: an attempt held only in memory that waited for a
    // login before the latest one is woken as well.
    long long vhodov() const { return vhodov_.load(); }
    // Every recording in the queue with what its side files say, from one listing of the folder.
    std::map<Nomer, Svedeniya> svedeniya() const;
    Svedeniya svedeniya(Nomer seq) const;
    // One listener (an empty one removes it); called after the change is on disk, outside the lock of
    // the queue, and never while `slushat` replaces it.
    void slushat(Slushatel s);
    // The last step of a recording's life: .wav, then .txt, then .try are deleted.
    void vstavleno(Nomer seq);
    // The same in two halves for a run of insertions: the recording goes right after its text was
    // inserted (nothing inserts it again), and once the run is over one folder sync makes those
    // deletions last before the side files of the whole run go.
    void ubrat_zapis(Nomer seq);
    void ubrat_bokovye(const std::vector<Nomer>& nomera);
    // The service rejected the recording: .why is written, the .wav moved into brak/, .try deleted.
    void v_brak(Nomer seq, const std::string& prichina);

    const std::filesystem::path& papka() const { return papka_; }
    std::filesystem::path put(Nomer seq, const std::string& rasshirenie) const;

  private:
    Nomer dobavit_pod_zamkom(const std::string& wav);
    std::vector<Nomer> razbudit_vhod_pod_zamkom();

    std::filesystem::path papka_;
    std::filesystem::path brak_;
    Log log_;
    std::mutex zamok_;
    std::atomic<long long> vhodov_{0};
    std::mutex zamok_slushatelya_;
    Slushatel slushatel_;
};

}  // namespace talvo
