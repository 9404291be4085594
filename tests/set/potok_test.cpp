// Live sessions and the live-or-batch sender, with a scripted gateway connection and a test clock.
#include "set/potok.h"
#include "yadro/kripto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fixtury.h"
#include "yadro/config.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

using test::TestovyeChasy;
using test::ZapisannyyLog;

// Bounded wait for a condition that another thread makes true.
template <class F>
bool dozhdatsya(F&& f, double sekund = 5.0) {
    const auto do_ = std::chrono::steady_clock::now() + std::chrono::duration<double>(sekund);
    while (!f()) {
        if (std::chrono::steady_clock::now() > do_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The gateway's side of one connection, played by the test: what it says, and what it was sent.
class Shlyuz : public Kanal {
  public:
    void poslat(const Soobshchenie& s) override {
        std::lock_guard<std::mutex> z(zamok_);
        if (zakryt_) throw Obryv("сокет закрыт");
        poslano_.push_back(s);
    }
    Soobshchenie poluchit() override {
        std::unique_lock<std::mutex> z(zamok_);
        est_.wait(z, [this] { return zakryt_ || !vhod_.empty(); });
        if (zakryt_) throw Obryv("сокет закрыт");
        Soobshchenie s = std::move(vhod_.front());
        vhod_.pop_front();
        return s;
    }
    void zakryt() noexcept override {
        std::lock_guard<std::mutex> z(zamok_);
        zakryt_ = true;
        est_.notify_all();
    }
    void ustanovit_srok(std::optional<double> s) override {
        std::lock_guard<std::mutex> z(zamok_);
        srok_ = s;
        srok_menyali_ = true;
    }

    void skazat(const std::string& tekst, Vid vid = Vid::tekst) {
        std::lock_guard<std::mutex> z(zamok_);
        vhod_.push_back({vid, tekst});
        est_.notify_all();
    }
    std::vector<Soobshchenie> poslano() const {
        std::lock_guard<std::mutex> z(zamok_);
        return poslano_;
    }
    bool zakryt_li() const {
        std::lock_guard<std::mutex> z(zamok_);
        return zakryt_;
    }
    bool srok_snyat() const {
        std::lock_guard<std::mutex> z(zamok_);
        return srok_menyali_ && !srok_;
    }

  private:
    mutable std::mutex zamok_;
    std::condition_variable est_;
    std::deque<Soobshchenie> vhod_;
    std::vector<Soobshchenie> poslano_;
    bool zakryt_ = false;
    std::optional<double> srok_;
    bool srok_menyali_ = false;
};

// Opens connections to the scripted gateway; can hold the opening until the test lets it go.
struct Otkryvatel {
    std::shared_ptr<Shlyuz> shlyuz = std::make_shared<Shlyuz>();
    std::atomic<int> otkryto{0};
    std::string posledniy_url;
    std::promise<void> pustit;
    std::shared_future<void> pusk = pustit.get_future().share();
    bool derzhat = false;

    Sessiya::Otkryt funkciya() {
        return [this](const std::string& url, double timeout) -> std::shared_ptr<Kanal> {
            EXPECT_EQ(timeout, 5.0);  // the connection's time-out
            posledniy_url = url;
            if (derzhat) pusk.wait();
            ++otkryto;
            return shlyuz;
        };
    }
};

const std::string ADRES = "ws://127.0.0.1:1/v2/live?token=sekret&rate=16000&lang=de";

struct Stend {
    TestovyeChasy chasy;
    ZapisannyyLog log;
    Otkryvatel otkr;
    std::shared_ptr<Sessiya> sozdat(Sessiya::Adres adres = [] { return std::optional<std::string>(ADRES); }) {
        return std::make_shared<Sessiya>(std::move(adres), log.funkciya(), otkr.funkciya(), &chasy);
    }
    ~Stend() = default;
};

TEST(Sessiya, PremiumPotokDoFinala) {
    Stend st;
    st.otkr.derzhat = true;
    auto s = st.sozdat();
    s->start();
    // Chunks recorded while the connection is being made wait and go first, in order.
    s->kusok("a1");
    s->kusok("b2");
    st.otkr.pustit.set_value();
    st.otkr.shlyuz->skazat(R"({"event":"ready","route":"fast"})");
    s->kusok("c3");
    ASSERT_TRUE(dozhdatsya([&] { return st.otkr.shlyuz->poslano().size() == 3; }));
    EXPECT_TRUE(st.otkr.shlyuz->srok_snyat());
    s->konec();
    ASSERT_TRUE(dozhdatsya([&] { return s->t_end().has_value(); }));
    st.otkr.shlyuz->skazat(R"({"event":"working","deadlineMs":4000})");
    st.otkr.shlyuz->skazat(R"({"event":"final","text":"привет мир","route":"fast"})");
    const Itog i = s->itog();
    EXPECT_EQ(i.text, "привет мир");
    EXPECT_EQ(i.prichina, "final route=fast");
    EXPECT_EQ(s->deadline_ms(), 4000);
    const auto p = st.otkr.shlyuz->poslano();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].dannye, "a1");
    EXPECT_EQ(p[1].dannye, "b2");
    EXPECT_EQ(p[2].dannye, "c3");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(p[static_cast<std::size_t>(k)].vid, Vid::bayty);
    EXPECT_EQ(p[3].vid, Vid::tekst);
    EXPECT_EQ(p[3].dannye, R"({"event":"end"})");
    EXPECT_TRUE(s->zhdat_potoki(5));
    EXPECT_TRUE(st.otkr.shlyuz->zakryt_li());
    EXPECT_TRUE(st.log.est("поток: открываю, lang=de"));
    for (const auto& l : st.log.stroki()) EXPECT_EQ(l.find("sekret"), std::string::npos) << l;
}

TEST(Sessiya, PervoeSoobshchenieNeReadyFast) {
    struct Sluchay {
        std::string pervoe, prichina;
        std::optional<std::string> text;
    };
    for (const Sluchay& c : {
             Sluchay{R"({"event":"ready","route":"econom"})",
                     "гейтвей повёз бы маршрутом 'econom', не fast — закрыто без end, батчем", std::nullopt},
             Sluchay{R"({"event":"hello"})",
                     "гейтвей повёз бы маршрутом 'hello', не fast — закрыто без end, батчем", std::nullopt},
             Sluchay{R"({"event":"error","reason":"empty_input_transcription"})",
                     "error empty_input_transcription", std::nullopt},
             Sluchay{R"({"event":"error","reason":"quota","detail":"  Лимит  "})", "error quota",
                     std::nullopt},
             Sluchay{"не json", "RuntimeError: ", std::nullopt},
             Sluchay{"[1]", "ValueError: сообщение гейтвея не объект JSON", std::nullopt},
         }) {
        Stend st;
        auto s = st.sozdat();
        s->start();
        s->kusok("pcm");
        st.otkr.shlyuz->skazat(c.pervoe);
        s->konec();
        const Itog i = s->itog();
        EXPECT_EQ(i.text, c.text) << c.pervoe;
        EXPECT_EQ(i.prichina.substr(0, c.prichina.size()), c.prichina) << c.pervoe;
        // Nothing was sent: no chunk, no end, and the socket is closed.
        EXPECT_TRUE(st.otkr.shlyuz->poslano().empty()) << c.pervoe;
        EXPECT_TRUE(s->zhdat_potoki(5));
        EXPECT_TRUE(st.otkr.shlyuz->zakryt_li());
        if (c.pervoe.find("quota") != std::string::npos) {
            EXPECT_EQ(s->detail(), "Лимит");
        }
    }
}

TEST(Sessiya, OshibkiPosleReady) {
    struct Sluchay {
        std::string soobshchenie, prichina;
        std::optional<std::string> text;
        std::optional<std::string> reason;
    };
    for (const Sluchay& c : {
             Sluchay{R"({"event":"error","reason":"empty_input_transcription"})",
                     "речи нет (empty_input_transcription)", std::string(), "empty_input_transcription"},
             Sluchay{R"({"event":"error","reason":"stt_unavailable","detail":"ключ"})",
                     "error stt_unavailable", std::nullopt, "stt_unavailable"},
             Sluchay{R"({"event":"final"})", "final route=None", std::string(), std::nullopt},
             Sluchay{R"({"event":"final","text":null,"route":"fast"})", "final route=fast", std::string(),
                     std::nullopt},
             Sluchay{R"({"event":"final","text":5})", "ValueError: text в final не строка", std::nullopt,
                     std::nullopt},
             Sluchay{"{oops", "RuntimeError: ", std::nullopt, std::nullopt},
         }) {
        Stend st;
        auto s = st.sozdat();
        s->start();
        st.otkr.shlyuz->skazat(R"({"event":"ready","route":"fast"})");
        st.otkr.shlyuz->skazat("", Vid::bayty);  // a binary message counts as an empty object
        st.otkr.shlyuz->skazat(R"({"event":"something"})");
        s->konec();
        ASSERT_TRUE(dozhdatsya([&] { return s->t_end().has_value(); }));
        st.otkr.shlyuz->skazat(c.soobshchenie);
        const Itog i = s->itog();
        EXPECT_EQ(i.text, c.text) << c.soobshchenie;
        EXPECT_EQ(i.prichina.substr(0, c.prichina.size()), c.prichina) << c.soobshchenie;
        EXPECT_EQ(s->reason(), c.reason) << c.soobshchenie;
        EXPECT_TRUE(s->zhdat_potoki(5));
    }
}

TEST(Sessiya, SrokiPosleEnd) {
    // Each case: messages after end at given times (seconds after end; deadline or none), then the
    // moments checked and what the waiting side says at each.
    struct Shag {
        double t;
        std::optional<std::string> zhdem;
    };
    struct Sluchay {
        std::string imya;
        std::vector<std::pair<double, std::optional<int>>> soobshcheniya;
        std::vector<Shag> shagi;
    };
    const std::vector<Sluchay> sluchai = {
        {"тишина", {}, {{11.9, std::nullopt}, {12.1, "гейтвей молчит 12 с после end"}}},
        {"deadline 8000", {{0.5, 8000}}, {{7.9, std::nullopt}, {8.1, "нет final за 8 с после end"}}},
        {"working каждые 5 с",
         {{5, {}}, {10, {}}, {15, {}}, {20, {}}, {25, {}}},
         {{29.9, std::nullopt}, {30.1, "нет final за 30 с после end"}}},
        // A later working resets the silence, the deadline still counts from end.
        {"второй working",
         {{0.1, 20000}, {10, {}}},
         {{13, std::nullopt}, {19.9, std::nullopt}, {20.1, "нет final за 20 с после end"}}},
        {"deadline 8500", {{1, 8500}}, {{8.6, "нет final за 8.5 с после end"}}},
    };
    for (const Sluchay& c : sluchai) {
        Stend st;
        auto s = st.sozdat();
        s->start();
        st.otkr.shlyuz->skazat(R"({"event":"ready","route":"fast"})");
        s->konec();
        ASSERT_TRUE(dozhdatsya([&] { return s->t_end().has_value(); })) << c.imya;
        const double t0 = *s->t_end();
        double teper = 0;
        std::size_t skolko = 0;
        auto dvigat = [&](double t) {
            st.chasy.sdvinut(t - teper);
            teper = t;
        };
        for (const Shag& sh : c.shagi) {
            for (; skolko < c.soobshcheniya.size() && c.soobshcheniya[skolko].first <= sh.t; ++skolko) {
                const auto& [t, d] = c.soobshcheniya[skolko];
                dvigat(t);
                st.otkr.shlyuz->skazat(d ? R"({"event":"working","deadlineMs":)" + std::to_string(*d) + "}"
                                         : R"({"event":"working"})");
                ASSERT_TRUE(dozhdatsya([&] { return s->t_zhizn() == t0 + t; })) << c.imya;
            }
            dvigat(sh.t);
            EXPECT_EQ(s->srok_vyshel(), sh.zhdem) << c.imya << " t=" << sh.t;
        }
        // The waiting side gives up with that reason and closes the socket.
        const Itog i = s->itog();
        EXPECT_FALSE(i.text.has_value());
        EXPECT_EQ(i.prichina, c.shagi.back().zhdem) << c.imya;
        EXPECT_TRUE(st.otkr.shlyuz->zakryt_li());
        EXPECT_TRUE(s->zhdat_potoki(5));
    }
}

TEST(Sessiya, EndNeUshelZaPyatSekund) {
    Stend st;
    st.otkr.derzhat = true;
    auto s = st.sozdat();
    s->start();
    s->konec();
    st.chasy.sdvinut(4.9);
    EXPECT_EQ(s->srok_vyshel(), std::nullopt);
    st.chasy.sdvinut(0.2);
    const Itog i = s->itog();
    EXPECT_EQ(i.prichina, "end не ушёл за 5 с после стопа");
    st.otkr.pustit.set_value();
    EXPECT_TRUE(s->zhdat_potoki(5));
    // The connection that opened after the session gave up is closed without a word.
    EXPECT_TRUE(st.otkr.shlyuz->zakryt_li());
    EXPECT_TRUE(st.otkr.shlyuz->poslano().empty());
}

TEST(Sessiya, OtmenaVoVremyaSoedineniya) {
    Stend st;
    st.otkr.derzhat = true;
    auto s = st.sozdat();
    s->start();
    s->kusok("pcm");
    s->otmena();
    EXPECT_TRUE(s->zavershena());
    st.otkr.pustit.set_value();
    EXPECT_TRUE(s->zhdat_potoki(5));
    EXPECT_EQ(st.otkr.otkryto, 1);
    EXPECT_TRUE(st.otkr.shlyuz->zakryt_li());
    EXPECT_TRUE(st.otkr.shlyuz->poslano().empty());
    EXPECT_EQ(s->itog().prichina, "отмена");
    // Later calls change nothing: the first finish wins.
    s->kusok("pcm");
    s->konec();
    EXPECT_EQ(s->itog().prichina, "отмена");
}

// Cancelled after ready with chunks streamed: the chunks went, but no text frame (no end) ever goes, so
// the gateway transcribes nothing the person cancelled; the connection is closed.
TEST(Sessiya, OtmenaPosleReadyNeShletEnd) {
    Stend st;
    auto s = st.sozdat();
    s->start();
    st.otkr.shlyuz->skazat(R"({"event":"ready","route":"fast"})");
    s->kusok("a1");
    s->kusok("b2");
    ASSERT_TRUE(dozhdatsya([&] { return st.otkr.shlyuz->poslano().size() == 2; }));
    s->otmena();
    EXPECT_EQ(s->itog().prichina, "отмена");
    EXPECT_TRUE(s->zhdat_potoki(5));
    EXPECT_TRUE(st.otkr.shlyuz->zakryt_li());
    // Whatever comes after the cancel changes nothing either.
    s->kusok("c3");
    s->konec();
    EXPECT_FALSE(s->t_end().has_value());
    const auto p = st.otkr.shlyuz->poslano();
    ASSERT_EQ(p.size(), 2u);
    for (const auto& m : p) EXPECT_EQ(m.vid, Vid::bayty) << m.dannye;
    EXPECT_EQ(s->itog().text, std::nullopt);
}

TEST(Sessiya, BezAdresaIOshibkaOtkrytiya) {
    Stend st;
    auto s = st.sozdat([] { return std::optional<std::string>(); });
    s->start();
    s->konec();
    EXPECT_EQ(s->itog().prichina, "не премиум-класс — батчем");
    EXPECT_EQ(st.otkr.otkryto, 0);

    ZapisannyyLog log;
    auto net = std::make_shared<Sessiya>([] { return std::optional<std::string>(ADRES); }, log.funkciya(),
                                         [](const std::string&, double) -> std::shared_ptr<Kanal> {
                                             throw std::system_error(ECONNREFUSED, std::generic_category(),
                                                                     "соединение");
                                         },
                                         &st.chasy);
    net->start();
    net->konec();
    const Itog i = net->itog();
    EXPECT_FALSE(i.text);
    EXPECT_EQ(i.prichina.rfind("OSError: соединение", 0), 0u) << i.prichina;
    EXPECT_TRUE(net->zhdat_potoki(5));
    EXPECT_TRUE(s->zhdat_potoki(5));
}

// ---------------------------------------------------------------------------------------------

std::string jwt(const Json& p) {
    std::string b = base64(p.dump());
    for (char& c : b) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!b.empty() && b.back() == '=') b.pop_back();
    return "eyJhbGciOiJIUzI1NiJ9." + b + ".podpis";
}

TEST(PremiumPoTokenu, Tablica) {
    struct Sluchay {
        std::string token;
        std::optional<bool> zhdem;
    };
    for (const Sluchay& c : {
             Sluchay{jwt({{"tier", "premium"}}), true},
             Sluchay{jwt({{"tier", "free"}, {"premium_minutes", 60}}), true},
             Sluchay{jwt({{"tier", "free"}, {"premium_minutes", "2.5"}}), true},
             Sluchay{jwt({{"tier", "free"}, {"premium_minutes", 0}}), false},
             Sluchay{jwt({{"tier", "free"}, {"premium_minutes", ""}}), false},
             Sluchay{jwt({{"tier", "free"}, {"premium_minutes", nullptr}}), false},
             Sluchay{jwt({{"tier", "free"}}), false},
             Sluchay{jwt({{"premium_minutes", "mnogo"}}), std::nullopt},
             Sluchay{jwt({{"premium_minutes", {1, 2}}}), std::nullopt},
             Sluchay{jwt(Json::array({1})), std::nullopt},
             Sluchay{"a.b", std::nullopt},
             Sluchay{"a.b.c.d", std::nullopt},
             Sluchay{"a.!!!.c", std::nullopt},
             Sluchay{"local-test-token", std::nullopt},
         }) {
        EXPECT_EQ(premium_po_tokenu(c.token), c.zhdem) << c.token;
    }
    // Padding is added as needed: a payload whose Base64 had "==" stripped still decodes.
    EXPECT_EQ(premium_po_tokenu(jwt({{"tier", "premium"}, {"x", "y"}})), true);
}

TEST(AdresPotoka, TokenKodiruetsyaVes) {
    const std::string a = adres_potoka("ws://127.0.0.1:9/", "a/b+c=d.e_f-g~h i");
    EXPECT_EQ(a,
              "ws://127.0.0.1:9/v2/live?token=a%2Fb%2Bc%3Dd.e_f-g~h%20i&rate=16000&codec=pcm&speed=fast"
              "&polish=off&client=talvo-desktop&ver=" +
                  procent(VERSION) + "&lang=" + yazyki::dlya_servera());
}

TEST(EstProksi, ImenaProksi) {
    EXPECT_FALSE(est_proksi(test::sreda_iz({})));
    EXPECT_FALSE(
        est_proksi(test::sreda_iz({{"no_proxy", "x"}, {"ftp_proxy", "http://p:1"}, {"http_proxy", ""}})));
    for (const char* imya :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        EXPECT_TRUE(est_proksi(test::sreda_iz({{imya, "http://proxy:3128"}}))) << imya;
}

// ---------------------------------------------------------------------------------------------

struct PotokiStend {
    TestovyeChasy chasy;
    ZapisannyyLog log;
    std::vector<std::shared_ptr<Otkryvatel>> otkryvateli;
    std::vector<std::shared_ptr<Sessiya>> sessii;
    std::optional<std::string> gw = std::string("ws://127.0.0.1:9/");
    std::string token = jwt({{"tier", "premium"}});
    std::string tier = "free";
    std::shared_ptr<Nastroyki> nastr = std::make_shared<Nastroyki>();
    bool proksi = false;
    bool token_otkaz = false;
    std::vector<std::pair<long long, std::string>> batch_vyzovy;
    int limit_sbroshen = 0;

    Potoki potoki{[this] { return gw; },
                  [this] {
                      if (token_otkaz) throw VhodOtkaz("401 refresh");
                      return token;
                  },
                  [this] { return tier; },
                  [this] { return std::shared_ptr<const Nastroyki>(nastr); },
                  log.funkciya(),
                  [this](Sessiya::Adres a, Log l) {
                      auto o = std::make_shared<Otkryvatel>();
                      otkryvateli.push_back(o);
                      auto s = std::make_shared<Sessiya>(std::move(a), std::move(l), o->funkciya(), &chasy);
                      sessii.push_back(s);
                      return s;
                  },
                  [this] { return proksi; }};

    Batch batch() {
        return {[this](long long seq, const std::string& wav) {
                    batch_vyzovy.emplace_back(seq, wav);
                    return std::string("батч-текст");
                },
                [this] { ++limit_sbroshen; },
                [](const std::string& otkuda, const std::optional<std::string>& detail) {
                    return Vremennaya(otkuda + " stt_unavailable" + (detail ? ": " + *detail : ""), 600.0,
                                      detail);
                }};
    }

    ~PotokiStend() {
        for (auto& s : sessii) {
            s->otmena();
            EXPECT_TRUE(s->zhdat_potoki(5));
        }
    }
};

TEST(Potoki, BezShlyuzaSessiiNetIBatchSrazu) {
    PotokiStend st;
    st.gw = std::nullopt;
    st.potoki.nachat();
    EXPECT_EQ(st.potoki.tekushchaya(), nullptr);
    EXPECT_EQ(st.potoki.privyazat([] { return 7; }), 7);
    SPotokom s(st.potoki, st.batch(), st.log.funkciya());
    EXPECT_EQ(s(7, "WAV"), "батч-текст");
    ASSERT_EQ(st.batch_vyzovy.size(), 1u);
    EXPECT_EQ(st.batch_vyzovy[0], std::make_pair(7LL, std::string("WAV")));
    st.gw = "";  // an explicitly empty address: batch only too
    st.potoki.nachat();
    EXPECT_EQ(st.potoki.tekushchaya(), nullptr);
}

TEST(Potoki, RezhimUrovenProksiTokenIdutBatchemOdinRaz) {
    struct Sluchay {
        std::string imya;
        std::function<void(PotokiStend&)> nastroit;
        std::string prichina;
    };
    const std::vector<Sluchay> sluchai = {
        {"econom", [](PotokiStend& s) { s.nastr->postavit("rezhim_obrabotki", "econom"); },
         "не премиум-класс — батчем"},
        {"uroven", [](PotokiStend& s) { s.nastr->postavit("uroven", "clean"); }, "не премиум-класс — батчем"},
        {"proksi", [](PotokiStend& s) { s.proksi = true; }, "не премиум-класс — батчем"},
        {"free",
         [](PotokiStend& s) {
             s.token = jwt({{"tier", "free"}, {"premium_minutes", 0}});
         },
         "не премиум-класс — батчем"},
        {"token", [](PotokiStend& s) { s.token_otkaz = true; }, "VhodOtkaz: 401 refresh"},
    };
    for (const Sluchay& c : sluchai) {
        PotokiStend st;
        c.nastroit(st);
        st.potoki.nachat();
        ASSERT_NE(st.potoki.tekushchaya(), nullptr);
        st.potoki.kusok("pcm");
        EXPECT_EQ(st.potoki.privyazat([] { return 3; }), 3);
        SPotokom s(st.potoki, st.batch(), st.log.funkciya());
        EXPECT_EQ(s(3, "WAV"), "батч-текст") << c.imya;
        EXPECT_EQ(st.batch_vyzovy.size(), 1u) << c.imya;
        EXPECT_TRUE(st.log.est("#3 поток без текста за ")) << c.imya;
        EXPECT_TRUE(st.log.est("(" + c.prichina + ") — батчем")) << c.imya;
        EXPECT_EQ(st.otkryvateli[0]->otkryto, 0) << c.imya;
        EXPECT_EQ(st.limit_sbroshen, 0);
    }
}

TEST(Potoki, AdresPoPremiumu) {
    struct Sluchay {
        std::string gw, token, tier;
        bool est;
    };
    for (const Sluchay& c : {
             Sluchay{"ws://127.0.0.1:9", jwt({{"tier", "premium"}}), "free", true},
             Sluchay{"ws://127.0.0.1:9", "stend-token", "premium", true},  // not a JWT: a local stand
             Sluchay{"ws://127.0.0.1:9", "stend-token", "free", false},
             Sluchay{"wss://live.example", "stend-token", "premium", false},
             Sluchay{"wss://live.example", jwt({{"tier", "premium"}}), "free", true},
         }) {
        PotokiStend st;
        st.gw = c.gw;
        st.token = c.token;
        st.tier = c.tier;
        const auto a = st.potoki.adres();
        EXPECT_EQ(a.has_value(), c.est) << c.gw << " " << c.token;
        if (a) {
            EXPECT_EQ(*a, adres_potoka(c.gw, c.token));
        }
    }
}

TEST(Potoki, PrivyazatVzyatOtmena) {
    PotokiStend st;
    st.potoki.nachat();
    auto pervaya = st.potoki.tekushchaya();
    st.potoki.nachat();  // a new recording cancels the one before
    EXPECT_EQ(pervaya->itog().prichina, "отмена");
    auto vtoraya = st.potoki.tekushchaya();
    EXPECT_NE(pervaya, vtoraya);

    // The append fails: the session is cancelled and the failure goes on.
    EXPECT_THROW(st.potoki.privyazat([]() -> int { throw std::runtime_error("диск полон"); }),
                 std::runtime_error);
    EXPECT_TRUE(vtoraya->t_konec().has_value());
    EXPECT_EQ(vtoraya->itog().prichina, "отмена");
    EXPECT_EQ(st.potoki.tekushchaya(), nullptr);

    st.potoki.nachat();
    auto tretya = st.potoki.tekushchaya();
    // While the append runs, the number is not visible to the engine: vzyat waits for the lock.
    std::shared_ptr<Sessiya> vo_vremya;
    std::thread dvizhok;
    EXPECT_EQ(st.potoki.privyazat([&] {
        EXPECT_TRUE(tretya->t_konec().has_value());  // end is queued before the append
        dvizhok = std::thread([&] { vo_vremya = st.potoki.vzyat(12); });
        return 12;
    }),
              12);
    dvizhok.join();
    EXPECT_EQ(vo_vremya, tretya);
    EXPECT_EQ(st.potoki.vzyat(12), nullptr);  // taken once

    st.potoki.nachat();
    auto chetvertaya = st.potoki.tekushchaya();
    st.potoki.otmena();
    EXPECT_EQ(chetvertaya->itog().prichina, "отмена");
    st.potoki.otmena();  // harmless with nothing current
}

TEST(SPotokom, TekstPustoyTekstIStt) {
    PotokiStend st;
    SPotokom otpravit(st.potoki, st.batch(), st.log.funkciya());
    auto sessiya_s = [&](int seq, const std::string& otvet) {
        st.potoki.nachat();
        auto& o = *st.otkryvateli.back();
        o.shlyuz->skazat(R"({"event":"ready","route":"fast"})");
        st.potoki.kusok("pcm");
        st.potoki.privyazat([seq] { return seq; });
        auto s = st.sessii.back();
        EXPECT_TRUE(dozhdatsya([&] { return s->t_end().has_value(); }));
        st.chasy.sdvinut(0.25);
        o.shlyuz->skazat(otvet);
    };

    sessiya_s(1, R"({"event":"final","text":"живой текст","route":"fast"})");
    EXPECT_EQ(otpravit(1, "WAV"), "живой текст");
    EXPECT_EQ(st.limit_sbroshen, 1);
    EXPECT_TRUE(st.log.est("#1 поток: текст за 250 мс после стопа (final route=fast)"));

    sessiya_s(2, R"({"event":"error","reason":"empty_input_transcription"})");
    EXPECT_EQ(otpravit(2, "WAV"), "");
    EXPECT_TRUE(st.log.est("#2 поток: текст за 250 мс после стопа (речи нет (empty_input_transcription))"));

    sessiya_s(3, R"({"event":"error","reason":"stt_unavailable","detail":"Ключ провайдера отклонён"})");
    try {
        otpravit(3, "WAV");
        ADD_FAILURE();
    } catch (const Vremennaya& v) {
        EXPECT_STREQ(v.what(), "поток stt_unavailable: Ключ провайдера отклонён");
        EXPECT_EQ(v.pauza, 600.0);
        EXPECT_EQ(v.cheloveku(), "Ключ провайдера отклонён");
    }
    EXPECT_TRUE(st.log.est(
        "#3 поток: stt_unavailable за 250 мс после стопа — батч не зовём (тот же отказ), запись ждёт"));
    EXPECT_TRUE(st.batch_vyzovy.empty());
    // The next attempt of the same number goes by batch: the session was taken.
    EXPECT_EQ(otpravit(3, "WAV"), "батч-текст");
    EXPECT_EQ(st.batch_vyzovy.size(), 1u);
    EXPECT_EQ(st.limit_sbroshen, 2);

    // The stream breaks: one batch attempt.
    sessiya_s(4, R"({"event":"error","reason":"internal"})");
    EXPECT_EQ(otpravit(4, "WAV4"), "батч-текст");
    EXPECT_TRUE(st.log.est("#4 поток без текста за 250 мс после стопа (error internal) — батчем"));
    EXPECT_EQ(st.batch_vyzovy.size(), 2u);
    // The token never reaches the journal.
    for (const auto& l : st.log.stroki()) EXPECT_EQ(l.find(st.token), std::string::npos) << l;
}

}  // namespace
}  // namespace talvo
