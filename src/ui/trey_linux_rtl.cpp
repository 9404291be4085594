// Right-to-left labels for Tk: Arabic letter joining and the reordering of a right-to-left paragraph.
// Tk on X11 draws a string as it lies, left to right, each Arabic letter in its isolated form; the
// label is therefore handed over already joined and in visual order.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "os/registr.h"
#include "ui/trey_linux.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo {

namespace {

// The contextual forms of each Arabic letter, in the order isolated, final, initial, medial (Arabic
// Presentation Forms-B). One form: never joins; two: joins only to the letter before it; four: joins on
// both sides. Every other character has no forms and breaks joining.
struct Formy {
    char32_t bukva;
    int skolko;
    std::array<char32_t, 4> formy;
};
constexpr Formy FORMY[] = {
    {0x0621, 1, {0xFE80}},
    {0x0622, 2, {0xFE81, 0xFE82}},
    {0x0623, 2, {0xFE83, 0xFE84}},
    {0x0624, 2, {0xFE85, 0xFE86}},
    {0x0625, 2, {0xFE87, 0xFE88}},
    {0x0626, 4, {0xFE89, 0xFE8A, 0xFE8B, 0xFE8C}},
    {0x0627, 2, {0xFE8D, 0xFE8E}},
    {0x0628, 4, {0xFE8F, 0xFE90, 0xFE91, 0xFE92}},
    {0x0629, 2, {0xFE93, 0xFE94}},
    {0x062A, 4, {0xFE95, 0xFE96, 0xFE97, 0xFE98}},
    {0x062B, 4, {0xFE99, 0xFE9A, 0xFE9B, 0xFE9C}},
    {0x062C, 4, {0xFE9D, 0xFE9E, 0xFE9F, 0xFEA0}},
    {0x062D, 4, {0xFEA1, 0xFEA2, 0xFEA3, 0xFEA4}},
    {0x062E, 4, {0xFEA5, 0xFEA6, 0xFEA7, 0xFEA8}},
    {0x062F, 2, {0xFEA9, 0xFEAA}},
    {0x0630, 2, {0xFEAB, 0xFEAC}},
    {0x0631, 2, {0xFEAD, 0xFEAE}},
    {0x0632, 2, {0xFEAF, 0xFEB0}},
    {0x0633, 4, {0xFEB1, 0xFEB2, 0xFEB3, 0xFEB4}},
    {0x0634, 4, {0xFEB5, 0xFEB6, 0xFEB7, 0xFEB8}},
    {0x0635, 4, {0xFEB9, 0xFEBA, 0xFEBB, 0xFEBC}},
    {0x0636, 4, {0xFEBD, 0xFEBE, 0xFEBF, 0xFEC0}},
    {0x0637, 4, {0xFEC1, 0xFEC2, 0xFEC3, 0xFEC4}},
    {0x0638, 4, {0xFEC5, 0xFEC6, 0xFEC7, 0xFEC8}},
    {0x0639, 4, {0xFEC9, 0xFECA, 0xFECB, 0xFECC}},
    {0x063A, 4, {0xFECD, 0xFECE, 0xFECF, 0xFED0}},
    {0x0640, 4, {0x0640, 0x0640, 0x0640, 0x0640}},  // tatweel: itself everywhere
    {0x0641, 4, {0xFED1, 0xFED2, 0xFED3, 0xFED4}},
    {0x0642, 4, {0xFED5, 0xFED6, 0xFED7, 0xFED8}},
    {0x0643, 4, {0xFED9, 0xFEDA, 0xFEDB, 0xFEDC}},
    {0x0644, 4, {0xFEDD, 0xFEDE, 0xFEDF, 0xFEE0}},
    {0x0645, 4, {0xFEE1, 0xFEE2, 0xFEE3, 0xFEE4}},
    {0x0646, 4, {0xFEE5, 0xFEE6, 0xFEE7, 0xFEE8}},
    {0x0647, 4, {0xFEE9, 0xFEEA, 0xFEEB, 0xFEEC}},
    {0x0648, 2, {0xFEED, 0xFEEE}},
    {0x0649, 2, {0xFEEF, 0xFEF0}},
    {0x064A, 4, {0xFEF1, 0xFEF2, 0xFEF3, 0xFEF4}},
};

enum Forma { IZOLIROVANNAYA = 0, KONECHNAYA = 1, NACHALNAYA = 2, SREDINNAYA = 3 };

// Lam followed by one of these alefs is written as one ligature; its final form is the next character.
constexpr char32_t LAM = 0x0644;
struct LamAlef {
    char32_t alef;
    char32_t ligatura;
};
constexpr LamAlef LAM_ALEF[] = {{0x0622, 0xFEF5}, {0x0623, 0xFEF7}, {0x0625, 0xFEF9}, {0x0627, 0xFEFB}};

// Brackets and quotes drawn the other way round in right-to-left text.
constexpr std::pair<char32_t, char32_t> ZERKALO[] = {
    {U'(', U')'}, {U'[', U']'}, {U'{', U'}'}, {U'<', U'>'}, {U'\u00AB', U'\u00BB'}};

// The right-to-left embedding and its end, which a label may carry for the Windows menu.
constexpr char32_t VSTAVKA_RTL = 0x202B;
constexpr char32_t KONEC_VSTAVKI = 0x202C;

const Formy* formy_bukvy(char32_t c) {
    const auto* it = std::lower_bound(std::begin(FORMY), std::end(FORMY), c,
                                      [](const Formy& f, char32_t k) { return f.bukva < k; });
    return it != std::end(FORMY) && it->bukva == c ? it : nullptr;
}

char32_t ligatura_s(char32_t alef) {
    for (const auto& la : LAM_ALEF)
        if (la.alef == alef) return la.ligatura;
    return 0;
}

char32_t zerkalo(char32_t c) {
    for (const auto& [levaya, pravaya] : ZERKALO) {
        if (c == levaya) return pravaya;
        if (c == pravaya) return levaya;
    }
    return c;
}

// A vowel sign or other mark of the Arabic block: drawn beside the letter instead of on it, so dropped.
bool arabskaya_metka(char32_t c) {
    return c >= 0x0600 && c <= 0x06FF && os::kategoriya_znaka(c) == U_NON_SPACING_MARK;
}

std::vector<char32_t> svyazat_kody(std::vector<char32_t> kody) {
    std::erase_if(kody, arabskaya_metka);
    // One character of the written text: a letter with its forms, a lam-alef ligature, or anything else.
    struct Znak {
        char32_t kod;
        int skolko;
        std::array<char32_t, 4> formy;
    };
    std::vector<Znak> znaki;
    znaki.reserve(kody.size());
    for (size_t i = 0; i < kody.size(); ++i) {
        const char32_t c = kody[i];
        const char32_t lig = c == LAM && i + 1 < kody.size() ? ligatura_s(kody[i + 1]) : 0;
        if (lig) {
            znaki.push_back({lig, 2, {lig, lig + 1, 0, 0}});
            ++i;
        } else if (const Formy* f = formy_bukvy(c)) {
            znaki.push_back({c, f->skolko, f->formy});
        } else {
            znaki.push_back({c, 0, {}});
        }
    }
    std::vector<char32_t> out;
    out.reserve(znaki.size());
    for (size_t i = 0; i < znaki.size(); ++i) {
        const Znak& z = znaki[i];
        if (z.skolko == 0) {
            out.push_back(z.kod);
            continue;
        }
        const bool k_predydushchey = i > 0 && znaki[i - 1].skolko == 4;
        const bool k_sleduyushchey = z.skolko == 4 && i + 1 < znaki.size() && znaki[i + 1].skolko >= 2;
        Forma forma = IZOLIROVANNAYA;
        if (z.skolko > 1) {
            if (k_predydushchey && k_sleduyushchey)
                forma = SREDINNAYA;
            else if (k_sleduyushchey)
                forma = NACHALNAYA;
            else if (k_predydushchey)
                forma = KONECHNAYA;
        }
        out.push_back(z.formy[forma]);
    }
    return out;
}

// Where a character leans for the neutral rules: left, right, or not yet decided.
enum class Napr : uint8_t { NET, L, R };

// The reduced bidirectional algorithm for a right-to-left paragraph: each character's level, 1 (right to
// left) or 2 (left to right).
std::vector<int> urovni(const std::vector<char32_t>& kody) {
    const size_t n = kody.size();
    std::vector<UCharDirection> klass(n);
    for (size_t i = 0; i < n; ++i) {
        const char32_t c = kody[i];
        klass[i] = os::kategoriya_znaka(c) == U_UNASSIGNED
                       ? U_LEFT_TO_RIGHT
                       : static_cast<UCharDirection>(os::napravlenie_znaka(c));
    }
    const std::vector<UCharDirection> iskhodnyy = klass;

    // A mark takes the class of the character it sits on; at the start, the paragraph's.
    for (size_t i = 0; i < n; ++i)
        if (klass[i] == U_DIR_NON_SPACING_MARK) klass[i] = i > 0 ? klass[i - 1] : U_RIGHT_TO_LEFT;

    // European digits after Arabic letters are Arabic numbers; Arabic letters are right to left.
    UCharDirection silnyy = U_RIGHT_TO_LEFT;
    for (auto& k : klass) {
        if (k == U_LEFT_TO_RIGHT || k == U_RIGHT_TO_LEFT || k == U_RIGHT_TO_LEFT_ARABIC)
            silnyy = k;
        else if (k == U_EUROPEAN_NUMBER && silnyy == U_RIGHT_TO_LEFT_ARABIC)
            k = U_ARABIC_NUMBER;
        if (k == U_RIGHT_TO_LEFT_ARABIC) k = U_RIGHT_TO_LEFT;
    }

    // One separator between two numbers of a kind belongs to the number.
    for (size_t i = 1; i + 1 < n; ++i) {
        const UCharDirection do_ = klass[i - 1], posle = klass[i + 1];
        if (do_ == U_EUROPEAN_NUMBER && posle == U_EUROPEAN_NUMBER &&
            (klass[i] == U_EUROPEAN_NUMBER_SEPARATOR || klass[i] == U_COMMON_NUMBER_SEPARATOR))
            klass[i] = U_EUROPEAN_NUMBER;
        else if (do_ == U_ARABIC_NUMBER && posle == U_ARABIC_NUMBER && klass[i] == U_COMMON_NUMBER_SEPARATOR)
            klass[i] = U_ARABIC_NUMBER;
    }

    // Terminators (%, currency signs) next to a European number belong to it.
    for (size_t i = 0; i < n;) {
        if (klass[i] != U_EUROPEAN_NUMBER_TERMINATOR) {
            ++i;
            continue;
        }
        size_t konec = i;
        while (konec < n && klass[konec] == U_EUROPEAN_NUMBER_TERMINATOR) ++konec;
        if ((i > 0 && klass[i - 1] == U_EUROPEAN_NUMBER) || (konec < n && klass[konec] == U_EUROPEAN_NUMBER))
            std::fill(klass.begin() + static_cast<std::ptrdiff_t>(i),
                      klass.begin() + static_cast<std::ptrdiff_t>(konec), U_EUROPEAN_NUMBER);
        i = konec;
    }

    // Separators left over are neutral; a European number in left-to-right text is left to right.
    silnyy = U_RIGHT_TO_LEFT;
    for (auto& k : klass) {
        if (k == U_LEFT_TO_RIGHT || k == U_RIGHT_TO_LEFT)
            silnyy = k;
        else if (k == U_EUROPEAN_NUMBER_SEPARATOR || k == U_EUROPEAN_NUMBER_TERMINATOR ||
                 k == U_COMMON_NUMBER_SEPARATOR)
            k = U_OTHER_NEUTRAL;
        else if (k == U_EUROPEAN_NUMBER && silnyy == U_LEFT_TO_RIGHT)
            k = U_LEFT_TO_RIGHT;
    }

    std::vector<Napr> napr(n, Napr::NET);
    for (size_t i = 0; i < n; ++i) {
        if (klass[i] == U_LEFT_TO_RIGHT)
            napr[i] = Napr::L;
        else if (klass[i] == U_RIGHT_TO_LEFT || klass[i] == U_EUROPEAN_NUMBER || klass[i] == U_ARABIC_NUMBER)
            napr[i] = Napr::R;
    }

    // Bracket pairs: a closing bracket takes the nearest unclosed opening one of its kind; openings
    // above that one stay unclosed for good.
    std::vector<size_t> para(n, n);  // at an opening bracket: where its closing one stands
    std::vector<size_t> stek;
    for (size_t i = 0; i < n; ++i) {
        if (klass[i] != U_OTHER_NEUTRAL) continue;
        const char32_t c = kody[i];
        if (c == U'(' || c == U'[' || c == U'{') {
            stek.push_back(i);
        } else if (c == U')' || c == U']' || c == U'}') {
            const char32_t otkryvayushchaya = c == U')' ? U'(' : c == U']' ? U'[' : U'{';
            for (size_t j = stek.size(); j-- > 0;) {
                if (kody[stek[j]] != otkryvayushchaya) continue;
                para[stek[j]] = i;
                stek.resize(j);
                break;
            }
        }
    }
    // What lies inside a pair is counted once over the directions the number rules left (the
    // brackets themselves are still undecided then); the direction before an opening bracket is
    // followed in one pass, pairs resolved earlier included, since a pair only changes places at or
    // after its own opening bracket.
    std::vector<size_t> do_l(n + 1, 0), do_r(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        do_l[i + 1] = do_l[i] + (napr[i] == Napr::L ? 1 : 0);
        do_r[i + 1] = do_r[i] + (napr[i] == Napr::R ? 1 : 0);
    }
    Napr pered = Napr::R;
    for (size_t i = 0; i < n; ++i) {
        const size_t z = para[i];
        if (z < n) {
            Napr v = Napr::NET;
            if (do_r[z] - do_r[i + 1] > 0)
                v = Napr::R;
            else if (do_l[z] - do_l[i + 1] > 0)
                v = pered == Napr::L ? Napr::L : Napr::R;
            if (v != Napr::NET) napr[i] = napr[z] = v;
        }
        if (napr[i] != Napr::NET) pered = napr[i];
    }

    // Undecided runs follow the text around them when both sides agree, and the paragraph otherwise.
    for (size_t i = 0; i < n;) {
        if (napr[i] != Napr::NET) {
            ++i;
            continue;
        }
        size_t konec = i;
        while (konec < n && napr[konec] == Napr::NET) ++konec;
        const Napr levo = i > 0 ? napr[i - 1] : Napr::R;
        const Napr pravo = konec < n ? napr[konec] : Napr::R;
        std::fill(napr.begin() + static_cast<std::ptrdiff_t>(i),
                  napr.begin() + static_cast<std::ptrdiff_t>(konec), levo == pravo ? levo : Napr::R);
        i = konec;
    }

    std::vector<int> ur(n);
    for (size_t i = 0; i < n; ++i) {
        const bool chislo = klass[i] == U_EUROPEAN_NUMBER || klass[i] == U_ARABIC_NUMBER;
        ur[i] = !chislo && napr[i] == Napr::R ? 1 : 2;
    }
    // White space at the end of the line goes with the paragraph (the neutral rules already put it there
    // in a right-to-left line; this keeps it so whatever they decide).
    for (size_t i = n; i-- > 0;) {
        const UCharDirection k = iskhodnyy[i];
        if (k != U_WHITE_SPACE_NEUTRAL && k != U_SEGMENT_SEPARATOR && k != U_BLOCK_SEPARATOR &&
            k != U_BOUNDARY_NEUTRAL)
            break;
        ur[i] = 1;
    }
    return ur;
}

}  // namespace

std::string dlya_tk(const std::string& s) {
    return dlya_tk(s, yazyki::rtl());
}

std::string dlya_tk(const std::string& s, bool rtl) {
    if (!rtl || s.empty()) return s;
    std::vector<char32_t> kody = utf8::razobrat(s);
    std::erase_if(kody, [](char32_t c) { return c == VSTAVKA_RTL || c == KONEC_VSTAVKI; });
    kody = svyazat_kody(std::move(kody));
    const std::vector<int> ur = urovni(kody);
    for (size_t i = 0; i < kody.size(); ++i)
        if (ur[i] == 1) kody[i] = zerkalo(kody[i]);
    // Left-to-right runs are turned first so that the final turn of the whole line restores them.
    for (size_t i = 0; i < kody.size();) {
        size_t konec = i;
        while (konec < kody.size() && ur[konec] == 2) ++konec;
        std::reverse(kody.begin() + static_cast<std::ptrdiff_t>(i),
                     kody.begin() + static_cast<std::ptrdiff_t>(konec));
        i = konec == i ? i + 1 : konec;
    }
    std::reverse(kody.begin(), kody.end());
    return utf8::sobrat(kody);
}

std::string _svyazat(const std::string& s) {
    return utf8::sobrat(svyazat_kody(utf8::razobrat(s)));
}

}  // namespace talvo
