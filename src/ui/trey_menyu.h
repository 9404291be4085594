// What both trays share of their menu's actions (insert a history text again, download the newer
// version), and the rules of the notification-area tray: its menu, right-to-left labels, what one
// round of its watch loop has to redo, and the insertion again into the window that was in front.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "obnovlenie/obnovlenie.h"
#include "ui/trey.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"

namespace talvo {

inline constexpr double TIK_TREYA_S = 0.3;        // the watch loop
inline constexpr double PAUZA_POVTORA_S = 0.4;    // before a history text goes in again
inline constexpr double PAUZA_VOZVRATA_S = 0.15;  // after the person's window came back to the front

// The newer version the update watcher found, and its download link (http or https only).
std::optional<std::string> versiya_novoy(const Sostoyanie& sost);
std::optional<std::string> ssylka_novoy(const Sostoyanie& sost);

// Inserts a history text again; a failure becomes the state's plain error field.
void vstavit_snova(const Vstavit& vstavit, Sostoyanie& sost, const std::string& tekst);
// Opens the download page of the newer version; a failure or a missing link becomes the plain error.
void skachat_novuyu(Sostoyanie& sost, const std::function<bool(const std::string&)>& otkryt_ssylku);
// The update as the window's button asks for it: without a newer version false; one the state's
// updater can install itself is started (`vyyti` ends the client once the installer runs) and the
// answer is whether it started; otherwise its download page is opened as the tray's download item
// does, and true.
bool obnovit_seychas(Sostoyanie& sost, std::function<void()> vyyti,
                     const std::function<bool(const std::string&)>& otkryt_ssylku);

// A menu label for a menu that draws left to right: wrapped into one right-to-left embedding (U+202B
// … U+202C) when the current language is right to left, so that a Latin word inside stays in place.
std::string po_napravleniyu(const std::string& s);
std::string po_napravleniyu(const std::string& s, bool rtl);

// What the menu asks of the self-updater; all empty when there is none.
struct ObnovlenieDlyaMenyu {
    std::function<bool(const Json&)> mozhno;                       // can install this entry itself
    std::function<std::optional<std::string>(const Json&)> slova;  // progress words, none before it started
    std::function<bool()> idet;                                    // an update runs
};
ObnovlenieDlyaMenyu dlya_menyu(std::shared_ptr<Obnovlenie> o);

// A menu item: its label, its action ("" a line of text, "-" a separator, "okno", "posledniya",
// "istoriya" with its submenu, "nastroyki", "obnovit", "skachat", "vyhod", "povtor" with the number of
// the history text, "vsya_istoriya"), whether it can be chosen and whether a click on the icon runs it.
struct PunktTreya {
    std::string metka;
    std::string deystvie;
    bool vkl = true;
    bool glavnyy = false;
    size_t nomer = 0;
    std::vector<PunktTreya> pod;
    bool operator==(const PunktTreya&) const = default;
};

// The notification-area tray's menu for the state as it is now: the hint, whether the window exists,
// the newest history texts (newest first) and the updater.
std::vector<PunktTreya> menyu_treya(const Sostoyanie& sost, const Podskazka& podskazka, bool okno,
                                    const std::vector<std::string>& teksty, const ObnovlenieDlyaMenyu& obn);

// What the watch loop sees in one round.
struct VzglyadTreya {
    std::string kod;
    std::string podpis;
    std::optional<Json> novaya;
    std::string podskazka;
    std::string yazyk;
    std::optional<long long> vremya_istorii;  // the history file's modification time, ns
    std::optional<SnimokObnovleniya> snimok;  // the updater's progress
    bool operator==(const VzglyadTreya&) const = default;
};

// One round of the watch loop: a changed kind, newer version, hint or language, or history file
// gives a new image and a new menu; a changed progress of the update only a new menu.
class NablyudenieTreya {
  public:
    struct Itog {
        bool risunok = false;
        bool menyu = false;
    };
    Itog shag(const VzglyadTreya& v);

  private:
    std::optional<VzglyadTreya> bylo_;
};

// Inserting a history text again from the menu: the menu returns at once; 0.4 s later, under the
// process-wide insertion lock, the person's window that was in front before the menu is brought back
// (then 0.15 s for it to take the keys) and the text goes in. A failure becomes the plain error field.
class PovtorVstavki {
  public:
    using Zhdat = std::function<void(double sekund)>;
    PovtorVstavki(Vstavit vstavit, Sostoyanie& sost, std::function<bool()> vernut, Zhdat zhdat = {});
    // The whole repeat on the calling thread.
    void vypolnit(const std::string& tekst) const;
    // The repeat on a thread "povtor" of its own; returns at once.
    void zapustit(const std::string& tekst) const;

  private:
    Vstavit vstavit_;
    Sostoyanie* sost_;
    std::function<bool()> vernut_;
    Zhdat zhdat_;
};

}  // namespace talvo
