// The warm connection, the device login and the journal against the stand, over real sockets.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "fixtury.h"
#include "propusk.h"
#include "set/net.h"
#include "stend_fixture.h"
#include "vhod/vhod.h"
#include "vhod/vhod_brauzer.h"
#include "yadro/nastroyki.h"
#include "yadro/zhurnal.h"

namespace talvo {
namespace {

// One second of a tone, PCM16 mono 16 kHz, with the 44-byte header.
std::string wav() {
    std::string pcm;
    for (int i = 0; i < 16000; ++i) {
        const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
        pcm.push_back(static_cast<char>(s & 0xff));
        pcm.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    auto u32 = [](uint32_t v) {
        return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
    };
    auto u16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    return "RIFF" + u32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
           u32(16000) + u32(32000) + u16(2) + u16(16) + "data" + u32(static_cast<uint32_t>(pcm.size())) + pcm;
}

size_t skolko(const test::Stend& st, const std::string& metod, const std::string& put) {
    size_t n = 0;
    for (const auto& z : st.zhurnal()) n += z["metod"] == metod && z["put"] == put;
    return n;
}

SprositParol para(std::string pochta = "test@example.com", std::string parol = "test") {
    return [=](const std::optional<std::string>&) { return Para{pochta, parol}; };
}

Soedinenie bez_proksi(test::ZapisannyyLog& zh, const Chasy& chasy = nastoyashchie_chasy()) {
    return Soedinenie([] { return std::map<std::string, std::string>{}; }, zh.funkciya(), chasy);
}

TEST(TeploStend, ProgrevIPostPoTeplomu) {
    test::VremennayaPapka p;
    test::Stend st({"--stt", "tekst:hello"});
    Vhod v(p / "klient", para(), "linux", IMYA_USTROYSTVA, st.base());
    const std::string token = v.token();
    test::ZapisannyyLog zh;
    test::TestovyeChasy chasy;
    Soedinenie s = bez_proksi(zh, chasy);
    s.progret(st.base());
    s.progret(st.base());  // a second press while the first warm-up runs
    ASSERT_TRUE(s.dozhdatsya_progreva(30));
    EXPECT_TRUE(zh.est("батч: соединение прогрето за "));
    EXPECT_EQ(skolko(st, "GET", "/health"), 1u);
    const Otvet o = s.post(st.base() + "/v2/transcribe?lang=ru", token, wav());
    EXPECT_EQ(o.status, 200) << o.tekst;
    EXPECT_EQ(o.telo["text"], "hello");
    EXPECT_TRUE(zh.est("батч: POST по тёплому соединению"));

    // Idle for more than 120 s: replaced by a new connection.
    chasy.sdvinut(120.5);
    EXPECT_EQ(s.post(st.base() + "/v2/transcribe", token, wav()).status, 200);
    EXPECT_TRUE(zh.est("батч: POST новым соединением"));
}

TEST(TeploStend, ZakrytoeServeromZamenyaetsya) {
    test::VremennayaPapka p;
    auto st = std::make_unique<test::Stend>(std::vector<std::string>{"--stt", "tekst:hello"});
    const std::string baza = st->base();
    test::ZapisannyyLog zh;
    Soedinenie s = bez_proksi(zh);
    s.progret(baza);
    ASSERT_TRUE(s.dozhdatsya_progreva(30));
    ASSERT_TRUE(zh.est("прогрето"));
    st.reset();  // the server goes away: the idle warm connection is closed under it
    // Nobody listens any more: the dead warm connection is not used, the new one finds no server.
    EXPECT_THROW(s.post(baza + "/v2/transcribe", "t", wav()), SvyaziNet);
    EXPECT_TRUE(zh.est("батч: POST новым соединением"));
    EXPECT_FALSE(zh.est("по тёплому"));
}

TEST(TeploStend, SProksiNichegoNeGreet) {
    test::VremennayaPapka p;
    test::Stend st({"--stt", "tekst:hello"});
    test::ZapisannyyLog zh;
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    Soedinenie s(proksi_sistemy, zh.funkciya());
    s.progret(st.base());
    EXPECT_TRUE(s.dozhdatsya_progreva(5));
    // The stand speaks http, which the https proxy does not cover: the upload goes straight through libcurl.
    const Otvet o = s.post(st.base() + "/v2/transcribe", "plohoy", wav());
    ::unsetenv("https_proxy");
    EXPECT_EQ(o.status, 401);
    EXPECT_EQ(skolko(st, "GET", "/health"), 0u);
    EXPECT_TRUE(zh.stroki().empty());
}

TEST(TeploStend, TlsIVhod) {
    test::VremennayaPapka p;
    test::Stend st({"--stt", "tekst:hello", "--tls"});
    ASSERT_EQ(st.base().rfind("https://127.0.0.1:", 0), 0u);
    ::setenv("SSL_CERT_FILE", st.ca().c_str(), 1);
    Vhod v(p / "klient", para(), "linux", IMYA_USTROYSTVA, st.base());
    const std::string token = v.token();
    test::ZapisannyyLog zh;
    Soedinenie s = bez_proksi(zh);
    s.progret(st.base());
    ASSERT_TRUE(s.dozhdatsya_progreva(30));
    EXPECT_TRUE(zh.est("батч: соединение прогрето за ")) << zh.stroki().front();
    EXPECT_EQ(s.post(st.base() + "/v2/transcribe", token, wav()).status, 200);
    EXPECT_TRUE(zh.est("батч: POST по тёплому соединению"));
    ::unsetenv("SSL_CERT_FILE");
}

// The stand's records of the requests to one path since the last reset, in order of arrival.
std::vector<nlohmann::json> zapisi(const test::Stend& st, const std::string& put) {
    std::vector<nlohmann::json> v;
    for (const auto& z : st.zhurnal())
        if (z["put"] == put) v.push_back(z);
    return v;
}

// Plain requests one after another, over plain HTTP and over TLS: the connection the stand keeps open
// carries the next request, whatever its method and body; nothing of the previous request (its
// method, its body) reaches the next one.
TEST(OtkryvatelStend, SoedinenieSluzhitSleduyushchimZaprosam) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        std::vector<std::string> argumenty{"--stt", "tekst:hello"};
        if (tls) argumenty.push_back("--tls");
        test::Stend st(argumenty);
        if (tls) ::setenv("SSL_CERT_FILE", st.ca().c_str(), 1);
        const std::string token = st.voyti()["access_token"];
        st.sbros();
        const std::string telo = wav();
        EXPECT_EQ(post_wav(st.base() + "/v2/transcribe", token, telo).telo["text"], "hello");
        EXPECT_EQ(get_json(st.base() + "/health").status, 200);
        EXPECT_EQ(post_wav(st.base() + "/v2/transcribe", token, telo).telo["text"], "hello");
        EXPECT_EQ(get_json_bearer(st.base() + "/api/client/svodka", token).status, 200);
        if (tls) ::unsetenv("SSL_CERT_FILE");

        const auto zh = st.zhurnal();
        ASSERT_EQ(zh.size(), 4u) << zh.dump();
        const std::vector<std::pair<std::string, size_t>> ozhidaemye{
            {"POST", telo.size()}, {"GET", 0}, {"POST", telo.size()}, {"GET", 0}};
        for (size_t i = 0; i < zh.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(zh[i]["metod"], ozhidaemye[i].first);
            EXPECT_EQ(zh[i]["bajt"], ozhidaemye[i].second);
            EXPECT_EQ(zh[i]["soed"], zh[0]["soed"]) << "новое соединение";
        }
    }
}

// An answer cut in the middle fails its request, and its connection is not used again: the next
// request opens a new one, which then carries the requests after it.
TEST(OtkryvatelStend, OborvannoeSoedinenieNeBeretsyaSnova) {
    test::Stend st({"--stt", "tekst:hello"});
    const std::string token = st.voyti()["access_token"];
    const std::string adres = st.base() + "/v2/transcribe";
    EXPECT_EQ(post_wav(adres, token, wav()).status, 200);
    st.sboy({{"put", "/v2/transcribe"}, {"obryv", true}});
    EXPECT_THROW(post_wav(adres, token, wav()), SvyaziNet);
    EXPECT_EQ(post_wav(adres, token, wav()).status, 200);
    EXPECT_EQ(post_wav(adres, token, wav()).status, 200);

    const auto z = zapisi(st, "/v2/transcribe");
    ASSERT_EQ(z.size(), 4u) << st.zhurnal().dump();
    EXPECT_EQ(z[1]["soed"], z[0]["soed"]);
    EXPECT_NE(z[2]["soed"], z[1]["soed"]) << "оборванное соединение взято снова";
    EXPECT_EQ(z[3]["soed"], z[2]["soed"]);
}

// Three senders at once, five uploads each: every sender reuses a connection, so the stand sees at
// most three of them, not fifteen.
TEST(OtkryvatelStend, ParallelnyeOtpravkiDerzhatSvoiSoedineniya) {
    test::Stend st({"--stt", "tekst:hello"});
    const std::string token = st.voyti()["access_token"];
    const std::string telo = wav();
    std::atomic<int> udach{0};
    std::vector<std::thread> potoki;
    for (int i = 0; i < 3; ++i)
        potoki.emplace_back([&] {
            for (int k = 0; k < 5; ++k)
                udach += post_wav(st.base() + "/v2/transcribe", token, telo).status == 200;
        });
    for (auto& p : potoki) p.join();
    EXPECT_EQ(udach, 15);
    std::set<uint64_t> soed;
    for (const auto& z : zapisi(st, "/v2/transcribe")) soed.insert(z["soed"].get<uint64_t>());
    EXPECT_GE(soed.size(), 1u);
    EXPECT_LE(soed.size(), 3u);
}

TEST(VhodStend, ZhurnalBezSekretov) {
    test::VremennayaPapka p;
    test::Stend st({"--access-s", "60", "--polzovatel", "ivan@example.com:Sekretnyy-Parol-42:premium"});
    Nastroyki n;
    auto z = std::make_shared<Zhurnal>(p / "klient", n, "id");
    std::filesystem::create_directories(p / "klient");
    int vopros = 0;
    Vhod v(
        p / "klient",
        [&](const std::optional<std::string>&) {
            return ++vopros == 1 ? Para{"ivan@example.com", "neverno"}
                                 : Para{"ivan@example.com", "Sekretnyy-Parol-42"};
        },
        "linux", IMYA_USTROYSTVA, st.base(), post_json, nastoyashchie_chasy(),
        std::make_shared<ZashchitaHranilishchem>(nullptr));
    v.zhurnal([z](const std::string& s) { (*z)(s); });
    const std::string a1 = v.token();
    EXPECT_EQ(v.door_calls(), 2);
    const std::string r1 = v.s()["refresh_token"];
    const std::string a2 = v.token();  // 60 s tokens are always stale: refreshed
    EXPECT_EQ(v.refresh_calls(), 1);
    EXPECT_EQ(v.svodka()["tier"], "premium");
    v.vyyti();
    const std::string zhurnal = test::prochitat(p / "klient" / "zhurnal.log");
    EXPECT_NE(zhurnal.find("вход: вышли"), std::string::npos);
    for (const std::string& sekret :
         {a1, a2, r1, std::string("Sekretnyy-Parol-42"), std::string("neverno")}) {
        EXPECT_EQ(zhurnal.find(sekret), std::string::npos) << sekret;
        EXPECT_EQ(test::prochitat(p / "klient" / "vhod.json").find(sekret), std::string::npos) << sekret;
    }
}

// ---------------------------------------------------------------- the browser login on the real page

// A browser made of an HTTP client: follows redirects, keeps cookies, fills the page's forms.
class KlientBrauzer {
  public:
    KlientBrauzer() : c_(curl_easy_init()) {
        curl_easy_setopt(c_, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(c_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(
            c_, CURLOPT_WRITEFUNCTION, +[](char* d, size_t r, size_t n, void* s) {
                static_cast<std::string*>(s)->append(d, r * n);
                return r * n;
            });
        curl_easy_setopt(c_, CURLOPT_WRITEDATA, &telo);
    }
    ~KlientBrauzer() { curl_easy_cleanup(c_); }
    long otkryt(const std::string& adres, const std::optional<std::string>& forma = std::nullopt) {
        telo.clear();
        curl_easy_setopt(c_, CURLOPT_URL, adres.c_str());
        if (forma) {
            curl_easy_setopt(c_, CURLOPT_POSTFIELDS, forma->c_str());
        } else {
            curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
        }
        if (curl_easy_perform(c_) != CURLE_OK) return 0;
        long status = 0;
        char* gde = nullptr;
        curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(c_, CURLINFO_EFFECTIVE_URL, &gde);
        kuda = gde != nullptr ? gde : "";
        return status;
    }
    // The hidden fields of the form that holds `metka`, form-encoded, with the extra fields.
    std::string forma(const std::string& metka,
                      const std::vector<std::pair<std::string, std::string>>& dop) const {
        const size_t gde = telo.find(metka);
        const size_t nachalo = telo.rfind("<form", gde);
        const std::string kusok = telo.substr(nachalo, telo.find("</form>", nachalo) - nachalo);
        std::string f;
        static const std::regex re(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
        for (auto it = std::sregex_iterator(kusok.begin(), kusok.end(), re); it != std::sregex_iterator();
             ++it)
            f += (f.empty() ? "" : "&") + (*it)[1].str() + "=" + kodirovat_formu(bez_html((*it)[2].str()));
        for (const auto& [k, v] : dop) f += "&" + k + "=" + kodirovat_formu(v);
        return f;
    }
    static std::string bez_html(std::string s) {
        for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
                 {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
            for (size_t i = s.find(a); i != std::string::npos; i = s.find(a, i + b.size()))
                s.replace(i, a.size(), b);
        }
        return s;
    }
    std::string telo;
    std::string kuda;

  private:
    CURL* c_;
};

TEST(BrauzerStend, KlientSPerenapravleniyami) {
    test::VremennayaPapka p;
    test::Stend st;
    test::ZapisannyyLog zh;
    Vhod v(p / "klient", {}, "linux", IMYA_USTROYSTVA, st.base());
    v.zhurnal(zh.funkciya());
    std::thread chelovek;
    struct Dozhdatsya {
        std::thread& t;
        ~Dozhdatsya() {
            if (t.joinable()) t.join();
        }
    } dozhdatsya{chelovek};
    std::string itog;
    long chuzhoy = 0;
    v.voyti_brauzerom(
        [&](const std::string& adres) {
            chelovek = std::thread([&, adres] {
                KlientBrauzer b;
                // A stray request with a foreign state first: 400, and the login goes on.
                const std::string redirect = adres.substr(adres.find("redirect_uri=") + 13);
                const std::string petlya = KlientBrauzer::bez_html(redirect.substr(0, redirect.find('&')));
                std::string dekod;
                for (size_t i = 0; i < petlya.size(); ++i) {
                    if (petlya[i] == '%') {
                        dekod.push_back(static_cast<char>(std::stoi(petlya.substr(i + 1, 2), nullptr, 16)));
                        i += 2;
                    } else {
                        dekod.push_back(petlya[i]);
                    }
                }
                chuzhoy = b.otkryt(dekod + "?code=x&state=chuzhoy");
                if (b.otkryt(adres) != 200) return;
                if (b.otkryt(st.base() + "/devices/computer",
                             b.forma("name=\"email\"", {{"email", "test@example.com"},
                                                        {"password", "test"},
                                                        {"shag", "vhod"}})) != 200)
                    return;
                b.otkryt(st.base() + "/devices/computer", b.forma("name=\"sessiya\"", {{"shag", "da"}}));
                itog = b.kuda;
            });
            return true;
        },
        120);
    chelovek.join();
    EXPECT_EQ(chuzhoy, 400);
    EXPECT_EQ(itog, st.base() + "/devices/computer/done?r=ok");
    EXPECT_TRUE(zh.est("чужим state"));
    EXPECT_EQ(v.door_calls(), 0);
    EXPECT_FALSE(v.s()["access_token"].get<std::string>().empty());
    EXPECT_EQ(v.s()["email"], "test@example.com");
    // The token works: the account summary answers.
    EXPECT_EQ(v.svodka()["email"], "test@example.com");
}

TEST(BrauzerStend, HeadlessChromium) {
    const char* put = std::getenv("TALVO_SET_CHROMIUM");
    if (put == nullptr) TALVO_PROPUSK("chromium не найден при сборке (TALVO_SET_CHROMIUM не задан)");
    test::VremennayaPapka p;
    test::Stend st;
    Vhod v(p / "klient", {}, "linux", IMYA_USTROYSTVA, st.base());
    std::thread brauzer;
    int kod = -1;
    struct Dozhdatsya {
        std::thread& t;
        ~Dozhdatsya() {
            if (t.joinable()) t.join();
        }
    } dozhdatsya{brauzer};
    v.voyti_brauzerom(
        [&](const std::string& adres) {
            brauzer = std::thread([&, adres] {
                const std::string komanda =
                    std::string(put) + " '" + adres + "' '" + (p / "profil").string() + "'";
                kod = std::system(komanda.c_str());
            });
            return true;
        },
        120);
    brauzer.join();
    EXPECT_EQ(kod, 0);
    EXPECT_EQ(v.s()["email"], "test@example.com");
    EXPECT_EQ(v.door_calls(), 0);
}

}  // namespace
}  // namespace talvo
