// The tray icon on Linux: a small round Tk window docked into the desktop's XEmbed tray, or floating
// above all windows in the corner of the primary monitor. The rules (sizes, places, the menu, what
// is drawn, right-to-left labels) are plain functions here; the Tk window that follows them lives in
// ui/tk.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/trey.h"
#include "ui/trey_menyu.h"
#include "ui/znachok.h"
#include "yadro/obshchee.h"

namespace talvo {

inline constexpr int RAZMER = 20;                                  // the icon's side at 96 dpi
inline constexpr const char* OBVODKA[2] = {"#202020", "#ffffff"};  // outer ring, inner ring
inline constexpr int OTSTUP = 12;  // between the floating icon and the monitor's edges
// The tray's slow round in milliseconds: the monitors and the corner are read again, and the state
// and the tray's cell once more besides their own announcements.
inline constexpr int KRUG_MS = 3000;

// The floating icon's side for the screen's dots per inch (none: Tk could not tell).
int razmer_ugla(std::optional<double> dpi);
// The monitor holding the point; none holds it: the first (primary); none known: the whole screen.
Pryamougolnik monitor_pod(int x, int y, const std::vector<Pryamougolnik>& monitory, int w, int h);
// The floating icon's top left corner in the primary monitor (or the whole screen).
std::pair<int, int> ugol(const std::vector<Pryamougolnik>& monitory, int razmer, int w, int h);
// The tooltip's top left corner: left of and above the pointer, wholly on its monitor.
std::pair<int, int> mesto_podpisi(int x, int y, int w, int h, const Pryamougolnik& monitor);
// A docked icon's new side when the tray gives it a cell of w × h; none: keep the current one.
std::optional<int> razmer_yacheyki(int w, int h, int seychas);

// What the icon of a kind shows at side r: the two rings, the state colour, the mark of a problem.
std::vector<Figura> figury(const std::string& kod, int r);

// A menu item: the label, the action ("okno", "posledniya", "istoriya", "nastroyki", "skachat",
// "vyhod", "-" for a separator; none for a line of text) and whether it can be chosen.
struct PunktMenyu {
    std::string metka;
    std::optional<std::string> deystvie;
    bool vkl = true;
    bool operator==(const PunktMenyu&) const = default;
};
// The tray menu for the state, the hint, whether the window exists and whether the history has a text.
std::vector<PunktMenyu> punkty_menyu(const Sostoyanie& sost, const Podskazka& podskazka, bool okno,
                                     bool posledniya);

// Right-to-left labels for a widget that draws a string as it lies (Tk on X11): the label in visual
// order, its Arabic letters joined, when the current language is right to left; else unchanged.
std::string dlya_tk(const std::string& s);
std::string dlya_tk(const std::string& s, bool rtl);
// The joining step alone: Arabic letters replaced by their presentation forms, in logical order.
std::string _svyazat(const std::string& s);

}  // namespace talvo
