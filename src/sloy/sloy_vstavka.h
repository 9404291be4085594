// Putting a dictated text into the window in front, without any platform: remember the person's
// clipboard, put the text there, press Ctrl+V, wait, give the clipboard back; or type the text.
// The clipboard and key operations are handed in, so the rule runs without a desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "os/sistema.h"
#include "yazyki/yazyki.h"

namespace talvo {

// Every insertion in the process holds this lock from start to end: the engine's, the tray's and the
// window's insert-again never mix their clipboard steps. Re-entrant: inserting into a given window
// takes it and then calls the insertion, which takes it again.
inline std::recursive_mutex ZAMOK_VSTAVKI;

// Content that only the layer that took it can put back (a whole X11 clipboard: images, files).
struct SnimokBufera {
    virtual ~SnimokBufera() = default;
};

// What a clipboard holds: a text (empty = nothing), or a snapshot taken whole.
struct Soderzhimoe {
    std::string tekst;
    std::shared_ptr<const SnimokBufera> snimok;
    bool pusto() const { return !snimok && tekst.empty(); }
    static Soderzhimoe iz_teksta(std::string t) { return {std::move(t), nullptr}; }
};

// A key event: (virtual key, is release).
using KlavishaSobytie = std::pair<int, bool>;
extern const std::vector<KlavishaSobytie> CTRL_V;
extern const std::vector<KlavishaSobytie> SHIFT_ENTER;

// The clipboard formats that plain text consists of (CF_TEXT, CF_OEMTEXT, CF_UNICODETEXT, CF_LOCALE).
extern const std::vector<unsigned> TEKSTOVYE;

// Words for the person.
inline const yazyki::Stroka TOLKO_BUFER{"sl_tolko_bufer"};
inline const yazyki::Stroka OKNO_ADMINA{"sl_okno_admina"};
inline const yazyki::Stroka OKNO_ZAKRYTO{"sl_okno_zakryto"};
inline const yazyki::Stroka OKNO_NE_VERNULOS{"sl_okno_ne_vernulos"};

// The clipboard's text, the empty text (nothing in it), or nothing (it holds more than text).
std::optional<std::string> prochitat_bufer(const std::vector<unsigned>& formaty,
                                           const std::function<std::string()>& tekst);

// Typing a text as Unicode key events: (virtual key, scan code, flags). Line breaks are Shift+Enter.
using Nazhatie = std::tuple<uint16_t, uint16_t, uint32_t>;
std::vector<Nazhatie> nazhatiya_teksta(const std::string& tekst);

// The operations an insertion is given; every one left empty takes the platform's default.
struct OperaciiVstavki {
    std::function<std::optional<Soderzhimoe>()> clip_get;  // nothing: cannot be opened or more than text
    std::function<bool(const Soderzhimoe&)> clip_set;      // true when it holds the content now
    std::function<bool()> clip_clear;                      // false when it failed
    std::function<void(const std::vector<KlavishaSobytie>&)> send_keys;
    std::function<void(const std::string&)> send_unicode;
    std::function<bool(double)> sleep;                        // false: the target did not take the paste
    std::function<void(const std::string&)> uvedomit;         // optional: words for the person
    std::function<std::optional<std::string>()> tolko_bufer;  // optional: why no key may be pressed now
};

class Vstavka {
  public:
    explicit Vstavka(std::string sposob = "bufer", OperaciiVstavki op = {});

    // Inserts the text under ZAMOK_VSTAVKI. Ends normally when the text was delivered (also when it
    // was only left in the clipboard); raises when nothing was delivered; raises PosleVstavki when it
    // was delivered but the person's clipboard did not come back.
    void operator()(const std::string& tekst);

    std::string sposob() const;
    void zadat_sposob(const std::string& s);
    // "" before the first insertion, then "bufer", "tolko_bufer" or "posimvolno".
    std::string posledniy() const;

    const OperaciiVstavki& operacii() const { return op_; }

  private:
    void zapomnit(const std::string& kak);

    OperaciiVstavki op_;
    mutable std::mutex zamok_;
    std::string sposob_;
    std::string posledniy_;
};

}  // namespace talvo
