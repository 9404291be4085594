// The browser login: PKCE, the page address, the loopback's answers and the code exchange.
#include "vhod/vhod_brauzer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "fixtury.h"
#include "lokalnyy_server.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

TEST(VhodBrauzer, PkceIState) {
    auto [verifier, challenge] = pkce();
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    EXPECT_EQ(challenge, base64_url(std::string(reinterpret_cast<const char*>(d), sizeof d)));
    EXPECT_NE(pkce().first, verifier);
    EXPECT_EQ(novyi_state().size(), 32u);
    // RFC 7636, appendix B.
    EXPECT_EQ(base64_url(std::string("\x13\x21", 2)), "EyE");
}

TEST(VhodBrauzer, AdresVhoda) {
    EXPECT_EQ(adres_vhoda("http://k", "http://127.0.0.1:5/cb", "ch", "st", "talvo-desktop-1"),
              "http://k/devices/computer?redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&code_challenge=ch"
              "&code_challenge_method=S256&state=st&device_id=talvo-desktop-1");
    EXPECT_EQ(kodirovat_formu("a b&ё"), "a+b%26%D1%91");
}

struct Zapros {
    int status = 0;
    std::string location;
    std::string telo;
};
Zapros poluchit(int port, const std::string& put) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get(put);
    if (!r) return {};
    return {r->status, r->get_header_value("Location"), r->body};
}

TEST(Petlya, OtvetyIObmen) {
    test::ZapisannyyLog zh;
    std::vector<std::pair<std::string, std::string>> obmeny;
    auto p = Petlya::sozdat(
        "pravilnyy", [&](const std::string& code, const std::string& r) { obmeny.emplace_back(code, r); },
        "http://k/devices/computer/done", zh.funkciya());
    EXPECT_EQ(p->redirect_uri(), "http://127.0.0.1:" + std::to_string(p->port()) + "/cb");

    const Zapros ikonka = poluchit(p->port(), "/favicon.ico");
    EXPECT_EQ(ikonka.status, 404);
    EXPECT_EQ(ikonka.telo, yazyki::t("vb_404"));
    const Zapros chuzhoy = poluchit(p->port(), "/cb?code=c1&state=chuzhoy");
    EXPECT_EQ(chuzhoy.status, 400);
    EXPECT_EQ(chuzhoy.telo, yazyki::t("vb_chuzhoy"));
    EXPECT_TRUE(zh.est("вход: на петлю пришёл запрос с чужим state — не наш, ждём дальше"));
    EXPECT_EQ(poluchit(p->port(), "/cb?code=c1").status, 400);

    const Zapros nash = poluchit(p->port(), "/cb?code=c2&state=pravilnyy");
    EXPECT_EQ(nash.status, 302);
    EXPECT_EQ(nash.location, "http://k/devices/computer/done?r=ok");
    EXPECT_EQ(obmeny, (std::vector<std::pair<std::string, std::string>>{{"c2", p->redirect_uri()}}));
    EXPECT_EQ(poluchit(p->port(), "/cb?code=c3&state=pravilnyy").status, 404);
    EXPECT_NO_THROW(p->zhdat(5));
    EXPECT_EQ(obmeny.size(), 1u);
}

TEST(Petlya, Neudachi) {
    struct Sluchay {
        std::string zapros;
        std::function<void(const std::string&, const std::string&)> obmen;
        std::string itog;
        std::string slova;
    };
    const std::vector<Sluchay> sluchai = {
        {"/cb?state=s&error=access_denied", {}, "cancel", yazyki::t("vb_otmena")},
        {"/cb?state=s", {}, "error", yazyki::t("vb_ne_dozhdalis")},
        {"/cb?state=s&code=c",
         [](const std::string&, const std::string&) { throw LimitUstroystvSKabinetom(3, "http://k"); },
         "limit", yazyki::t("vh_limit_ustroystv", {{"limit", "3"}, {"url", "http://k/cabinet/devices"}})},
        {"/cb?state=s&code=c", [](const std::string&, const std::string&) { throw SvyaziNet("x"); }, "error",
         yazyki::t("net_svyazi")},
    };
    for (const auto& c : sluchai) {
        auto p = Petlya::sozdat("s", c.obmen, "http://k/done");
        EXPECT_EQ(poluchit(p->port(), c.zapros).location, "http://k/done?r=" + c.itog);
        try {
            p->zhdat(5);
            FAIL() << c.zapros;
        } catch (const Oshibka& e) {
            EXPECT_EQ(e.cheloveku(), c.slova);
        }
    }
    auto zamenen = Petlya::sozdat("s", {}, "http://k/done");
    zamenen->otmenit();
    try {
        zamenen->zhdat(5);
        FAIL();
    } catch (const VhodOtkaz& e) {
        EXPECT_EQ(std::string(e.what()), "вход: заменён новым входом через браузер");
    }
    auto dolgo = Petlya::sozdat("s", {}, "http://k/done");
    try {
        dolgo->zhdat(0.05);
        FAIL();
    } catch (const VhodOtkaz& e) {
        EXPECT_EQ(std::string(e.what()), "вход: браузер не вернулся за 0.05 с");
        EXPECT_EQ(e.cheloveku(), yazyki::t("vb_ne_dozhdalis"));
    }
}

TEST(VhodBrauzer, VoytiBrauzerom) {
    test::VremennayaPapka papka;
    test::TestovyeChasy chasy;
    int nedostupen = 2;
    std::vector<Json> obmeny;
    PostJson kabinet = [&](const std::string& adres, const Json& telo, double, const Zagolovki&) -> Otvet {
        EXPECT_EQ(adres, "http://k/api/client/code");
        obmeny.push_back(telo);
        if (nedostupen-- > 0) throw SvyaziNet("refused");
        return otvet_iz(200,
                        R"({"access_token": "a", "refresh_token": "r", "tier": "free", "email": "x@y"})");
    };
    Vhod v(papka.put(), {}, "linux", IMYA_USTROYSTVA, "http://k", kabinet, chasy,
           std::make_shared<ZashchitaHranilishchem>(nullptr));
    test::ZapisannyyLog zh;
    v.zhurnal(zh.funkciya());
    int hook = 0;
    v.posle_vhoda([&] { ++hook; });
    std::thread brauzer;
    v.voyti_brauzerom(
        [&](const std::string& adres) {
            // The browser: comes back to the loopback with the state of the page address.
            const std::string state = adres.substr(adres.find("state=") + 6, 32);
            const std::string redirect = adres.substr(adres.find("redirect_uri=") + 13);
            const int port = std::stoi(redirect.substr(redirect.find("%3A", 10) + 3));
            brauzer = std::thread([port, state] { poluchit(port, "/cb?code=kod&state=" + state); });
            return true;
        },
        10);
    brauzer.join();
    EXPECT_EQ(obmeny.size(), 3u);  // two unreachable tries, then success
    EXPECT_EQ(obmeny.back()["code"], "kod");
    EXPECT_EQ(obmeny.back()["code_verifier"].get<std::string>().size(), 43u);
    EXPECT_EQ(obmeny.back()["platform"], "linux");
    EXPECT_EQ(chasy.monotonno(), 1000.0 + 3.0);  // waited 1 s, then 2 s
    EXPECT_EQ(v.s()["access_token"], "a");
    EXPECT_EQ(v.s()["email"], "x@y");
    EXPECT_EQ(v.door_calls(), 0);
    EXPECT_EQ(hook, 1);
    EXPECT_TRUE(zh.est("вход: браузер http://k/devices/computer?redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
}

TEST(VhodBrauzer, VtoroyZamenyaetPervyy) {
    test::VremennayaPapka papka;
    Vhod v(
        papka.put(), {}, "linux", IMYA_USTROYSTVA, "http://k",
        [](const std::string&, const Json&, double, const Zagolovki&) { return otvet_iz(500, "{}"); },
        nastoyashchie_chasy(), std::make_shared<ZashchitaHranilishchem>(nullptr));
    test::ZapisannyyLog zh;
    v.zhurnal(zh.funkciya());
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<std::string>> bedy;
    std::atomic<int> otkryto{0};
    auto brauzer = [&](const std::string&) {
        ++otkryto;
        cv.notify_all();
        return false;
    };
    v_fone(
        v,
        [&](const std::optional<std::string>& b) {
            std::lock_guard<std::mutex> l(m);
            bedy.push_back(b);
            cv.notify_all();
        },
        brauzer, zh.funkciya());
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return otkryto == 1; }));
    }
    std::thread vtoroy([&] { EXPECT_THROW(v.voyti_brauzerom(brauzer, 0.2), VhodOtkaz); });
    vtoroy.join();
    // The first ended as replaced: a journal line, no trouble shown.
    for (int i = 0; i < 500 && !zh.est("вход через браузер не удался"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(zh.est("вход через браузер не удался: "));
    EXPECT_TRUE(zh.est("вход: " + yazyki::po_russki([] { return yazyki::t("vb_ne_otkrylsya"); })));
    std::lock_guard<std::mutex> l(m);
    EXPECT_TRUE(bedy.empty());
}

}  // namespace
}  // namespace talvo
