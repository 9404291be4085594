// Plain requests, answers as values, the failure words, the answer parser and the warm connection.
#include "set/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "fixtury.h"
#include "lokalnyy_server.h"
#include "set/curl_tablica.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

TEST(Otvet, TeloJsonIliTekst) {
    const Otvet html = otvet_iz(404, "<html>нет</html>");
    EXPECT_EQ(html.status, 404);
    EXPECT_FALSE(html.json);
    EXPECT_EQ(html.telo, "<html>нет</html>");
    const Otvet ok = otvet_iz(200, R"({"text": "привет"})");
    EXPECT_TRUE(ok.json);
    EXPECT_EQ(ok.telo["text"], "привет");
    const Otvet bity = otvet_iz(200, std::string("a\xff") + "b");
    EXPECT_EQ(bity.tekst,
              "a\xEF\xBF\xBD"
              "b");

    EXPECT_EQ(kratko(otvet_iz(401, R"({"error": "bad_credentials"})")), "bad_credentials");
    EXPECT_EQ(kratko(otvet_iz(401, R"({"detail": 1})")), "None");
    EXPECT_EQ(kratko(otvet_iz(500, std::string(100, 'x'))), std::string(80, 'x'));
    EXPECT_EQ(utf8::pervye("ёжик", 2), "ёж");
}

TEST(Otkryvatel, StatusEtoOtvet) {
    test::LokalnyyServer s;
    s.server.Get("/net", [](const httplib::Request&, httplib::Response& r) {
        r.status = 404;
        r.set_content("<h1>нет</h1>", "text/html");
    });
    s.server.Post("/json", [](const httplib::Request& q, httplib::Response& r) {
        Json j = json_razobrat(q.body);
        r.set_content(Json({{"ua", q.get_header_value("User-Agent")},
                            {"ct", q.get_header_value("Content-Type")},
                            {"x", q.get_header_value("X-Hub-Token")},
                            {"got", j}})
                          .dump(),
                      "application/json");
    });
    const Otvet o = get_json(s.baza() + "/net");
    EXPECT_EQ(o.status, 404);
    EXPECT_EQ(o.telo, "<h1>нет</h1>");
    const Otvet p = post_json(s.baza() + "/json", Json{{"a", "ы"}}, 5, {{"X-Hub-Token", "t"}});
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.telo["ua"], UA());
    EXPECT_EQ(p.telo["ct"], "application/json");
    EXPECT_EQ(p.telo["x"], "t");
    EXPECT_EQ(p.telo["got"]["a"], "ы");
}

TEST(Otkryvatel, NetOtvetaEtoSvyaziNet) {
    int port;
    {
        test::SyroySlushatel zanyat([](int s) { ::close(s); });
        port = zanyat.port();
    }
    const std::string adres = "http://127.0.0.1:" + std::to_string(port) + "/api";
    try {
        get_json(adres, 5);
        FAIL() << "нет отказа";
    } catch (const SvyaziNet& e) {
        EXPECT_EQ(slovami(e), yazyki::t("net_svyazi"));
        EXPECT_NE(tehnika(e).find("SvyaziNet: " + adres + ": "), std::string::npos) << tehnika(e);
    }
}

// The HTTP library is opened at the first request. A library that cannot be had (missing, or lacking a
// function) fails the request as one that got no answer: SvyaziNet naming the address and the library,
// with the words for no connection; the real one gives a complete table.
TEST(Otkryvatel, BibliotekaNeZagruzilas) {
    EXPECT_NE(curl_biblioteka().vzyat()->easy_perform, nullptr);
    const CurlTablica t = zagruzit_curl(imena_curl()).second;
    EXPECT_NE(t.slist_free_all, nullptr);

    struct Sluchay {
        std::vector<std::string> imena;
        std::string v_tekste;
    };
    const std::vector<Sluchay> sluchai{
        {{"libcurl-net-takoy.so.9"}, "libcurl не загрузилась (libcurl-net-takoy.so.9"},
        {{"libcurl-net-takoy.so.9", "libcurl-i-etoy-net.so.9"}, "libcurl-i-etoy-net.so.9"},
        // A library that opens but is not the HTTP library.
        {{"libc.so.6"}, "libc.so.6: нет функции curl_global_init"},
    };
    for (const auto& sl : sluchai) {
        SCOPED_TRACE(sl.imena.back());
        EXPECT_THROW(zagruzit_curl(sl.imena), SvyaziNet);
        Zapros z;
        z.adres = "http://127.0.0.1:9/api";
        int popytok = 0;
        PoNadobnosti<CurlTablica> net_biblioteki(
            [&] {
                ++popytok;
                return zagruzit_curl(sl.imena);
            },
            nullptr, 0.0);
        for (int i = 0; i < 2; ++i) {
            try {
                otkryt(z, net_biblioteki);
                FAIL() << "запрос прошёл без библиотеки";
            } catch (const SvyaziNet& e) {
                EXPECT_EQ(slovami(e), yazyki::t("net_svyazi"));
                EXPECT_EQ(std::string(e.what()).rfind(z.adres + ": ", 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find(sl.v_tekste), std::string::npos) << e.what();
            }
        }
        // The second request was refused with the first one's reason, without trying the names again.
        EXPECT_EQ(popytok, 1);
    }
}

TEST(Otkryvatel, Proksi407) {
    // A proxy that wants authentication: as an answer, and as a refused tunnel.
    test::SyroySlushatel proksi([](int s) {
        test::SyroySlushatel::prochitat_shapku(s);
        test::SyroySlushatel::otpravit(s,
                                       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n"
                                       "Proxy-Authenticate: Basic\r\nConnection: close\r\n\r\nnope");
        ::close(s);
    });
    const std::string adres = "http://127.0.0.1:" + std::to_string(proksi.port()) + "/x";
    try {
        get_json(adres, 5);
        FAIL();
    } catch (const SvyaziNet& e) {
        EXPECT_EQ(e.cheloveku(), yazyki::t("net_proksi"));
        EXPECT_EQ(std::string(e.what()), adres + ": HTTP 407 nope");
    }
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proksi.port())).c_str(), 1);
    try {
        get_json("https://tunnel.example/x", 5);
        ::unsetenv("https_proxy");
        FAIL();
    } catch (const SvyaziNet& e) {
        ::unsetenv("https_proxy");
        EXPECT_EQ(e.cheloveku(), yazyki::t("net_proksi")) << e.what();
    }
}

TEST(Oshibki, TehnikaSlovaRavnyeSoobshcheniyu) {
    EXPECT_EQ(tehnika(SvyaziNet("то же", "то же")), "то же");
    EXPECT_EQ(tehnika(SvyaziNet("")), yazyki::t("net_svyazi"));
}

TEST(RazborOtveta, Formy) {
    struct Sluchay {
        std::string syroe;
        long status;
        std::string telo;
        bool zakroet;
    };
    const std::vector<Sluchay> sluchai = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3;x=y\r\ncde\r\n0\r\nT: 1\r\n\r\n",
         200, "abcde", false},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         503, "", true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nz", 200, "z", true},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, "", false},
    };
    for (const auto& s : sluchai) {
        // Byte by byte: the parser must not depend on how the bytes arrive.
        RazborOtveta r;
        bool gotov = false;
        for (char c : s.syroe) gotov = r.dobavit(&c, 1);
        ASSERT_TRUE(gotov) << s.syroe;
        EXPECT_EQ(r.status(), s.status);
        EXPECT_EQ(r.telo(), s.telo);
        EXPECT_EQ(r.zakroet(), s.zakroet);
    }
    RazborOtveta do_kontsa;
    const std::string bez_dliny = "HTTP/1.1 200 OK\r\n\r\nвсё";
    EXPECT_FALSE(do_kontsa.dobavit(bez_dliny.data(), bez_dliny.size()));
    EXPECT_TRUE(do_kontsa.dobavit(nullptr, 0, true));
    EXPECT_EQ(do_kontsa.telo(), "всё");
    EXPECT_TRUE(do_kontsa.zakroet());
}

TEST(RazborOtveta, PlohieOtvety) {
    const std::vector<std::string> plohie = {
        "SSH-2.0-OpenSSH\r\n\r\n",
        "HTTP/1.1 2x0 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nbez dvoetochiya\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY",
    };
    for (const auto& p : plohie) {
        RazborOtveta r;
        EXPECT_THROW(r.dobavit(p.data(), p.size(), true), std::runtime_error) << p;
    }
    RazborOtveta oborvan;
    const std::string s = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    EXPECT_THROW(oborvan.dobavit(s.data(), s.size(), true), std::runtime_error);
}

TEST(Soedinenie, Kuda) {
    EXPECT_EQ(Soedinenie::kuda("https://Batch.example/v2?x=1"),
              (KlyuchServera{"https", "batch.example", 443}));
    EXPECT_EQ(Soedinenie::kuda("http://127.0.0.1:8080"), (KlyuchServera{"http", "127.0.0.1", 8080}));
    for (const char* plohoy : {"ftp://x/", "https://", "batch.example", "http://:80/"}) {
        try {
            Soedinenie::kuda(plohoy);
            FAIL() << plohoy;
        } catch (const SvyaziNet& e) {
            EXPECT_EQ(std::string(e.what()), std::string(plohoy) + ": адрес не http(s)");
        }
    }
}

// A batch service on loopback that remembers which client socket each request came from.
struct Batch {
    test::LokalnyyServer s;
    std::mutex zamok;
    std::vector<std::pair<std::string, int>> zaprosy;  // path, client port
    std::vector<std::string> tokeny;
    int status_zdorovya = 200;
    bool zakryt_posle_zdorovya = false;
    std::atomic<bool> derzhat_zdorove{false};
    std::condition_variable otpustit;

    Batch() {
        s.server.set_keep_alive_timeout(10);
        s.server.Get("/health", [this](const httplib::Request& q, httplib::Response& r) {
            std::unique_lock<std::mutex> z(zamok);
            zaprosy.emplace_back("/health", q.remote_port);
            otpustit.wait_for(z, std::chrono::seconds(10), [&] { return !derzhat_zdorove; });
            r.status = status_zdorovya;
            if (zakryt_posle_zdorovya) r.set_header("Connection", "close");
            r.set_content("ok", "text/plain");
        });
        s.server.Post("/v2/transcribe", [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard<std::mutex> z(zamok);
            zaprosy.emplace_back("/v2/transcribe", q.remote_port);
            tokeny.push_back(q.get_header_value("Authorization"));
            r.set_content(Json({{"text", "готово"}, {"bytes", q.body.size()}}).dump(), "application/json");
        });
    }
    std::vector<std::pair<std::string, int>> spisok() {
        std::lock_guard<std::mutex> z(zamok);
        return zaprosy;
    }
};

TEST(Soedinenie, ProgrevIPostPoTeplomu) {
    Batch b;
    test::ZapisannyyLog zh;
    test::TestovyeChasy chasy;
    Soedinenie s([] { return std::map<std::string, std::string>{}; }, zh.funkciya(), chasy);
    s.progret(b.s.baza());
    ASSERT_TRUE(s.dozhdatsya_progreva(20));
    EXPECT_TRUE(zh.est("батч: соединение прогрето за ")) << zh.stroki().front();
    const Otvet o = s.post(b.s.baza() + "/v2/transcribe?lang=ru", "tok", std::string(1000, 'a'));
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.telo["bytes"], 1000);
    EXPECT_TRUE(zh.est("батч: POST по тёплому соединению"));
    auto z = b.spisok();
    ASSERT_EQ(z.size(), 2u);
    EXPECT_EQ(z[0].second, z[1].second);  // the same client socket: no new TCP set-up for the upload
    EXPECT_EQ(b.tokeny.at(0), "Bearer tok");

    // Returned after the upload, idle for 121 s: closed, the next upload opens a new connection.
    chasy.sdvinut(121);
    const Otvet o2 = s.post(b.s.baza() + "/v2/transcribe", "tok", "x");
    EXPECT_EQ(o2.status, 200);
    EXPECT_TRUE(zh.est("батч: POST новым соединением"));
}

TEST(Soedinenie, DvaNazhatiyaOdinProgrev) {
    Batch b;
    b.derzhat_zdorove = true;
    test::ZapisannyyLog zh;
    Soedinenie s([] { return std::map<std::string, std::string>{}; }, zh.funkciya());
    s.progret(b.s.baza());
    s.progret(b.s.baza());
    {
        std::lock_guard<std::mutex> z(b.zamok);
        b.derzhat_zdorove = false;
    }
    b.otpustit.notify_all();
    ASSERT_TRUE(s.dozhdatsya_progreva(20));
    size_t zdorovya = 0;
    for (const auto& [put, port] : b.spisok()) zdorovya += put == "/health";
    EXPECT_EQ(zdorovya, 1u);
}

TEST(Soedinenie, PlohoeZdoroveIZakrytie) {
    for (const bool zakryt : {false, true}) {
        Batch b;
        b.status_zdorovya = zakryt ? 200 : 503;
        b.zakryt_posle_zdorovya = zakryt;
        test::ZapisannyyLog zh;
        Soedinenie s([] { return std::map<std::string, std::string>{}; }, zh.funkciya());
        s.progret(b.s.baza());
        ASSERT_TRUE(s.dozhdatsya_progreva(20));
        EXPECT_TRUE(zh.est(zakryt ? "SvyaziNet: GET /health: HTTP 200 (закроет)"
                                  : "SvyaziNet: GET /health: HTTP 503"))
            << zh.stroki().front();
        EXPECT_TRUE(zh.est("батч: прогрев не вышел за "));
        EXPECT_EQ(s.post(b.s.baza() + "/v2/transcribe", "t", "x").status, 200);
        EXPECT_TRUE(zh.est("батч: POST новым соединением"));
    }
}

TEST(Soedinenie, SProksiNichegoNeGreet) {
    Batch b;
    test::ZapisannyyLog zh;
    int cherez_klient = 0;
    Soedinenie s(
        [] {
            return std::map<std::string, std::string>{{"https", "http://proxy:3128"}};
        },
        zh.funkciya(), nastoyashchie_chasy(), otkryt_svyaz,
        [&](const std::string&, const std::string&, const std::string&, double, const std::string&) {
            ++cherez_klient;
            return otvet_iz(200, "{}");
        });
    s.progret(b.s.baza());
    EXPECT_TRUE(s.dozhdatsya_progreva(1));
    EXPECT_EQ(s.post(b.s.baza() + "/v2/transcribe", "t", "x").status, 200);
    EXPECT_EQ(cherez_klient, 1);
    EXPECT_TRUE(b.spisok().empty());
    EXPECT_TRUE(zh.stroki().empty());
}

TEST(Soedinenie, ZakrytoeServeromNeZhivo) {
    // The server closes every connection right after accepting it.
    test::SyroySlushatel s([](int fd) { ::close(fd); });
    auto svyaz = otkryt_svyaz({"http", "127.0.0.1", s.port()}, 5);
    bool zhiva = true;
    for (int i = 0; i < 500 && zhiva; ++i) {  // bounded: until the close has arrived
        zhiva = svyaz->zhiva();
        if (zhiva) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(zhiva);
}

}  // namespace
}  // namespace talvo
