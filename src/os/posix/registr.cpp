#include "os/registr.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "os/biblioteka.h"

namespace talvo::os {

namespace {

// ICU's common library, opened at its first use so that the short commands start without it, and let go
// when it has not been used for a while (its tables are large, and the idle client needs none). Its C
// functions carry the library's major version in their names ("u_strFoldCase_72"); a build of ICU
// without those suffixes has the plain names.
constexpr int UBRK_WORD = 1;
constexpr int32_t UBRK_DONE = -1;
constexpr int32_t UBRK_WORD_NONE = 0;
constexpr int32_t UBRK_WORD_NONE_LIMIT = 100;
constexpr int32_t ZAMENA = 0xFFFD;  // what a byte that is not UTF-8 reads as
constexpr int VERSIYA_MIN = 50;
constexpr int VERSIYA_MAKS = 90;
constexpr double PROSTOY_ICU_S = 30.0;

using UErrorCode = int;
bool neudacha(UErrorCode kod) {
    return kod > 0;
}

struct Icu {
    char16_t* (*u_strFromUTF8WithSub)(char16_t*, int32_t, int32_t*, const char*, int32_t, int32_t, int32_t*,
                                      UErrorCode*) = nullptr;
    char* (*u_strToUTF8)(char*, int32_t, int32_t*, const char16_t*, int32_t, UErrorCode*) = nullptr;
    int32_t (*u_strFoldCase)(char16_t*, int32_t, const char16_t*, int32_t, uint32_t, UErrorCode*) = nullptr;
    int32_t (*u_totitle)(int32_t) = nullptr;
    int8_t (*u_charType)(int32_t) = nullptr;
    int (*u_charDirection)(int32_t) = nullptr;
    void* (*ubrk_open)(int, const char*, const char16_t*, int32_t, UErrorCode*) = nullptr;
    void (*ubrk_close)(void*) = nullptr;
    int32_t (*ubrk_next)(void*) = nullptr;
    int32_t (*ubrk_getRuleStatus)(void*) = nullptr;
    void (*u_cleanup)() = nullptr;  // frees ICU's caches before the library is let go
};

class NetIcu : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::pair<Biblioteka, Icu> zagruzit_icu() {
    std::vector<std::string> imena;
    for (int v = VERSIYA_MAKS; v >= VERSIYA_MIN; --v) imena.push_back("libicuuc.so." + std::to_string(v));
    imena.emplace_back("libicuuc.so");
    Biblioteka b = Biblioteka::otkryt(imena);
    if (!b) throw NetIcu("нет libicuuc");
    const std::string& imya = b.imya();
    const std::string::size_type tochka = imya.rfind(".so.");
    const std::string suffiks = tochka == std::string::npos ? std::string() : "_" + imya.substr(tochka + 4);
    Icu t;
    auto vzyat = [&](auto& f, const char* osnova) {
        if (!suffiks.empty() && b.simvol((osnova + suffiks).c_str()) != nullptr)
            return b.vzyat(f, (osnova + suffiks).c_str());
        return b.vzyat(f, osnova);
    };
    bool vse = vzyat(t.u_strFromUTF8WithSub, "u_strFromUTF8WithSub");
    vse = vzyat(t.u_strToUTF8, "u_strToUTF8") && vse;
    vse = vzyat(t.u_strFoldCase, "u_strFoldCase") && vse;
    vse = vzyat(t.u_totitle, "u_totitle") && vse;
    vse = vzyat(t.u_charType, "u_charType") && vse;
    vse = vzyat(t.u_charDirection, "u_charDirection") && vse;
    vse = vzyat(t.ubrk_open, "ubrk_open") && vse;
    vse = vzyat(t.ubrk_close, "ubrk_close") && vse;
    vse = vzyat(t.ubrk_next, "ubrk_next") && vse;
    vse = vzyat(t.ubrk_getRuleStatus, "ubrk_getRuleStatus") && vse;
    vse = vzyat(t.u_cleanup, "u_cleanup") && vse;
    if (!vse) throw NetIcu("libicuuc без своих функций");
    return {std::move(b), t};
}

using IcuArenda = PoNadobnosti<Icu>::Arenda;

// The table held for one call, or none where ICU is missing.
std::optional<IcuArenda> icu() {
    // Never destroyed: a call of another thread may still hold it while the process exits.
    static auto* const derzhatel = new PoNadobnosti<Icu>(
        zagruzit_icu, [](const Icu& t) { t.u_cleanup(); }, PROSTOY_ICU_S);
    try {
        return derzhatel->vzyat();
    } catch (const NetIcu&) {
        return std::nullopt;
    }
}

// UTF-8 as UTF-16, a byte that is not UTF-8 as U+FFFD; none when ICU refuses.
std::optional<std::u16string> v_utf16(const Icu& i, const std::string& s) {
    std::u16string u(s.size() + 1, u'\0');  // never more units than bytes
    int32_t n = 0;
    UErrorCode kod = 0;
    i.u_strFromUTF8WithSub(u.data(), static_cast<int32_t>(u.size()), &n, s.data(),
                           static_cast<int32_t>(s.size()), ZAMENA, nullptr, &kod);
    if (neudacha(kod)) return std::nullopt;
    u.resize(static_cast<size_t>(n));
    return u;
}

// Only ASCII has a case where ICU is missing.
std::string ascii_strochnye(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string slozhit_registr(const std::string& s) {
    const std::optional<IcuArenda> arenda = icu();
    if (!arenda) return ascii_strochnye(s);
    const Icu* i = &**arenda;
    const std::optional<std::u16string> u = v_utf16(*i, s);
    if (!u) return ascii_strochnye(s);
    // A unit folds to at most three, and a unit is at most three bytes of UTF-8.
    std::u16string slozheno(u->size() * 3 + 1, u'\0');
    UErrorCode kod = 0;
    const int32_t n = i->u_strFoldCase(slozheno.data(), static_cast<int32_t>(slozheno.size()), u->data(),
                                       static_cast<int32_t>(u->size()), 0, &kod);
    if (neudacha(kod)) return ascii_strochnye(s);
    std::string out(static_cast<size_t>(n) * 3 + 1, '\0');
    int32_t dlina = 0;
    i->u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &dlina, slozheno.data(), n, &kod);
    if (neudacha(kod)) return ascii_strochnye(s);
    out.resize(static_cast<size_t>(dlina));
    return out;
}

char32_t zaglavnaya(char32_t k) {
    if (const auto i = icu()) return static_cast<char32_t>((*i)->u_totitle(static_cast<int32_t>(k)));
    return k >= U'a' && k <= U'z' ? k - U'a' + U'A' : k;
}

int kategoriya_znaka(char32_t k) {
    if (const auto i = icu()) return (*i)->u_charType(static_cast<int32_t>(k));
    return 0;
}

int napravlenie_znaka(char32_t k) {
    if (const auto i = icu()) return (*i)->u_charDirection(static_cast<int32_t>(k));
    return 0;
}

bool granitsy_slov_umeet() {
    return icu().has_value();
}

std::optional<size_t> slov_po_granitsam(const std::string& kusok) {
    const std::optional<IcuArenda> arenda = icu();
    if (!arenda) return std::nullopt;
    const Icu* i = &**arenda;
    const std::optional<std::u16string> u = v_utf16(*i, kusok);
    if (!u) return std::nullopt;
    UErrorCode kod = 0;
    void* granitsy = i->ubrk_open(UBRK_WORD, "", u->data(), static_cast<int32_t>(u->size()), &kod);
    if (granitsy == nullptr || neudacha(kod)) {
        if (granitsy != nullptr) i->ubrk_close(granitsy);
        return std::nullopt;
    }
    // Each boundary's rule status tells what the piece before it was; the "none" range is white space
    // and punctuation.
    size_t n = 0;
    while (i->ubrk_next(granitsy) != UBRK_DONE) {
        const int32_t vid = i->ubrk_getRuleStatus(granitsy);
        if (vid < UBRK_WORD_NONE || vid >= UBRK_WORD_NONE_LIMIT) ++n;
    }
    i->ubrk_close(granitsy);
    return n;
}

}  // namespace talvo::os
