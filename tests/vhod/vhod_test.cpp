// The device login: token order, refresh, the password door and its rounds, the token store.
#include "vhod/vhod.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "fixtury.h"
#include "os/signaly.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The accounts service as a queue of answers per path; every call is remembered.
struct Kabinet {
    std::map<std::string, std::deque<std::function<Otvet(const Json&)>>> otvety;
    std::vector<std::pair<std::string, Json>> vyzovy;
    PostJson funkciya() {
        return [this](const std::string& adres, const Json& telo, double, const Zagolovki&) {
            const std::string put = adres.substr(adres.find("/api/"));
            vyzovy.emplace_back(put, telo);
            auto& q = otvety[put];
            if (q.empty()) throw std::logic_error("лишний вызов " + put);
            auto f = q.front();
            q.pop_front();
            return f(telo);
        };
    }
    void dobavit(const std::string& put, long status, Json telo) {
        otvety[put].push_back([status, telo](const Json&) { return otvet_iz(status, telo.dump()); });
    }
    void bez_svyazi(const std::string& put) {
        otvety[put].push_back(
            [](const Json&) -> Otvet { throw SvyaziNet("http://k" + std::string("/x: refused")); });
    }
    size_t skolko(const std::string& put) const {
        size_t n = 0;
        for (const auto& v : vyzovy) n += v.first == put;
        return n;
    }
};

const Json PARA_TOKENOV = {{"access_token", "acc-1"},
                           {"refresh_token", "ref-1"},
                           {"expires_in", 3600},
                           {"tier", "free"},
                           {"email", "a@b.c"}};

// An in-memory secret store.
struct PamyatHranilishche : Hranilishche {
    std::map<std::string, std::string> m;
    bool rabotaet = true;
    bool otvechaet = true;  // false: the store cannot be asked (no session bus)
    bool polozhit(const std::string& k, const std::string& v) override {
        if (!rabotaet) return false;
        m[k] = v;
        return true;
    }
    std::optional<std::string> vzyat(const std::string& k) override {
        if (!otvechaet) throw HranilishcheNeOtvechaet("Cannot autolaunch D-Bus without X11 $DISPLAY");
        auto it = m.find(k);
        if (!rabotaet || it == m.end()) return std::nullopt;
        return it->second;
    }
    void ubrat(const std::string& k) override { m.erase(k); }
};

struct Stol {
    test::VremennayaPapka papka;
    test::TestovyeChasy chasy;
    Kabinet kab;
    std::shared_ptr<PamyatHranilishche> hran = std::make_shared<PamyatHranilishche>();
    std::vector<std::optional<std::string>> prichiny;
    std::deque<Para> pary;
    SprositParol sprosit() {
        return [this](const std::optional<std::string>& p) {
            prichiny.push_back(p);
            if (pary.empty()) return Para{};
            Para x = pary.front();
            pary.pop_front();
            return x;
        };
    }
    std::unique_ptr<Vhod> sdelat() {
        return std::make_unique<Vhod>(papka.put(), sprosit(), "linux", IMYA_USTROYSTVA, "http://k/",
                                      kab.funkciya(), chasy, std::make_shared<ZashchitaHranilishchem>(hran));
    }
    Json fayl() { return json_razobrat(test::prochitat(papka / "vhod.json")); }
};

TEST(Vhod, UstroystvoOdinRaz) {
    Stol s;
    std::string id;
    {
        auto v = s.sdelat();
        id = v->device_id();
        EXPECT_EQ(id.rfind("talvo-desktop-", 0), 0u);
        EXPECT_EQ(id.size(), 14u + 36u);
        EXPECT_EQ(s.fayl(), (Json{{"device_id", id}}));
#if !defined(_WIN32)  // Windows gives access through the folder's rights, not a file's mode
        struct stat st {};
        ::stat((s.papka / "vhod.json").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    }
    EXPECT_EQ(s.sdelat()->device_id(), id);
}

TEST(Vhod, DverISvezhiyToken) {
    Stol s;
    auto v = s.sdelat();
    s.pary = {{"a@b.c", "pw"}};
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    EXPECT_EQ(v->token(), "acc-1");
    const Json f = s.fayl();
    EXPECT_EQ(f["door_calls"], 1);
    EXPECT_EQ(f["tier"], "free");
    EXPECT_EQ(f["email"], "a@b.c");
    EXPECT_DOUBLE_EQ(f["access_exp"].get<double>(), s.chasy.seychas() + 3600);
    // The refresh token is in the secret store; the file holds only a marked reference.
    ASSERT_TRUE(f["refresh_token"].is_string());
    EXPECT_EQ(f["refresh_token"].get<std::string>().rfind(METKA_HRANILISHCHA, 0), 0u);
    EXPECT_EQ(test::prochitat(s.papka / "vhod.json").find("ref-1"), std::string::npos);
    EXPECT_EQ(s.kab.vyzovy[0].second["platform"], "linux");
    EXPECT_EQ(s.kab.vyzovy[0].second["name"], "Talvo для компьютера");

    // 121 s before expiry: used as it is; 119 s: refreshed first, with the token from the store.
    s.chasy.sdvinut(3600 - 121);
    EXPECT_EQ(v->token(), "acc-1");
    s.chasy.sdvinut(2);
    s.kab.dobavit("/api/token/refresh", 200, {{"access_token", "acc-2"}, {"tier", "premium"}});
    EXPECT_EQ(v->token(), "acc-2");
    EXPECT_EQ(s.kab.vyzovy.back().second["refresh_token"], "ref-1");
    EXPECT_EQ(v->refresh_calls(), 1);
    EXPECT_EQ(v->door_calls(), 1);
    EXPECT_EQ(v->s()["tier"], "premium");
    EXPECT_EQ(s.prichiny.size(), 1u);
}

TEST(Vhod, BezHranilishchaTokenVFayle) {
    Stol s;
    s.hran->rabotaet = false;
    auto v = s.sdelat();
    s.pary = {{"a@b.c", "pw"}};
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    v->token();
    EXPECT_EQ(s.fayl()["refresh_token"], "ref-1");
}

TEST(Vhod, OtozvannyyIDverSPrichinoy) {
    Stol s;
    auto v = s.sdelat();
    s.pary = {{"a@b.c", "pw"}, {"a@b.c", "pw"}};
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    v->token();
    s.chasy.sdvinut(4000);
    s.kab.dobavit("/api/token/refresh", 401, {{"error", "revoked"}});
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    EXPECT_EQ(v->token(), "acc-1");
    EXPECT_EQ(v->refresh_calls(), 1);
    EXPECT_EQ(v->door_calls(), 2);
    EXPECT_EQ(s.prichiny.back(), yazyki::t("vh_otozvan"));
    EXPECT_EQ(v->prichina(), std::nullopt);
    EXPECT_EQ(s.hran->m.size(), 1u);  // the old token's item went with the revoked login
}

TEST(Vhod, NechitaemyyTokenKakOtozvannyy) {
    Stol s;
    auto v = s.sdelat();
    s.pary = {{"a@b.c", "pw"}, {"a@b.c", "pw"}};
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    v->token();
    s.hran->m.clear();  // the store lost it (another machine, another session)
    s.chasy.sdvinut(4000);
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    EXPECT_EQ(v->token(), "acc-1");
    EXPECT_EQ(s.kab.skolko("/api/token/refresh"), 0u);
    EXPECT_EQ(s.prichiny.back(), yazyki::t("vh_otozvan"));
}

// A store that does not answer is no lost login: the tokens stay, the person is not asked, the door is
// not called, and the refresh goes through once the store answers again.
TEST(Vhod, HranilishcheNeOtvechaetVhodOstaetsya) {
    Stol s;
    auto v = s.sdelat();
    s.pary = {{"a@b.c", "pw"}};
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    v->token();
    test::ZapisannyyLog log;
    v->zhurnal(log.funkciya());
    const Json bylo = s.fayl();
    s.hran->otvechaet = false;
    s.chasy.sdvinut(4000);
    try {
        v->token();
        ADD_FAILURE();
    } catch (const SvyaziNet& e) {
        EXPECT_EQ(e.cheloveku(), yazyki::t("vh_hranilishche"));
    }
    EXPECT_EQ(s.fayl()["refresh_token"], bylo["refresh_token"]);
    EXPECT_EQ(s.fayl()["access_token"], bylo["access_token"]);
    EXPECT_EQ(s.hran->m.size(), 1u) << "the store's item is kept";
    EXPECT_EQ(v->prichina(), std::nullopt);
    EXPECT_EQ(s.prichiny.size(), 1u) << "nobody asked";
    EXPECT_EQ(s.kab.vyzovy.size(), 1u) << "neither refresh nor door";
    EXPECT_TRUE(
        log.est("вход: хранилище секретов недоступно (Cannot autolaunch D-Bus without X11 $DISPLAY) — "));

    s.hran->otvechaet = true;
    s.kab.dobavit("/api/token/refresh", 200, {{"access_token", "acc-2"}});
    EXPECT_EQ(v->token(), "acc-2");
    EXPECT_EQ(v->door_calls(), 1);
}

// An access token goes into a header and a query as it is: one with CR/LF, white space or bytes
// outside printable ASCII is a malformed answer, never stored or sent.
TEST(Vhod, NegodnyyTokenNeBeretsya) {
    const std::vector<std::string> plohie = {
        "acc\r\nX-Evil: 1", "acc 1", "acc\t1", "ацц", std::string("a\0b", 3), std::string(16385, 'a')};
    for (const std::string& plohoy : plohie) {
        Stol s;
        auto v = s.sdelat();
        s.pary = {{"a@b.c", "pw"}};
        Json para = PARA_TOKENOV;
        para["access_token"] = plohoy;
        s.kab.dobavit("/api/client/token", 200, para);
        EXPECT_THROW(v->token(), SvyaziNet);
        EXPECT_FALSE(s.fayl().contains("access_token"));
        s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
        EXPECT_EQ(v->token(), "acc-1") << "the typed pair was held";
        EXPECT_EQ(s.prichiny.size(), 1u);

        s.chasy.sdvinut(4000);
        s.kab.dobavit("/api/token/refresh", 200, {{"access_token", plohoy}});
        EXPECT_THROW(v->token(), SvyaziNet);
        EXPECT_EQ(s.fayl()["access_token"], "acc-1");
        EXPECT_TRUE(s.fayl().contains("refresh_token")) << "the login stays";
    }
    for (const char* horoshiy : {"eyJhbGciOiJIUzI1NiJ9.e30.x-_~", "!~"}) EXPECT_TRUE(token_goden(horoshiy));

    // A stored token that someone wrote with a line break is not sent: a refresh takes its place.
    Stol s;
    s.pary = {{"a@b.c", "pw"}};
    {
        auto v = s.sdelat();
        s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
        v->token();
    }
    Json f = s.fayl();
    f["access_token"] = "acc\r\nHost: x";
    test::zapisat(s.papka / "vhod.json", f.dump());
    auto v = s.sdelat();
    s.kab.dobavit("/api/token/refresh", 200, {{"access_token", "acc-3"}});
    EXPECT_EQ(v->token(), "acc-3");
}

TEST(Vhod, NevernyeParoli) {
    Stol s;
    auto v = s.sdelat();
    s.pary = {{"a", "1"}, {"a", "2"}, {"a", "3"}, {"a", "4"}};
    for (int i = 0; i < 3; ++i) s.kab.dobavit("/api/client/token", 401, {{"error", "bad_credentials"}});
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    EXPECT_EQ(v->token(), "acc-1");
    EXPECT_EQ(v->door_calls(), 4);
    const std::vector<std::optional<std::string>> ozhid = {
        std::nullopt, yazyki::t("vh_nevernyi"), yazyki::t("vh_nevernyi"), yazyki::t("vh_nevernyi")};
    EXPECT_EQ(s.prichiny, ozhid);
}

TEST(Vhod, TaZhePara) {
    Stol s;
    auto v = s.sdelat();
    s.pary = {{"a", "1"}, {"a", "1"}};
    s.kab.dobavit("/api/client/token", 401, {{"error", "bad_credentials"}});
    try {
        v->token();
        FAIL();
    } catch (const VhodOtkaz& e) {
        EXPECT_EQ(std::string(e.what()), "вход: HTTP 401 bad_credentials (те же почта и пароль)");
        EXPECT_EQ(e.cheloveku(), yazyki::t("vh_nevernyi"));
    }
    EXPECT_EQ(v->door_calls(), 1);

    // Not allowed to ask again at once: the refusal comes after the first 401.
    s.pary = {{"a", "2"}};
    s.kab.dobavit("/api/client/token", 401, {{"error", "bad_credentials"}});
    EXPECT_THROW(v->token(false), VhodOtkaz);
    EXPECT_EQ(v->prichina(), yazyki::t("vh_nevernyi"));

    s.pary = {{"", ""}};
    try {
        v->token();
        FAIL();
    } catch (const VhodOtkaz& e) {
        EXPECT_EQ(e.cheloveku(), yazyki::t("vh_otmenen"));
    }
    EXPECT_EQ(v->prichina(), std::nullopt);
}

TEST(Vhod, NedostupenIUderzhannayaPara) {
    Stol s;
    auto v = s.sdelat();
    s.pary = {{"a", "1"}};
    s.kab.dobavit("/api/client/token", 503, {{"error", "busy"}});
    try {
        v->token();
        FAIL();
    } catch (const SvyaziNet& e) {
        EXPECT_EQ(std::string(e.what()), "вход: HTTP 503 busy");
        EXPECT_EQ(e.cheloveku(), yazyki::t("net_nedostupen"));
    }
    s.kab.bez_svyazi("/api/client/token");
    EXPECT_THROW(v->token(), SvyaziNet);
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    EXPECT_EQ(v->token(), "acc-1");
    EXPECT_EQ(s.prichiny.size(), 1u);  // asked once; the typed pair waited in memory
    EXPECT_EQ(s.kab.vyzovy.back().second["password"], "1");
}

TEST(Vhod, OtkazyDveri) {
    struct Sluchay {
        long status;
        Json telo;
        std::string soobshchenie;
        std::string slova;
    };
    const std::vector<Sluchay> sluchai = {
        {429,
         {{"error", "rate"}, {"message", "Подождите 5 минут"}},
         "вход: HTTP 429 rate",
         "Подождите 5 минут"},
        {429, {{"error", "rate"}}, "вход: HTTP 429 rate", yazyki::t("vh_mnogo_popytok")},
        {400, {{"error", "nope"}}, "вход: HTTP 400 nope", yazyki::t("vh_ne_pustil")},
    };
    for (const auto& c : sluchai) {
        Stol s;
        auto v = s.sdelat();
        s.pary = {{"a", "1"}};
        s.kab.dobavit("/api/client/token", c.status, c.telo);
        try {
            v->token();
            FAIL();
        } catch (const VhodOtkaz& e) {
            EXPECT_EQ(std::string(e.what()), c.soobshchenie);
            EXPECT_EQ(e.cheloveku(), c.slova);
        }
    }
    Stol s;
    auto v = s.sdelat();
    s.pary = {{"a", "1"}};
    s.kab.dobavit("/api/client/token", 403, {{"error", "device_limit"}, {"limit", 3}});
    try {
        v->token();
        FAIL();
    } catch (const LimitUstroystv& e) {
        EXPECT_EQ(e.cheloveku(),
                  yazyki::t("vh_limit_ustroystv", {{"limit", "3"}, {"url", "http://k/cabinet/devices"}}));
        EXPECT_EQ(dynamic_cast<const LimitUstroystvSKabinetom&>(e).limit, 3);
    }
}

TEST(Vhod, PyatRaundov) {
    Stol s;
    auto v = s.sdelat();
    for (int i = 0; i < 5; ++i) {
        s.pary.push_back({"a", std::to_string(i)});
        s.kab.dobavit("/api/client/token", 401, {{"error", "bad_credentials"}});
    }
    try {
        v->token();
        FAIL();
    } catch (const VhodOtkaz& e) {
        EXPECT_EQ(std::string(e.what()), "вход: 5 неверных паролей подряд");
        EXPECT_EQ(e.cheloveku(), yazyki::t("vh_nevernyi_sposhu"));
    }
    EXPECT_EQ(v->door_calls(), 5);
}

TEST(Vhod, ProdlenieOtkazy) {
    for (const auto& [status, vid] : std::vector<std::pair<long, std::string>>{
             {500, "SvyaziNet"}, {429, "SvyaziNet"}, {400, "VhodOtkaz"}}) {
        Stol s;
        auto v = s.sdelat();
        s.pary = {{"a", "1"}};
        s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
        v->token();
        s.chasy.sdvinut(4000);
        s.kab.dobavit("/api/token/refresh", status, {{"error", "x"}});
        try {
            v->token();
            FAIL();
        } catch (const Oshibka& e) {
            EXPECT_EQ(e.vid(), vid);
            EXPECT_EQ(std::string(e.what()), "продление: HTTP " + std::to_string(status) + " x");
        }
        EXPECT_TRUE(v->s().contains("refresh_token"));  // kept: only a 401 revokes
    }
}

TEST(Vhod, ZabytAccessSvodkaVyyti) {
    Stol s;
    std::vector<std::string> tokeny;
    int status_svodki = 401;
    auto v = std::make_unique<Vhod>(
        s.papka.put(), s.sprosit(), "linux", IMYA_USTROYSTVA, "http://k", s.kab.funkciya(), s.chasy,
        std::make_shared<ZashchitaHranilishchem>(s.hran),
        [&](const std::string& adres, const std::string& t, double) {
            EXPECT_EQ(adres, "http://k/api/client/svodka");
            tokeny.push_back(t);
            const long st = status_svodki;
            status_svodki = 200;
            return otvet_iz(st,
                            st == 200 ? R"({"email": "a@b.c", "tier": "free", "premium_minutes": 5})" : "{}");
        });
    s.pary = {{"a", "1"}};
    s.kab.dobavit("/api/client/token", 200, PARA_TOKENOV);
    s.kab.dobavit("/api/token/refresh", 200, {{"access_token", "acc-2"}});
    const Json sv = v->svodka();
    EXPECT_EQ(sv["premium_minutes"], 5);
    EXPECT_EQ(tokeny, (std::vector<std::string>{"acc-1", "acc-2"}));

    v->zabyt_access("другой");
    EXPECT_EQ(v->s()["access_token"], "acc-2");
    v->zabyt_access("acc-2");
    EXPECT_FALSE(v->s().contains("access_token"));

    test::ZapisannyyLog zh;
    v->zhurnal(zh.funkciya());
    const std::string id = v->device_id();
    v->vyyti();
    const Json f = s.fayl();
    EXPECT_EQ(f, (Json{{"device_id", id}, {"door_calls", 1}, {"refresh_calls", 1}}));
    EXPECT_TRUE(s.hran->m.empty());
    EXPECT_EQ(zh.stroki(), (std::vector<std::string>{"вход: вышли — вход стёрт с диска"}));
}

TEST(Zashchita, DpapiIMetki) {
    ZashchitaDpapi d([](const std::string& s) { return std::optional<std::string>("enc:" + s); },
                     [](const std::string& s) -> std::optional<std::string> {
                         if (s.rfind("enc:", 0) != 0) return std::nullopt;
                         return s.substr(4);
                     });
    const std::string z = d.zashchitit("токен");
    EXPECT_EQ(z, "dpapi:" + base64("enc:токен"));
    EXPECT_EQ(d.dostat(z), "токен");
    EXPECT_EQ(d.dostat("plain"), "plain");
    EXPECT_EQ(d.zashchitit(""), "");
    EXPECT_THROW(d.dostat("dpapi:" + base64("chuzhoe")), TokenNeChitaetsya);
    ZashchitaHranilishchem bez(nullptr);
    EXPECT_EQ(bez.zashchitit("t"), "t");
    EXPECT_THROW(bez.dostat(z), TokenNeChitaetsya);
    EXPECT_THROW(bez.dostat(std::string(METKA_HRANILISHCHA) + "x"), TokenNeChitaetsya);
    EXPECT_EQ(iz_base64(base64("ab")), "ab");
    EXPECT_EQ(iz_base64("???"), std::nullopt);
}

// The secret store's library is opened at its first use. When it is missing, the store answers as one
// that is not there: storing fails (the token stays in the 0600 file, with the journal line) and reading
// is a store that does not answer, naming the library; nothing crashes.
TEST(Zashchita, BibliotekaHranilishchaNeZagruzilas) {
    const auto hran = hranilishche_sekretov({"libsecret-net-takoy.so.0"});
    if (!hran) GTEST_SKIP() << "собрано без libsecret";
    EXPECT_FALSE(hran->polozhit("ssylka", "sekret"));
    try {
        hran->vzyat("ssylka");
        FAIL() << "хранилище ответило без библиотеки";
    } catch (const HranilishcheNeOtvechaet& e) {
        EXPECT_NE(std::string(e.what()).find("libsecret не загрузилась (libsecret-net-takoy.so.0"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_NO_THROW(hran->ubrat("ssylka"));

    std::vector<std::string> zhurnal;
    ZashchitaHranilishchem z(hran, [&](const std::string& s) { zhurnal.push_back(s); });
    EXPECT_EQ(z.zashchitit("токен"), "токен");
    ASSERT_EQ(zhurnal.size(), 1u);
    EXPECT_EQ(zhurnal[0], "вход: хранилище секретов не ответило — токен продления в файле (права 0600)");
    EXPECT_THROW(z.dostat(std::string(METKA_HRANILISHCHA) + "x"), HranilishcheNeOtvechaet);
}

// The store asked through a process of its own: the client's side and the serving side speak one
// protocol (the serving side runs here on an in-memory store), the secret goes through the standard
// streams and the command ends with the action and the reference.
TEST(Zashchita, HranilishcheVProcesse) {
    auto pamyat = std::make_shared<PamyatHranilishche>();
    std::vector<std::vector<std::string>> vyzovy;
    auto h = hranilishche_v_processe({"/put/talvo", KOMANDA_HRANILISHCHA},
                                     [&](const std::vector<std::string>& argv, const std::string& vhod) {
                                         vyzovy.push_back(argv);
                                         ItogProgrammy itog;
                                         itog.kod = sluzhit_hranilishchu(*pamyat, argv.at(2), argv.at(3),
                                                                         vhod, itog.vyvod);
                                         return itog;
                                     });
    ZashchitaHranilishchem z(h);
    const std::string znachenie = z.zashchitit("токен\nс переводом строки");
    ASSERT_EQ(znachenie.rfind(METKA_HRANILISHCHA, 0), 0u) << znachenie;
    const std::string ssylka = znachenie.substr(std::string(METKA_HRANILISHCHA).size());
    EXPECT_EQ(pamyat->m.at(ssylka), "токен\nс переводом строки");
    EXPECT_EQ(vyzovy.back(),
              (std::vector<std::string>{"/put/talvo", KOMANDA_HRANILISHCHA, "polozhit", ssylka}));
    EXPECT_EQ(z.dostat(znachenie), "токен\nс переводом строки");
    EXPECT_EQ(h->vzyat("net-takoy"), std::nullopt);
    pamyat->otvechaet = false;
    try {
        z.dostat(znachenie);
        FAIL() << "хранилище без шины ответило";
    } catch (const HranilishcheNeOtvechaet& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot autolaunch D-Bus without X11 $DISPLAY");
    }
    pamyat->otvechaet = true;
    z.zabyt(znachenie);
    EXPECT_TRUE(pamyat->m.empty());
    EXPECT_THROW(z.dostat(znachenie), TokenNeChitaetsya);
    pamyat->rabotaet = false;
    EXPECT_EQ(z.zashchitit("t"), "t");  // not kept: the plain value in the 0600 file
    std::string vyvod;
    EXPECT_EQ(sluzhit_hranilishchu(*pamyat, "udalit-vse", "s", "", vyvod), 64);
}

// A process that did not serve (could not start, killed, ran past its time, wrote past the cap, an
// unknown code) is a store that does not answer: nothing kept, nothing read, and no secret taken from
// its output.
TEST(Zashchita, HranilishcheVProcesseNeSluzhit) {
    struct Sluchay {
        int kod;
        bool prervan, lishnee;
        std::string vyvod, v_tekste;
    };
    const std::vector<Sluchay> sluchai{
        {127, false, false, "sekret", "процесс хранилища: код 127"},
        {-1, false, false, "sekret", "процесс хранилища: код -1"},
        {-1, true, false, "sekret", "хранилище не ответило за 300 с"},
        {-1, false, true, "sekret", "процесс хранилища: ответ длиннее 65536 байт"},
        {0, false, false, std::string(PREDEL_OTVETA_HRANILISHCHA + 1, 's'),
         "процесс хранилища: ответ длиннее 65536 байт"},
        {64, false, false, "sekret", "процесс хранилища: код 64"},
    };
    for (const auto& sl : sluchai) {
        SCOPED_TRACE(sl.v_tekste + " " + std::to_string(sl.kod));
        auto h = hranilishche_v_processe({"talvo"}, [&](const std::vector<std::string>&, const std::string&) {
            ItogProgrammy itog;
            itog.kod = sl.kod;
            itog.prervan = sl.prervan;
            itog.lishnee = sl.lishnee;
            itog.vyvod = sl.vyvod;
            return itog;
        });
        EXPECT_EQ(h->polozhit("s", "sekret"), sl.kod == 0 && sl.vyvod.size() <= PREDEL_OTVETA_HRANILISHCHA);
        try {
            h->vzyat("s");
            FAIL() << "ответ без хранилища";
        } catch (const HranilishcheNeOtvechaet& e) {
            EXPECT_EQ(std::string(e.what()), sl.v_tekste);
        }
        EXPECT_NO_THROW(h->ubrat("s"));
    }
}

#if !defined(_WIN32)
// A store of files in `papka` served by a shell script the way the client's own serving command is:
// the action and the reference as the last two arguments, the secret through the standard streams.
// Every call's arguments are appended to argv.log.
std::vector<std::string> skript_hranilishcha(const fs::path& papka) {
    const std::string d = "'" + papka.string() + "/'";
    return {"sh", "-c",
            "printf '%s\\n' \"$*\" >> " + d +
                "argv.log; case \"$1\" in "
                "polozhit) cat > " +
                d +
                "\"$2\";; "
                "vzyat) [ -f " +
                d + "\"$2\" ] || exit 1; cat " + d +
                "\"$2\";; "
                "ubrat) rm -f " +
                d +
                "\"$2\";; "
                "*) exit 64;; esac",
            "sh"};
}

ZapustitHranilishche zapustit_za(double srok) {
    return [srok](const std::vector<std::string>& argv, const std::string& vhod) {
        return zapustit(argv, okruzhenie_processa(), vhod, srok, PREDEL_OTVETA_HRANILISHCHA);
    };
}

// A real process over real pipes: the secret, line breaks and all, goes to the store and back through
// the standard streams, the arguments carry only the action and the reference; a store that stalls is
// killed at its deadline and one that floods is killed at the cap, both a store that does not answer.
TEST(Zashchita, HranilishcheVDrugomProcesse) {
    // As in the program: a store that ends before it read the secret is a failed write, not the end.
    ignorirovat_obryv_truby();
    test::VremennayaPapka papka;
    const std::string sekret = "токен\nс переводом строки и 'кавычкой' $HOME";
    ZashchitaHranilishchem z(hranilishche_v_processe(skript_hranilishcha(papka.put()), zapustit_za(30)));
    const std::string znachenie = z.zashchitit(sekret);
    ASSERT_EQ(znachenie.rfind(METKA_HRANILISHCHA, 0), 0u) << znachenie;
    const std::string ssylka = znachenie.substr(std::string(METKA_HRANILISHCHA).size());
    EXPECT_EQ(test::prochitat(papka / ssylka), sekret);
    EXPECT_EQ(z.dostat(znachenie), sekret);
    z.zabyt(znachenie);
    EXPECT_FALSE(fs::exists(papka / ssylka));
    EXPECT_THROW(z.dostat(znachenie), TokenNeChitaetsya);
    EXPECT_EQ(test::prochitat(papka / "argv.log"),
              "polozhit " + ssylka + "\nvzyat " + ssylka + "\nubrat " + ssylka + "\nvzyat " + ssylka + "\n");

    struct Sluchay {
        std::vector<std::string> komanda;
        double srok;
        std::string v_tekste;
    };
    const std::vector<Sluchay> sluchai{
        {{"sh", "-c", "sleep 60", "sh"}, 0.3, "хранилище не ответило за 300 с"},
        {{"yes"}, 60, "процесс хранилища: ответ длиннее 65536 байт"},
        {{"talvo-net-takoy-programmy"}, 60, "процесс хранилища: код 127"},
    };
    for (const auto& sl : sluchai) {
        SCOPED_TRACE(sl.komanda.front());
        const auto h = hranilishche_v_processe(sl.komanda, zapustit_za(sl.srok));
        EXPECT_FALSE(h->polozhit("s", "sekret"));
        try {
            h->vzyat("s");
            FAIL() << "ответ без хранилища";
        } catch (const HranilishcheNeOtvechaet& e) {
            EXPECT_EQ(std::string(e.what()), sl.v_tekste);
        }
    }
}

// Once start-up names the serving command, the system's protection asks the store through it (GLib
// stays out of the calling process).
TEST(Zashchita, SistemaSprashivaetCherezProcess) {
    if (!hranilishche_sekretov()) GTEST_SKIP() << "собрано без libsecret";
    test::VremennayaPapka papka;
    hranilishche_cherez(skript_hranilishcha(papka.put()));
    const std::shared_ptr<Zashchita> z = zashchita_sistemy();
    hranilishche_cherez({});
    const std::string znachenie = z->zashchitit("токен");
    ASSERT_EQ(znachenie.rfind(METKA_HRANILISHCHA, 0), 0u) << znachenie;
    EXPECT_EQ(test::prochitat(papka / znachenie.substr(std::string(METKA_HRANILISHCHA).size())), "токен");
    EXPECT_EQ(z->dostat(znachenie), "токен");
}
#endif

}  // namespace

TEST(Vhod, EstVhod) {
    const double t = 1000;
    EXPECT_FALSE(est_vhod(Json::object(), t));
    EXPECT_TRUE(est_vhod(Json{{"refresh_token", "r"}}, t));
    EXPECT_FALSE(est_vhod(Json{{"refresh_token", ""}}, t));
    EXPECT_TRUE(est_vhod(Json{{"access_token", "a"}, {"access_exp", 1001}}, t));
    EXPECT_FALSE(est_vhod(Json{{"access_token", "a"}, {"access_exp", 1000}}, t));
    EXPECT_FALSE(est_vhod(Json{{"access_token", "a"}}, t));
}

}  // namespace talvo
