// The 19 language files against the key inventory (tests/yazyki/yazyki_klyuchi.json): every key that the
// code asks for is in the inventory, and every file holds every inventory key with the right
// placeholders, plural categories, key names, writing system and written form.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtury.h"
#include "ui/trey.h"
#include "yadro/json_formy.h"
#include "yazyki/yazyki.h"

namespace talvo::yazyki {
namespace {

namespace fs = std::filesystem;

const fs::path ISHODNIK = TALVO_ISHODNIK;

std::string prochitat_fail(const fs::path& put) {
    std::ifstream f(put, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const Json& inventar() {
    static const Json j = Json::parse(prochitat_fail(ISHODNIK / "tests" / "yazyki" / "yazyki_klyuchi.json"));
    return j;
}

std::vector<std::string> vse_kody() {
    std::vector<std::string> out;
    for (const auto& [kod, imya] : YAZYKI) out.push_back(kod);
    return out;
}

// {name} placeholders of a template; doubled braces are literal braces.
std::multiset<std::string> mesta(const std::string& s) {
    std::multiset<std::string> out;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((s[i] == '{' || s[i] == '}') && i + 1 < s.size() && s[i + 1] == s[i]) {
            ++i;
            continue;
        }
        if (s[i] != '{') continue;
        const size_t konec = s.find('}', i + 1);
        if (konec == std::string::npos) break;
        out.insert(s.substr(i + 1, konec - i - 1));
        i = konec;
    }
    return out;
}

std::set<std::string> mesta_inventarya(const Json& zapis) {
    std::set<std::string> out;
    for (const auto& m : zapis.at("mesta")) out.insert(m.get<std::string>());
    return out;
}

// The categories that a language's plural rule yields, and which of them hold one number only.
struct Kategorii {
    std::set<std::string> vse;
    std::set<std::string> odno_chislo;
};

Kategorii kategorii(const std::string& kod) {
    std::map<std::string, int> skolko;
    for (int n = 0; n <= 2000; ++n) ++skolko[forma(n, kod)];
    Kategorii k;
    for (const auto& [kat, chislo] : skolko) {
        k.vse.insert(kat);
        if (chislo == 1) k.odno_chislo.insert(kat);
    }
    return k;
}

bool tolko_probely(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// ---- keys that the code asks for -----------------------------------------------------------------

// The forms in which code names a language key: t("key"...), mn(n, "key"...), obrazec("key"),
// Stroka("key") or Stroka NAME{"key"}, a table entry {"NAME", "key_x"} or {5, "key_x"} (such keys hold
// an underscore), and in the page's script
// t('key'), T("key"), mn(n, 'key') or an attribute data-t="key" / data-k="key". A literal that ends
// in "_" is the head of a key built at run time ("st_" + code) and is not a key by itself.
std::set<std::string> klyuchi_v_tekste(const std::string& tekst) {
    static const std::vector<std::regex> FORMY = {
        std::regex(R"~((?:^|[^A-Za-z0-9_])[tT]\s*\(\s*["']([a-z][a-z0-9_]*)["'])~"),
        std::regex(R"~((?:^|[^A-Za-z0-9_])mn\s*\([^;"']*?,\s*["']([a-z][a-z0-9_]*)["'])~"),
        std::regex(R"~((?:^|[^A-Za-z0-9_])obrazec\s*\(\s*["']([a-z][a-z0-9_]*)["'])~"),
        std::regex(
            R"~((?:^|[^A-Za-z0-9_])Stroka(?:\s+[A-Za-z_][A-Za-z0-9_]*)?\s*[({]\s*"([a-z][a-z0-9_]*)")~"),
        std::regex(
            R"~(\{\s*(?:"[A-Z][A-Z0-9_]*"|\d+)\s*,\s*(?:Stroka\s*[({]\s*)?"([a-z][a-z0-9]*_[a-z0-9_]*)")~"),
        std::regex(R"~(data-(?:t|k)\s*=\s*\\?["']([a-z][a-z0-9_]*)\\?["'])~"),
    };
    std::set<std::string> out;
    for (const auto& re : FORMY) {
        for (auto it = std::sregex_iterator(tekst.begin(), tekst.end(), re); it != std::sregex_iterator();
             ++it) {
            const std::string k = (*it)[1].str();
            if (!k.empty() && k.back() != '_') out.insert(k);
        }
    }
    return out;
}

TEST(YazykiKlyuchi, SkanerVidit) {
    struct Sluchay {
        std::string tekst;
        std::set<std::string> zhdem;
    };
    const std::vector<Sluchay> sluchai = {
        {R"~(yazyki::t("net_svyazi");)~", {"net_svyazi"}},
        {R"~(t("vh_limit_ustroystv", {{"limit", l}, {"url", u}}))~", {"vh_limit_ustroystv"}},
        {R"~(yazyki::mn(n, "pp_slov"))~", {"pp_slov"}},
        {R"~(mn(chislo(x), 'zapisey'))~", {"zapisey"}},
        {R"~(obrazec("podskazka_nazhmite"))~", {"podskazka_nazhmite"}},
        {R"~(static constexpr Stroka TOLKO_BUFER{"sl_tolko_bufer"};)~", {"sl_tolko_bufer"}},
        {R"~(Stroka("vb_nuzhen"))~", {"vb_nuzhen"}},
        {R"~({"NEVERNYI", "vh_nevernyi"}, {"OTOZVAN", Stroka("vh_otozvan")})~",
         {"vh_nevernyi", "vh_otozvan"}},
        {R"~(<span data-t="nav_glavnaya"></span> T('tarify'))~", {"nav_glavnaya", "tarify"}},
        {R"~(t("st_" + kod); t("mic_net" + "_kratko"))~", {"mic_net"}},
        {R"~({5, "pulse_net_mikrofona"}, {"GET", "api"}, {1, "x"})~", {"pulse_net_mikrofona"}},
        {R"~(log("t(\"x\")"); set("net_zapisi"); kont("vh_nevernyi"))~", {}},
    };
    for (const auto& s : sluchai) EXPECT_EQ(klyuchi_v_tekste(s.tekst), s.zhdem) << s.tekst;
}

TEST(YazykiKlyuchi, KodSprashivaetTolkoKlyuchiInventarya) {
    std::map<std::string, std::set<std::string>> net;  // key → files
    size_t faylov = 0;
    for (const auto& e : fs::recursive_directory_iterator(ISHODNIK / "src")) {
        if (!e.is_regular_file()) continue;
        const std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".html" && ext != ".js" && ext != ".inc") continue;
        if (e.path().parent_path().filename() == "yazyki" && e.path().stem() == "yazyki") continue;
        ++faylov;
        for (const auto& k : klyuchi_v_tekste(prochitat_fail(e.path()))) {
            if (!inventar().contains(k)) net[k].insert(fs::relative(e.path(), ISHODNIK).string());
        }
    }
    EXPECT_GT(faylov, 0U);
    for (const auto& [k, fayly] : net) {
        std::string gde;
        for (const auto& f : fayly) gde += " " + f;
        ADD_FAILURE() << "the code asks for \"" << k << "\", which the key inventory lacks:" << gde;
    }
}

TEST(YazykiKlyuchi, NeobyazatelnyeTekstyPustyVZapase) {
    // An empty text counts as absent and the lookup goes on to English, then Russian: a text that some
    // languages leave empty must be empty there too, or those languages would show the English one.
    size_t neobyazatelnyh = 0;
    for (const auto& [k, zapis] : inventar().items()) {
        if (k == "keys" || !zapis.value("mozhet_byt_pustym", false)) continue;
        ++neobyazatelnyh;
        for (const char* kod : {"en", "ru"}) {
            const Json stroki =
                Json::parse(prochitat_fail(ISHODNIK / "src" / "yazyki" / (std::string(kod) + ".json")));
            EXPECT_EQ(stroki.value(k, "?"), "") << kod << ": " << k;
        }
    }
    EXPECT_GE(neobyazatelnyh, 2U);
}

TEST(YazykiKlyuchi, InventarVernoZapisan) {
    const Json& inv = inventar();
    ASSERT_TRUE(inv.is_object());
    ASSERT_TRUE(inv.contains("keys"));
    EXPECT_EQ(inv.items().begin().key(), "uzhe_zapushchen");
    EXPECT_EQ(std::prev(inv.end()).key(), "keys");
    const std::regex imya_klyucha("[a-z][a-z0-9_]*");
    for (const auto& [k, v] : inv.items()) {
        EXPECT_TRUE(std::regex_match(k, imya_klyucha)) << k;
        const std::string vid = v.at("vid").get<std::string>();
        if (k == "keys") {
            EXPECT_EQ(vid, "klavishi");
            continue;
        }
        EXPECT_TRUE(vid == "tekst" || vid == "mn") << k;
        EXPECT_TRUE(v.at("mesta").is_array()) << k;
        EXPECT_FALSE(v.at("smysl").get<std::string>().empty()) << k;
    }
    // Every dictation key of the layer and every refused key that the page may show.
    std::set<std::string> imena;
    for (const auto& i : inv["keys"]["imena"]) imena.insert(i.get<std::string>());
    for (const char* nuzhno :
         {"f1",           "f9",       "f10",         "f24",        "right alt", "right ctrl",
          "right shift",  "pause",    "scroll lock", "insert",     "caps lock", "menu",
          "print screen", "esc",      "tab",         "enter",      "space",     "backspace",
          "delete",       "left alt", "left ctrl",   "left shift", "windows"}) {
        EXPECT_TRUE(imena.count(nuzhno)) << nuzhno;
    }
}

// ---- one language file -------------------------------------------------------------------------

class YazykFayl : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        put_ = ISHODNIK / "src" / "yazyki" / (GetParam() + ".json");
        ASSERT_TRUE(fs::exists(put_)) << put_;
        tekst_ = prochitat_fail(put_);
        stroki_ = Json::parse(tekst_, nullptr, false);
        ASSERT_FALSE(stroki_.is_discarded()) << "not valid UTF-8 JSON: " << put_;
        ASSERT_TRUE(stroki_.is_object());
    }
    // Every text of the file that a person reads as words: plain texts and plural forms.
    void kazhdyy_tekst(
        const std::function<void(const std::string& klyuch, const std::string& tekst)>& f) const {
        for (const auto& [k, v] : stroki_.items()) {
            if (k == "keys") continue;
            if (v.is_string()) f(k, v.get<std::string>());
            if (v.is_object())
                for (const auto& [kat, s] : v.items())
                    if (s.is_string()) f(k + "." + kat, s.get<std::string>());
        }
    }
    fs::path put_;
    std::string tekst_;
    Json stroki_;
};

TEST_P(YazykFayl, VseKlyuchiSNuzhnymiMestami) {
    for (const auto& [k, zapis] : inventar().items()) {
        if (k == "keys") continue;
        SCOPED_TRACE(k);
        ASSERT_TRUE(stroki_.contains(k)) << "missing key";
        const Json& v = stroki_[k];
        const std::set<std::string> nuzhno = mesta_inventarya(zapis);
        if (zapis["vid"] == "tekst") {
            ASSERT_TRUE(v.is_string()) << "must be a plain text";
            const std::string s = v.get<std::string>();
            // A text that only some languages need (a verb after the key chip) is empty in the others.
            if (!zapis.value("mozhet_byt_pustym", false)) {
                EXPECT_FALSE(tolko_probely(s)) << "empty text";
            }
            // Each placeholder once: the page fills only the first of a kind.
            EXPECT_EQ(mesta(s), std::multiset<std::string>(nuzhno.begin(), nuzhno.end())) << s;
            continue;
        }
        ASSERT_TRUE(v.is_object()) << "must be a plural object";
        const Kategorii kat = kategorii(GetParam());
        std::set<std::string> est;
        for (const auto& [kategoriya, forma_teksta] : v.items()) {
            est.insert(kategoriya);
            ASSERT_TRUE(forma_teksta.is_string()) << kategoriya;
            const std::string s = forma_teksta.get<std::string>();
            EXPECT_FALSE(tolko_probely(s)) << kategoriya << ": empty form";
            // {n} may be left out only where the category stands for one number ("one" = 1 in
            // English, "two" in Arabic); the page's forms never carry it.
            std::multiset<std::string> zhdem(nuzhno.begin(), nuzhno.end());
            std::multiset<std::string> imeet = mesta(s);
            if (nuzhno.count("n") && kat.odno_chislo.count(kategoriya)) {
                zhdem.erase("n");
                imeet.erase("n");
            }
            EXPECT_EQ(imeet, zhdem) << kategoriya << ": " << s;
        }
        EXPECT_EQ(est, kat.vse) << "plural categories of " << GetParam();
    }
}

TEST_P(YazykFayl, ModulChitaetFayl) {
    // Through the language module, with this language current: the texts, the plural forms for
    // numbers of every category and the key names come from this file, and the page gets them all.
    const fs::path prezhnyaya = papka();
    zadat_papku(ISHODNIK / "src" / "yazyki");
    ustanovit(GetParam(), test::sreda_iz({}), false);
    EXPECT_EQ(t("net_svyazi"), stroki_["net_svyazi"].get<std::string>());
    EXPECT_EQ(t("vh_limit_ustroystv", {{"limit", "3"}, {"url", "https://x/cabinet/devices"}}).find("{"),
              std::string::npos);
    for (double n : {0.0, 1.0, 2.0, 3.0, 5.0, 11.0, 21.0, 22.0, 100.0, 101.0, 111.0}) {
        const std::string s = mn(n, "pp_slov");
        EXPECT_EQ(s, [&] {
            std::string f = stroki_["pp_slov"][forma(n, GetParam())].get<std::string>();
            const auto i = f.find("{n}");
            if (i != std::string::npos) f.replace(i, 3, std::to_string(static_cast<int>(n)));
            return f;
        }()) << n;
        EXPECT_FALSE(mn(n, "zapisey").empty()) << n;
    }
    EXPECT_EQ(imya_klavishi("right alt"), stroki_["keys"]["right alt"].get<std::string>());
    const Json vse = vse_stroki();
    for (const auto& [k, v] : stroki_.items()) {
        // An empty text counts as absent, and English and Russian leave those texts empty too.
        EXPECT_EQ(vse.value(k, Json()), v == "" ? Json() : v) << k;
    }
    ustanovit("ru", test::sreda_iz({}), false);
    zadat_papku(prezhnyaya);
}

TEST_P(YazykFayl, TolkoKlyuchiInventarya) {
    for (const auto& [k, v] : stroki_.items()) EXPECT_TRUE(inventar().contains(k)) << "unknown key " << k;
}

TEST_P(YazykFayl, ImenaKlavish) {
    ASSERT_TRUE(stroki_.contains("keys"));
    const Json& keys = stroki_["keys"];
    ASSERT_TRUE(keys.is_object());
    for (const auto& i : inventar()["keys"]["imena"]) {
        const std::string imya = i.get<std::string>();
        ASSERT_TRUE(keys.contains(imya)) << imya;
        ASSERT_TRUE(keys[imya].is_string()) << imya;
        EXPECT_FALSE(tolko_probely(keys[imya].get<std::string>())) << imya;
    }
    for (const auto& [imya, v] : keys.items())
        EXPECT_TRUE(std::find(inventar()["keys"]["imena"].begin(), inventar()["keys"]["imena"].end(), imya) !=
                    inventar()["keys"]["imena"].end())
            << "unknown key name " << imya;
    // The function keys keep their printed names.
    EXPECT_EQ(keys["f9"], "F9");
}

TEST_P(YazykFayl, OshibkiMikrofonaNachinayutsyaSPrefiksa) {
    // App mode prefixes a microphone failure unless its words already begin with the prefix.
    const std::string pref = stroki_.value("pref_mikrofon", "");
    ASSERT_FALSE(pref.empty());
    for (const char* k : {"mic_net", "mic_zanyat", "mic_ne_otkrylsya", "mic_net_kratko", "mic_zanyat_kratko",
                          "mic_ne_otkrylsya_kratko"}) {
        EXPECT_EQ(stroki_.value(k, "").rfind(pref, 0), 0U) << k << " must begin with \"" << pref << "\"";
    }
}

// Columns a text takes in a plain toolkit: marks that sit on a letter (Thai vowels and tones,
// Devanagari signs, Arabic vowel marks) take none.
size_t kolonki(const std::string& s);

TEST_P(YazykFayl, KnopkiDialogaVlezayut) {
    // The login dialog's two buttons are ten characters wide.
    for (const char* k : {"dlg_voyti", "dlg_otmena"}) {
        EXPECT_LE(kolonki(stroki_.value(k, "")), 10U) << k << ": " << stroki_.value(k, "");
    }
}

TEST_P(YazykFayl, PodpisiTreyaSImenemProgrammy) {
    // The tooltip names the program; the tray's state line drops the name with the language's colon.
    for (const char* k : {"tr_otpravka", "tr_oshibka"}) {
        const std::string s = stroki_.value(k, "");
        EXPECT_EQ(s.rfind("Talvo", 0), 0U) << k << ": " << s;
        const std::string stroka =
            stroka_sostoyaniya(k == std::string("tr_oshibka") ? "oshibka" : "otpravka", s, "");
        EXPECT_EQ(stroka.find("Talvo"), std::string::npos) << k << ": " << stroka;
        EXPECT_FALSE(stroka.empty()) << k;
        EXPECT_NE(stroka.front(), ' ') << k << ": " << stroka;
    }
    for (const char* k : {"tr_gotov", "tr_zapis"}) EXPECT_EQ(stroki_.value(k, "").rfind("Talvo", 0), 0U) << k;
}

TEST_P(YazykFayl, PodskazkaRazbiraetsyaObratno) {
    // The tray takes the key's name back out of the layer's hint.
    for (const char* k : {"podskazka_nazhmite", "podskazka_derzhite"}) {
        const std::string shablon = stroki_.value(k, "");
        Obrazec o(shablon);
        const std::string imya = stroki_["keys"].value("right alt", "RIGHT ALT");
        std::string tekst = shablon;
        tekst.replace(tekst.find("{klavisha}"), std::string("{klavisha}").size(), imya);
        const auto r = o.razobrat(tekst);
        ASSERT_TRUE(r.has_value()) << k;
        EXPECT_EQ(r->at("klavisha"), imya) << k;
    }
}

TEST_P(YazykFayl, ZapisanVObshcheyForme) {
    // One-space indent, non-ASCII as is, final line feed; inventory order with `keys` last and its
    // names in the inventory's order.
    Json poryadok = Json::object();
    for (const auto& [k, v] : inventar().items()) {
        if (k == "keys" || !stroki_.contains(k)) continue;
        poryadok[k] = stroki_[k];
    }
    Json klavishi = Json::object();
    for (const auto& i : inventar()["keys"]["imena"]) {
        const std::string imya = i.get<std::string>();
        if (stroki_.contains("keys") && stroki_["keys"].contains(imya))
            klavishi[imya] = stroki_["keys"][imya];
    }
    poryadok["keys"] = klavishi;
    EXPECT_EQ(tekst_, json_s_otstupom(poryadok) + "\n") << "rewrite with scripts/yazyki_poryadok.py";
}

// ---- writing systems ----------------------------------------------------------------------------

std::vector<char32_t> simvoly(const std::string& s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        int dlina = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        char32_t kod = dlina == 1 ? c : dlina == 2 ? (c & 0x1F) : dlina == 3 ? (c & 0x0F) : (c & 0x07);
        for (int j = 1; j < dlina && i + j < s.size(); ++j)
            kod = (kod << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
        out.push_back(kod);
        i += static_cast<size_t>(dlina);
    }
    return out;
}

bool v(char32_t c, char32_t ot, char32_t do_) {
    return c >= ot && c <= do_;
}

size_t kolonki(const std::string& s) {
    size_t n = 0;
    for (char32_t c : simvoly(s)) {
        const bool znak = v(c, 0x0300, 0x036F) || c == 0x0E31 || v(c, 0x0E34, 0x0E3A) ||
                          v(c, 0x0E47, 0x0E4E) || v(c, 0x0900, 0x0903) || v(c, 0x093A, 0x094F) ||
                          v(c, 0x0951, 0x0957) || v(c, 0x0962, 0x0963) || v(c, 0x064B, 0x065F) || c == 0x0670;
        if (!znak) ++n;
    }
    return n;
}
bool kirillica(char32_t c) {
    return v(c, 0x0400, 0x04FF);
}
bool arabskiy(char32_t c) {
    return v(c, 0x0600, 0x06FF) || v(c, 0x0750, 0x077F) || v(c, 0xFB50, 0xFDFF) || v(c, 0xFE70, 0xFEFF);
}
bool devanagari(char32_t c) {
    return v(c, 0x0900, 0x097F);
}
bool tayskiy(char32_t c) {
    return v(c, 0x0E00, 0x0E7F);
}
bool hangyl(char32_t c) {
    return v(c, 0xAC00, 0xD7AF) || v(c, 0x1100, 0x11FF) || v(c, 0x3130, 0x318F);
}
bool kana(char32_t c) {
    return v(c, 0x3040, 0x30FF);
}
bool ieroglif(char32_t c) {
    return v(c, 0x4E00, 0x9FFF) || v(c, 0x3400, 0x4DBF);
}
bool bukva(char32_t c) {
    return v(c, 'a', 'z') || v(c, 'A', 'Z') || v(c, 0xC0, 0x24F) || kirillica(c) || arabskiy(c) ||
           devanagari(c) || tayskiy(c) || hangyl(c) || kana(c) || ieroglif(c);
}

// The words of a text without its placeholders and the product name.
std::string slova_teksta(std::string s) {
    s = std::regex_replace(s, std::regex(R"~(\{[a-z_]+\})~"), " ");
    return std::regex_replace(s, std::regex("Talvo"), " ");
}

TEST_P(YazykFayl, PismennostYazyka) {
    const std::string kod = GetParam();
    const std::map<std::string, std::function<bool(char32_t)>> PISMENNOST = {
        {"ar", arabskiy},  {"hi", devanagari}, {"ne", devanagari},
        {"th", tayskiy},   {"ko", hangyl},     {"ja", [](char32_t c) { return kana(c) || ieroglif(c); }},
        {"zh", ieroglif},  {"kk", kirillica},  {"ky", kirillica},
        {"ru", kirillica},
    };
    auto it = PISMENNOST.find(kod);
    if (it == PISMENNOST.end()) {
        // A Latin-script language holds no letter of another script (a text left untranslated).
        const auto chuzhaya = [](char32_t c) {
            return kirillica(c) || arabskiy(c) || devanagari(c) || tayskiy(c) || hangyl(c) || kana(c) ||
                   ieroglif(c);
        };
        kazhdyy_tekst([&](const std::string& k, const std::string& tekst) {
            const auto cs = simvoly(tekst);
            EXPECT_TRUE(std::none_of(cs.begin(), cs.end(), chuzhaya)) << k << ": " << tekst;
        });
        return;
    }
    size_t tekstov = 0, s_kanoy = 0;
    std::set<char32_t> vse;
    kazhdyy_tekst([&](const std::string& k, const std::string& tekst) {
        const auto cs = simvoly(slova_teksta(tekst));
        vse.insert(cs.begin(), cs.end());
        if (std::none_of(cs.begin(), cs.end(), bukva)) return;  // punctuation only (a sentence's end)
        ++tekstov;
        if (std::any_of(cs.begin(), cs.end(), kana)) ++s_kanoy;
        EXPECT_TRUE(std::any_of(cs.begin(), cs.end(), it->second)) << k << ": " << tekst;
    });
    EXPECT_GT(tekstov, 200U);
    if (kod == "ja") {
        EXPECT_GT(s_kanoy * 2, tekstov) << "Japanese is written with kana";
    }
    if (kod == "zh") {
        EXPECT_TRUE(std::none_of(vse.begin(), vse.end(), kana)) << "Chinese has no kana";
    }
    // Kazakh and Kyrgyz have letters of their own beside the Russian alphabet.
    if (kod == "kk") {
        EXPECT_TRUE(vse.count(U'ң') && vse.count(U'қ') && vse.count(U'ә'));
    }
    if (kod == "ky") {
        EXPECT_TRUE(vse.count(U'ң') && vse.count(U'ө') && vse.count(U'ү'));
    }
}

TEST(YazykiKlyuchi, ArabskiyTekstNachinaetsyaSArabskogo) {
    // Written for right-to-left display: the first letter of every Arabic text (after the tray's
    // "Talvo: " head, which the state line strips) is Arabic, so that a surface that takes the
    // direction from the text lays it out right to left.
    const Json ar = Json::parse(prochitat_fail(ISHODNIK / "src" / "yazyki" / "ar.json"));
    auto proverit = [](const std::string& k, std::string s) {
        if (s.rfind("Talvo: ", 0) == 0) s = s.substr(7);
        s = std::regex_replace(s, std::regex(R"~(\{[a-z_]+\})~"), " ");
        const auto cs = simvoly(s);
        const auto it = std::find_if(cs.begin(), cs.end(), bukva);
        if (it != cs.end()) {
            EXPECT_TRUE(arabskiy(*it)) << k << ": " << s;
        }
    };
    for (const auto& [k, v] : ar.items()) {
        if (k == "keys") continue;
        if (v.is_string()) proverit(k, v.get<std::string>());
        if (v.is_object())
            for (const auto& [kat, f] : v.items()) proverit(k + "." + kat, f.get<std::string>());
    }
}

// The folder holds exactly the 19 languages' files.
TEST(YazykiKlyuchi, FaylyRovnoYazykovIzSpiska) {
    std::set<std::string> fayly;
    for (const auto& e : fs::directory_iterator(ISHODNIK / "src" / "yazyki"))
        if (e.path().extension() == ".json") fayly.insert(e.path().stem().string());
    const auto kody = vse_kody();
    EXPECT_EQ(fayly, std::set<std::string>(kody.begin(), kody.end()));
    EXPECT_EQ(kody.size(), 19U);
}

INSTANTIATE_TEST_SUITE_P(Yazyki, YazykFayl, ::testing::ValuesIn(vse_kody()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace talvo::yazyki
