#include "yadro/utf8.h"

#include <optional>

#include "os/registr.h"

namespace talvo::utf8 {

namespace {
// Decodes one code point at `i` and returns its length in bytes. An invalid sequence becomes U+FFFD as
// one: a lead byte with the continuation bytes that still fit it (overlong forms, surrogates and values
// past U+10FFFF fit nothing, so each of their bytes is one U+FFFD).
size_t dekodirovat(std::string_view s, size_t i, char32_t& kod) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char c = b[i];
    if (c < 0x80) {
        kod = c;
        return 1;
    }
    size_t nuzhno = 0;
    unsigned char niz = 0x80, verh = 0xBF;  // the allowed range of the second byte
    char32_t k = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        nuzhno = 1;
        k = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        nuzhno = 2;
        k = c & 0x0F;
        if (c == 0xE0) niz = 0xA0;
        if (c == 0xED) verh = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        nuzhno = 3;
        k = c & 0x07;
        if (c == 0xF0) niz = 0x90;
        if (c == 0xF4) verh = 0x8F;
    } else {
        kod = 0xFFFD;
        return 1;
    }
    size_t j = 1;
    while (j <= nuzhno && i + j < s.size()) {
        const unsigned char d = b[i + j];
        const bool goditsya = j == 1 ? (d >= niz && d <= verh) : (d >= 0x80 && d <= 0xBF);
        if (!goditsya) break;
        k = (k << 6) | (d & 0x3F);
        ++j;
    }
    kod = j == nuzhno + 1 ? k : 0xFFFD;
    return j;
}

void zakodirovat(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
}  // namespace

size_t simvolov(const std::string& s) {
    size_t n = 0;
    char32_t k = 0;
    for (size_t i = 0; i < s.size(); ++n) i += dekodirovat(s, i, k);
    return n;
}

std::string pervye(const std::string& s, size_t n) {
    size_t i = 0;
    char32_t k = 0;
    for (size_t schet = 0; i < s.size() && schet < n; ++schet) i += dekodirovat(s, i, k);
    return s.substr(0, i);
}

std::string ispravit(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char32_t k = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t d = dekodirovat(s, i, k);
        if (k == 0xFFFD && !(d == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s, i, d);
        }
        i += d;
    }
    return out;
}

bool veren(std::string_view s) {
    char32_t k = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t d = dekodirovat(s, i, k);
        if (k == 0xFFFD && !(d == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0)) return false;
        i += d;
    }
    return true;
}

void dobavit(std::string& out, char32_t kod) {
    zakodirovat(kod, out);
}

std::u16string v_utf16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (char32_t c : razobrat(s)) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string iz_utf16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            dobavit(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            dobavit(out, 0xFFFD);
        } else {
            dobavit(out, c);
        }
    }
    return out;
}

std::filesystem::path v_put(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string iz_puti(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::vector<char32_t> razobrat(const std::string& s) {
    std::vector<char32_t> v;
    v.reserve(s.size());
    char32_t k = 0;
    for (size_t i = 0; i < s.size();) {
        i += dekodirovat(s, i, k);
        v.push_back(k);
    }
    return v;
}

std::string sobrat(const std::vector<char32_t>& kody) {
    std::string out;
    out.reserve(kody.size());
    for (char32_t c : kody) zakodirovat(c, out);
    return out;
}

bool probel(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string obrezat(const std::string& s) {
    const std::vector<char32_t> k = razobrat(s);
    size_t a = 0, b = k.size();
    while (a < b && probel(k[a])) ++a;
    while (b > a && probel(k[b - 1])) --b;
    return sobrat(std::vector<char32_t>(k.begin() + static_cast<std::ptrdiff_t>(a),
                                        k.begin() + static_cast<std::ptrdiff_t>(b)));
}

std::vector<std::string> slova(const std::string& s) {
    std::vector<std::string> v;
    std::vector<char32_t> tek;
    for (char32_t c : razobrat(s)) {
        if (probel(c)) {
            if (!tek.empty()) v.push_back(sobrat(tek));
            tek.clear();
        } else {
            tek.push_back(c);
        }
    }
    if (!tek.empty()) v.push_back(sobrat(tek));
    return v;
}

namespace {
bool mezhdu(char32_t c, char32_t ot, char32_t do_) {
    return c >= ot && c <= do_;
}

// Han ideographs (with their radicals and the iteration marks) and the two kana.
bool ieroglif_ili_kana(char32_t c) {
    return mezhdu(c, 0x2E80, 0x2FDF) || mezhdu(c, 0x3005, 0x3007) || mezhdu(c, 0x3021, 0x3029) ||
           mezhdu(c, 0x3038, 0x303B) || mezhdu(c, 0x3040, 0x309F) ||
           (mezhdu(c, 0x30A0, 0x30FF) && c != 0x30FB) || mezhdu(c, 0x31F0, 0x31FF) ||
           mezhdu(c, 0x3400, 0x4DBF) || mezhdu(c, 0x4E00, 0x9FFF) || mezhdu(c, 0xF900, 0xFAFF) ||
           mezhdu(c, 0xFF66, 0xFF9F) || mezhdu(c, 0x20000, 0x3FFFF);
}

// Punctuation and symbols that do not make a word: ASCII ones, general punctuation, the CJK and
// full-width marks.
bool znak_prepinaniya(char32_t c) {
    const bool ascii_bukva = mezhdu(c, '0', '9') || mezhdu(c, 'A', 'Z') || mezhdu(c, 'a', 'z');
    return (c < 0x80 && !ascii_bukva) || mezhdu(c, 0x2000, 0x206F) || mezhdu(c, 0x3000, 0x303F) ||
           c == 0x30FB || mezhdu(c, 0xFF01, 0xFF0F) || mezhdu(c, 0xFF1A, 0xFF20) ||
           mezhdu(c, 0xFF3B, 0xFF40) || mezhdu(c, 0xFF5B, 0xFF65);
}
}  // namespace

bool bez_probelov(char32_t c) {
    // Han and kana; Thai and Lao; Myanmar; Khmer; Tai Le, New Tai Lue, Tai Tham, Tai Viet; Bopomofo.
    return ieroglif_ili_kana(c) || mezhdu(c, 0x0E00, 0x0EFF) || mezhdu(c, 0x1000, 0x109F) ||
           mezhdu(c, 0xA9E0, 0xA9FF) || mezhdu(c, 0xAA60, 0xAA7F) || mezhdu(c, 0x1780, 0x17FF) ||
           mezhdu(c, 0x19E0, 0x19FF) || mezhdu(c, 0x1950, 0x19DF) || mezhdu(c, 0x1A20, 0x1AAF) ||
           mezhdu(c, 0xAA80, 0xAADF) || mezhdu(c, 0x3100, 0x312F) || mezhdu(c, 0x31A0, 0x31BF);
}

size_t slov_po_znakam(const std::vector<char32_t>& kusok) {
    size_t n = 0;
    bool v_slove = false;  // a stretch of other characters that is more than punctuation is open
    for (char32_t c : kusok) {
        if (ieroglif_ili_kana(c)) {
            ++n;
            v_slove = false;
        } else if (!v_slove && !znak_prepinaniya(c)) {
            ++n;
            v_slove = true;
        }
    }
    return n;
}

size_t chislo_slov(const std::string& s) {
    size_t n = 0;
    // One run at a time, by bytes: only a run with characters of an unspaced script is decoded whole
    // and handed to the platform.
    size_t nachalo = 0;
    bool v_kuske = false, bez_prob = false;
    auto zakonchit = [&](size_t konec) {
        if (!v_kuske) return;
        v_kuske = false;
        if (!bez_prob) {
            ++n;
            return;
        }
        const std::string kusok = s.substr(nachalo, konec - nachalo);
        const std::optional<size_t> po_granitsam = os::slov_po_granitsam(kusok);
        n += po_granitsam ? *po_granitsam : slov_po_znakam(razobrat(kusok));
    };
    char32_t k = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t d = dekodirovat(s, i, k);
        if (probel(k)) {
            zakonchit(i);
        } else {
            if (!v_kuske) {
                v_kuske = true;
                bez_prob = false;
                nachalo = i;
            }
            bez_prob = bez_prob || bez_probelov(k);
        }
        i += d;
    }
    zakonchit(s.size());
    return n;
}

std::optional<std::string> bez_registra_prosto(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t k = 0;
        const size_t d = dekodirovat(s, i, k);
        if (k < 0x80) {
            out += static_cast<char>(k >= U'A' && k <= U'Z' ? k - U'A' + U'a' : k);
        } else if (k >= 0x400 && k <= 0x45F) {
            // Cyrillic: Ѐ..Џ fold 80 places on, А..Я 32; the small letters stay.
            zakodirovat(k < 0x410 ? k + 0x50 : k < 0x430 ? k + 0x20 : k, out);
        } else {
            return std::nullopt;  // also a byte that is not UTF-8
        }
        i += d;
    }
    return out;
}

std::string bez_registra(const std::string& s) {
    // The journal's language and most of what a person dictates fold without the platform's tables,
    // which then need not be opened for them.
    if (std::optional<std::string> prosto = bez_registra_prosto(s)) return *prosto;
    return os::slozhit_registr(s);
}

std::string s_bolshoy(const std::string& s) {
    if (s.empty()) return s;
    char32_t k = 0;
    const size_t d = dekodirovat(s, 0, k);
    std::string out;
    zakodirovat(os::zaglavnaya(k), out);
    return out + s.substr(d);
}

}  // namespace talvo::utf8
