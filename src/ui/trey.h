// The small shared core that every visible surface reads: the client's state (recording, troubles
// by source, counts), the rule that turns it into an icon and a tooltip, the history of inserted
// texts, and the person's window remembered before the tray menu opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "yadro/json_formy.h"
#include "yadro/obshchee.h"

namespace talvo {

class Obnovlenie;  // the self-updater

// Icon kinds: code, language key of the tooltip word, fill colour.
struct VidIkonki {
    const char* kod;
    const char* klyuch;
    const char* cvet;
};
inline constexpr VidIkonki VID[] = {
    {"gotov", "tr_gotov", "#4a6fa5"},
    {"zapis", "tr_zapis", "#d93025"},
    {"otpravka", "tr_otpravka", "#f0a500"},
    {"oshibka", "tr_oshibka", "#5f6368"},
};
// Trouble sources, most important first.
inline const std::vector<std::string> ISTOCHNIKI = {"klavisha", "mikrofon", "vhod", "vstavka", "otpravka"};
inline constexpr size_t PODPIS_MAKS = 120;
inline constexpr size_t PREDEL_ISTORII = 1000;

// The state as (kind code, tooltip): recording, else trouble, else waiting recordings, else ready.
std::pair<std::string, std::string> pokazat(bool zapis, long long zhdut,
                                            const std::optional<std::string>& oshibka);
// Words as a person counts them (utf8::chislo_slov): runs between white space, and the words of
// Chinese, Japanese or Thai text by the platform's word boundaries.
size_t slov(const std::string& tekst);
// White space runs to one space, ends trimmed; longer than n characters: n − 1 and "…".
std::string korotko(const std::string& tekst, size_t n = 40);
// The one menu line that tells the state; the hint may be given as a function, asked now.
using Podskazka = std::variant<std::string, std::function<std::string()>>;
std::string stroka_sostoyaniya(const std::string& kod, const std::string& podpis, const Podskazka& podskazka);

// The client's shared state. Every operation is atomic with respect to the others.
class Sostoyanie {
  public:
    explicit Sostoyanie(std::function<long long()> zhdut = [] { return 0LL; });

    bool zapis() const { return zapis_.load(); }
    void zapis(bool idet) {
        if (zapis_.exchange(idet) != idet) izmeneno();
    }

    // A non-empty text sets the source's trouble; empty or none removes it.
    void beda(const std::string& istochnik, const std::optional<std::string>& tekst);
    std::map<std::string, std::string> bedy() const;
    // The trouble of the most important source that has one.
    std::optional<std::string> oshibka() const;
    // The plain error field: the sending trouble.
    void oshibka(const std::optional<std::string>& tekst) { beda("otpravka", tekst); }

    void vstavleno(const std::string& tekst);
    std::pair<long long, long long> vstavki() const;  // insertions, words

    long long zhdut() const { return zhdut_(); }
    std::pair<std::string, std::string> seychas() const;

    // Something that the icon or its tooltip shows has changed: the count of changes grows and the
    // listener is told. The state's own setters call it; so do those whose changes it only reads (the
    // queue's count, the interface language).
    void izmeneno();
    unsigned long long izmeneniy() const { return izmeneniy_.load(); }
    // One listener (an empty one removes it), told after every change on the changing thread; it must
    // only wake its own thread. Never called while `slushat` replaces it.
    void slushat(std::function<void()> f);

    // Wraps the engine's sender: a failure's words become the sending trouble, a text clears it.
    Otpravit obernut(Otpravit otpravit);

    std::optional<Json> novaya() const;
    void novaya(std::optional<Json> zapis);
    std::shared_ptr<Obnovlenie> obnovlenie() const;
    void obnovlenie(std::shared_ptr<Obnovlenie> o);
    std::function<bool()> obnovit_seychas() const;
    void obnovit_seychas(std::function<bool()> f);

  private:
    std::function<long long()> zhdut_;
    std::atomic<bool> zapis_{false};
    std::atomic<unsigned long long> izmeneniy_{0};
    std::mutex zamok_slushatelya_;
    std::function<void()> slushatel_;
    mutable std::mutex zamok_;
    std::map<std::string, std::string> bedy_;
    std::pair<long long, long long> vstavki_{0, 0};
    std::optional<Json> novaya_;
    std::shared_ptr<Obnovlenie> obnovlenie_;
    std::function<bool()> obnovit_seychas_;
};

// The history of inserted texts, istoriya.jsonl in the client folder: one JSON record per line,
// oldest first, at most `predel` records. Reading and writing report only through the journal.
class Istoriya {
  public:
    using Dlitelnost = std::function<std::optional<double>(const std::string&)>;

    explicit Istoriya(const std::filesystem::path& home, size_t n = 10, Log zhurnal = {},
                      size_t predel = PREDEL_ISTORII, const Chasy& chasy = nastoyashchie_chasy());

    // The texts of the newest n records, newest first.
    std::vector<std::string> posledniye();
    // Records for the window, newest first: t, text, dlit_s, slov; filtered by a search text.
    std::vector<Json> zapisi(const std::string& poisk = "", std::optional<size_t> n = std::nullopt);
    // Appends a record for a text just inserted; the file is rewritten whole.
    void dobavit(const std::string& tekst);
    // The same for a run of insertions: otlozhit keeps the record (its time and the recording's
    // length are taken now), zapisat_otlozhennye writes every record kept in one rewrite.
    void otlozhit(const std::string& tekst);
    void zapisat_otlozhennye();
    // A text inserted by a process killed before its record was written: appended (at the time the
    // text came) unless a record of that text from then or later is there.
    void vosstanovit(const std::string& tekst, double prishlo);

    void zadat_dlitelnost(Dlitelnost f);
    const std::filesystem::path& path() const { return path_; }
    size_t n() const { return n_; }
    size_t predel() const { return predel_; }

  private:
    std::vector<Json> prochitat_pod_zamkom(bool brosat);
    // The file is still as this object wrote it last.
    bool kak_zapisano() const;

    std::filesystem::path path_;
    size_t n_;
    Log zhurnal_;
    size_t predel_;
    const Chasy& chasy_;
    std::mutex dlit_zamok_;
    Dlitelnost dlitelnost_;
    std::mutex zamok_;
    std::vector<Json> otlozheny_;
    std::optional<std::vector<std::string>> stroki_;  // the lines written last
    std::filesystem::file_time_type vremya_;
    std::uintmax_t razmer_ = 0;
};

// What app mode gives the tray: the shared state and history, the layer's insertion, the hotkey, the
// quit callback, the hint, the window's show function (empty when the window server does not run),
// the clipboard's hand-over at quit and the question whether Ctrl+C came.
struct ParametryTreya {
    Sostoyanie* sost = nullptr;
    Istoriya* istoriya = nullptr;
    Vstavit vstavit;
    std::string hotkey;
    std::function<void()> pri_vyhode;
    std::function<std::string()> podskazka;
    std::function<void(const std::optional<std::string>& razdel)> pokazat_okno;
    std::function<void()> bufer_pri_vyhode;
    std::function<bool()> prervano;
    // A descriptor that becomes readable when Ctrl+C comes (-1: none), so that a tray waiting for
    // events hears it at once.
    int preryvanie = -1;
    Log zhurnal;
};

// The tray icon of this desktop: where it went, and the main loop it runs until the person quits.
class TreySistemy {
  public:
    virtual ~TreySistemy() = default;
    // "lotok" (docked into the desktop's tray) or "ugol" (floating in the screen's corner).
    virtual std::string gde() const = 0;
    // Calls pri_starte once the icon is up, then runs the tray on the calling thread until quit.
    virtual void run(std::function<void()> pri_starte) = 0;
};
// The tray of this build; fails (an operating-system failure "tk: …" or a missing part) when there is none.
std::unique_ptr<TreySistemy> sozdat_trey(ParametryTreya p);

// Window classes of the shell, never remembered as the person's window.
inline const std::vector<std::string> OBOLOCHKA = {"Windows.UI.Core.CoreWindow", "Shell_TrayWnd",
                                                   "Shell_SecondaryTrayWnd", "NotifyIconOverflowWindow",
                                                   "TopLevelWindowForOverflowXamlIsland"};

// The four window queries the tray needs; elsewhere than on Windows they answer with nothing.
struct OknaSistemy {
    std::function<std::optional<Okno>()> perednee;
    std::function<long long(Okno)> process;
    std::function<std::string(Okno)> klass;
    std::function<bool(Okno)> vpered;
};
OknaSistemy okna_sistemy();

// The person's window that was in front before the tray menu opened.
class PrezhneeOkno {
  public:
    explicit PrezhneeOkno(long long ya = -1, OknaSistemy os = okna_sistemy());
    void zapomnit();
    bool vernut();
    std::optional<Okno> okno() const;

  private:
    long long ya_;
    OknaSistemy os_;
    mutable std::mutex zamok_;
    std::optional<Okno> okno_;
};

}  // namespace talvo
