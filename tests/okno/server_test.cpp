// The window server over real loopback sockets: a client that writes exact bytes (so that malformed and
// hostile requests can be sent) and reads the whole answer.
#include "okno/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtury.h"
#include "http_klient.h"
#include "okno/stranica.h"
#include "os/sistema.h"
#include "os/tcp.h"

namespace talvo {
namespace {

using okno::Okno;
using test::dozhdatsya;
using test::get;
using test::obmen;
using test::Otklik;
using test::post;
using test::potokov;

// Runs a window server on a real local port for each test and checks its answers, log lines,
// address file, show calls and thread count. The fixture hands the server a temporary folder, a
// recording log, a clock moved by hand and two callbacks: one tells whether the user is signed in,
// the other records the address and page-alive flag it is given. HTTP tests send bytes with obmen
// to port_, under paths built from sekret_; others call okno_ directly and wait with dozhdatsya
// for effects that arrive later. The callbacks share pokazy_ and oshibka_pokaza_ with the test
// body, so zamok_ guards both. Teardown closes the server and then searches the whole log for the
// secret.
class OknoServer : public ::testing::Test {
  protected:
    void SetUp() override {
        okno_ = std::make_unique<Okno>(
            papka_.put(), log_.funkciya(), [this] { return voshel_.load(); },
            [this](const std::string& adres, bool zhiva) -> std::string {
                // The tests poll for this callback's effects while it may run on another thread,
                // hence the lock around both the record and the error text.
                std::lock_guard<std::mutex> z(zamok_);
                pokazy_.emplace_back(adres, zhiva);
                // The throw comes after the record is stored, so a failed show still counts in
                // skolko_pokazov. The message carries the full address, which lets a test see
                // whether the secret reaches the log.
                if (!oshibka_pokaza_.empty()) throw std::runtime_error(oshibka_pokaza_ + " " + adres);
                return "показано";
            },
            chasy_);
        port_ = okno_->port();
        const std::string url = okno_->url();
        // The address ends in the secret and one slash, so the secret starts 1 + DLINA_SEKRETA
        // characters before the end.
        sekret_ = url.substr(url.size() - 1 - okno::DLINA_SEKRETA, okno::DLINA_SEKRETA);
        host_ = "127.0.0.1:" + std::to_string(port_);
    }
    void TearDown() override {
        // Closing comes first so that lines logged up to and during shutdown are searched as well.
        okno_->zakryt();
        for (const auto& s : log_.stroki()) EXPECT_EQ(s.find(sekret_), std::string::npos) << s;
    }
    // Puts the secret in front of a path: "/" gives the page, "" the secret without its closing
    // slash, and "x/" a secret with one character too many.
    std::string s(const std::string& put) const { return "/" + sekret_ + put; }
    // Takes zamok_ itself, and std::mutex is not recursive, so calling it with the lock already
    // held would deadlock.
    std::size_t skolko_pokazov() {
        std::lock_guard<std::mutex> z(zamok_);
        return pokazy_.size();
    }

    test::VremennayaPapka papka_;
    test::ZapisannyyLog log_;
    test::TestovyeChasy chasy_;
    // Atomic because the server reads it through the callback while a test changes it.
    std::atomic<bool> voshel_{true};
    std::mutex zamok_;
    std::vector<std::pair<std::string, bool>> pokazy_;
    // While this is empty the show callback succeeds; other text makes it throw. Change it under
    // zamok_.
    std::string oshibka_pokaza_;
    // Declared after the folder, log, clock, lock and records that the server and its callbacks
    // use, so it is destroyed before them. Keep that order.
    std::unique_ptr<Okno> okno_;
    int port_ = 0;
    std::string sekret_;
    std::string host_;
};

// The checks run in the order host, secret, content type, origin, size. Requests that break two
// rules at once prove it: the status must belong to the earlier rule.
TEST_F(OknoServer, DopuskVSvoemPoryadke) {
    const std::string p = std::to_string(port_);
    const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
    // The JSON around the filler takes 7 + 2 characters, so the body is PREDEL_TELA - 10 + 9 =
    // PREDEL_TELA - 1 bytes long. The case that uses it adds a trailing space, which JSON allows,
    // to land exactly on the limit.
    const std::string bolshoe = "{\"x\": \"" + std::string(okno::PREDEL_TELA - 10, 'a') + "\"}";
    ASSERT_EQ(bolshoe.size(), okno::PREDEL_TELA - 1);
    struct Sluchay {
        std::string chto;
        std::string zapros;
        int status;
        std::string telo;  // empty: not checked
    };
    const std::vector<Sluchay> sluchai = {
        {"the page by 127.0.0.1", get(s("/"), host_), 200, ""},
        {"the page by localhost", get(s("/"), "localhost:" + p), 200, ""},
        {"host without port", get(s("/"), "127.0.0.1"), 403, R"({"error": "host"})"},
        {"host with another port", get(s("/"), "127.0.0.1:" + std::to_string(port_ + 1)), 403,
         R"({"error": "host"})"},
        {"a name that resolves to loopback", get(s("/"), "localhost.localdomain:" + p), 403,
         R"({"error": "host"})"},
        {"a short loopback form", get(s("/"), "127.1:" + p), 403, R"({"error": "host"})"},
        {"no Host at all", "GET " + s("/") + " HTTP/1.1\r\n\r\n", 403, R"({"error": "host"})"},
        {"wrong host beats wrong secret", get("/nety/", "evil.example:" + p), 403, R"({"error": "host"})"},
        {"wrong secret", get("/" + std::string(okno::DLINA_SEKRETA, 'A') + "/", host_), 404,
         R"({"error": "not_found"})"},
        {"secret with a character appended", get(s("x/"), host_), 404, R"({"error": "not_found"})"},
        {"secret cut short", get("/" + sekret_.substr(1) + "/", host_), 404, R"({"error": "not_found"})"},
        {"no secret", get("/api/okno/zhdat?n=-1", host_), 404, R"({"error": "not_found"})"},
        {"unknown route", get(s("/api/nety"), host_), 404, R"({"error": "not_found"})"},
        {"the long wait", get(s("/api/okno/zhdat?n=-1"), host_), 200, R"({"n": 0, "razdel": null})"},
        {"post as json", post(s("/api/okno/pokazat"), host_, json, "{}"), 200, R"({"ok": true})"},
        {"post as plain json type",
         post(s("/api/okno/pokazat"), host_, "Content-Type: application/json\r\n", "{}"), 200,
         R"({"ok": true})"},
        {"post as text", post(s("/api/okno/pokazat"), host_, "Content-Type: text/plain\r\n", "{}"), 415,
         R"({"error": "json_only"})"},
        {"post without type", post(s("/api/okno/pokazat"), host_, "", "{}"), 415,
         R"({"error": "json_only"})"},
        {"wrong secret beats the type",
         post("/nety/api/okno/pokazat", host_, "Content-Type: text/plain\r\n", "{}"), 404,
         R"({"error": "not_found"})"},
        {"origin null", post(s("/api/okno/pokazat"), host_, json + "Origin: null\r\n", "{}"), 403,
         R"({"error": "origin"})"},
        {"foreign origin",
         post(s("/api/okno/pokazat"), host_, json + "Origin: http://evil.example\r\n", "{}"), 403,
         R"({"error": "origin"})"},
        {"origin of localhost",
         post(s("/api/okno/pokazat"), host_, json + "Origin: http://localhost:" + p + "\r\n", "{}"), 200,
         R"({"ok": true})"},
        {"the type beats the origin",
         post(s("/api/okno/pokazat"), host_, "Content-Type: text/plain\r\nOrigin: null\r\n", "{}"), 415,
         R"({"error": "json_only"})"},
        {"the origin beats the size",
         "POST " + s("/api/okno/pokazat") + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + json +
             "Origin: null\r\nContent-Length: 65537\r\n\r\n",
         403, R"({"error": "origin"})"},
        {"65536 bytes are read", post(s("/api/okno/pokazat"), host_, json, bolshoe + " "), 200,
         R"({"ok": true})"},
        // Only the head is sent: the answer comes without the body ever arriving.
        {"65537 bytes are refused unread",
         "POST " + s("/api/okno/pokazat") + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + json +
             "Content-Length: 65537\r\n\r\n",
         413, R"({"error": "too_large"})"},
        {"a list body", post(s("/api/okno/pokazat"), host_, json, "[]"), 400, R"({"error": "json"})"},
        {"not json", post(s("/api/okno/pokazat"), host_, json, "x"), 400, R"({"error": "json"})"},
        {"an empty body is {}", post(s("/api/okno/pokazat"), host_, json, ""), 200, R"({"ok": true})"},
        {"post to an unknown route", post(s("/api/nety"), host_, json, "{}"), 404,
         R"({"error": "not_found"})"},
        {"another method", "PUT " + s("/") + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", 501, ""},
        {"delete", "DELETE " + s("/") + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", 501, ""},
        {"a broken request line", "GET\r\nHost: " + host_ + "\r\n\r\n", 400, ""},
        {"two hosts", "GET " + s("/") + " HTTP/1.1\r\nHost: " + host_ + "\r\nHost: evil\r\n\r\n", 400, ""},
    };
    // EXPECT lets the remaining cases run after a failure, and c.chto names the one that failed.
    for (const auto& c : sluchai) {
        const Otklik o = obmen(port_, c.zapros);
        EXPECT_EQ(o.status, c.status) << c.chto;
        if (!c.telo.empty()) {
            EXPECT_EQ(o.telo, c.telo) << c.chto;
        }
        // Both headers are required on refusals too, including the 400 and 501 answers to requests
        // that reach no route.
        EXPECT_EQ(o.zagolovok("Cache-Control"), "no-store") << c.chto;
        EXPECT_EQ(o.zagolovok("X-Frame-Options"), "DENY") << c.chto;
    }
}

TEST_F(OknoServer, ZagolovkiOtvetovTochno) {
    // Compared as a whole vector, so a missing, additional or reordered header fails the test.
    const std::vector<std::string> obshchie = {"Server",          "Content-Type",    "Content-Length",
                                               "Cache-Control",   "X-Frame-Options", "X-Content-Type-Options",
                                               "Referrer-Policy", "Connection"};
    // One success, one unknown route behind the right secret and one wrong secret must all carry
    // the same headers.
    for (const std::string& put : {s("/api/okno/zhdat?n=-1"), s("/api/nety"), std::string("/nety/")}) {
        const Otklik o = obmen(port_, get(put, host_));
        EXPECT_EQ(o.imena(), obshchie) << put;
        EXPECT_EQ(o.zagolovok("Server"), "talvo-okno");
        EXPECT_EQ(o.zagolovok("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(o.zagolovok("Content-Length"), std::to_string(o.telo.size()));
        EXPECT_EQ(o.zagolovok("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(o.zagolovok("Referrer-Policy"), "no-referrer");
    }
    const Otklik stranica = obmen(port_, get(s("/"), host_));
    std::vector<std::string> s_csp = obshchie;
    // Inserting at end() - 1 places the policy between Referrer-Policy and Connection, its
    // expected position.
    s_csp.insert(s_csp.end() - 1, "Content-Security-Policy");
    EXPECT_EQ(stranica.imena(), s_csp);
    EXPECT_EQ(stranica.zagolovok("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(stranica.telo, okno::sobrat());
    EXPECT_EQ(stranica.zagolovok("Content-Security-Policy"),
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
              "connect-src 'self'; frame-ancestors 'none'");
    // Without the slash after the secret the server redirects to the page, and the query is
    // dropped: "?x=1" also leads to s("/"). The redirect has its own short header list, without
    // Cache-Control or X-Frame-Options.
    for (const std::string& put : {s(""), s("?x=1")}) {
        const Otklik o = obmen(port_, get(put, host_));
        EXPECT_EQ(o.status, 302) << put;
        EXPECT_EQ(o.imena(),
                  (std::vector<std::string>{"Server", "Location", "Content-Length", "Connection"}));
        EXPECT_EQ(o.zagolovok("Location"), s("/"));
        EXPECT_EQ(o.zagolovok("Content-Length"), "0");
        EXPECT_EQ(o.telo, "");
    }
}

TEST_F(OknoServer, PadenieObrabotchikaDaet500IStrokuZhurnala) {
    // The route is added to a running server and named without the secret, though the request must
    // still carry it.
    okno_->marshrut("GET", "/api/padenie",
                    [](const okno::Vyzov&) -> okno::Otvet { throw std::runtime_error("сломалось"); });
    // Startup has already written to the log, so the test counts growth from here instead of
    // expecting one line in total.
    const std::size_t bylo = log_.stroki().size();
    const Otklik o = obmen(port_, get(s("/api/padenie"), host_));
    EXPECT_EQ(o.status, 500);
    EXPECT_EQ(o.telo, R"({"error": "vnutri"})");
    // The log is read right after the answer with no waiting, so the server has to write the line
    // before it finishes answering.
    const auto stroki = log_.stroki();
    ASSERT_EQ(stroki.size(), bylo + 1);
    // rfind with position 0 matches only at the start of the line. The path is logged as the route
    // names it, without the secret.
    EXPECT_EQ(stroki.back().rfind("окно: GET /api/padenie: ", 0), 0u) << stroki.back();
    EXPECT_NE(stroki.back().find("сломалось"), std::string::npos);
    // Requests that succeed or are refused write nothing.
    obmen(port_, get(s("/api/nety"), host_));
    obmen(port_, get("/nety", host_));
    EXPECT_EQ(log_.stroki().size(), bylo + 1);
}

TEST_F(OknoServer, AdresnyyFaylTolkoDlyaVladeltsaIPerepisyvaetsyaPriStarte) {
    const auto put = papka_ / "okno.json";
    struct stat st {};
    ASSERT_EQ(::stat(put.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json j = Json::parse(test::prochitat(put));
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j["url"], okno_->url());
    EXPECT_EQ(j["pid"], nomer_processa());
    EXPECT_EQ(okno_->url(), "http://127.0.0.1:" + std::to_string(port_) + "/" + sekret_ + "/");
    // These characters can stand in a URL path without escaping. The cast matters because isalnum
    // is undefined for negative char values.
    for (char c : sekret_) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    EXPECT_TRUE(
        log_.est("окно: http://127.0.0.1:" + std::to_string(port_) + "/… (адрес с секретом — okno.json)"));

    // A second server on the same folder replaces the file while the first still runs, and it has
    // an address of its own.
    Okno vtoroe(papka_.put(), log_.funkciya(), [] { return true; }, {});
    EXPECT_EQ(Json::parse(test::prochitat(put))["url"], vtoroe.url());
    EXPECT_NE(vtoroe.url(), okno_->url());
}

TEST_F(OknoServer, DolgoeOzhidanieOtvechaetNaPokazIzDrugogoPotoka) {
    Otklik o;
    // Either thread may get there first. If the show wins, the counter is already 1 and n=0 is out
    // of date, so the answer is immediate; otherwise the request waits for the show. Both ways
    // give the same body.
    std::thread zhdushchiy([&] { o = obmen(port_, get(s("/api/okno/zhdat?n=0"), host_)); });
    std::thread tray([&] { okno_->pokazat("istoriya"); });
    tray.join();
    // The join must precede reading o, which the waiting thread writes.
    zhdushchiy.join();
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.telo, R"({"n": 1, "razdel": "istoriya"})");
    // A counter that is not a number counts as never seen: the answer comes at once.
    EXPECT_EQ(obmen(port_, get(s("/api/okno/zhdat?n=abc"), host_)).telo, R"({"n": 1, "razdel": "istoriya"})");
    // With the current counter and no show request the record comes back unchanged.
    const okno::Pokaz p = okno_->zhdat_zaprosa(1, 0.01);
    EXPECT_EQ(p.n, 1);
    EXPECT_EQ(p.razdel, "istoriya");
    okno_->pokazat();
    okno_->pokazat();
    // Two shows move the counter from 1 to 3, and a waiter that last saw 1 gets the latest record,
    // not the one in between.
    EXPECT_EQ(okno_->zhdat_zaprosa(1).n, 3);
}

TEST_F(OknoServer, RazdelPokazaIOtvetPokaza) {
    struct Sluchay {
        bool voshel;
        std::optional<std::string> razdel;
        std::string adres_konec;
    };
    // An unknown or absent section leads to "#vhod" when signed out and to the bare page when
    // signed in. A known section is kept in both states, as "istoriya" shows.
    const std::vector<Sluchay> sluchai = {
        {false, std::string("nety"), "/#vhod"},
        {false, std::nullopt, "/#vhod"},
        {true, std::string("nety"), "/"},
        {true, std::nullopt, "/"},
        {true, std::string("nastroyki"), "/#nastroyki"},
        {false, std::string("istoriya"), "/#istoriya"},
    };
    for (std::size_t i = 0; i < sluchai.size(); ++i) {
        voshel_ = sluchai[i].voshel;
        okno_->pokazat(sluchai[i].razdel);
        // Waiting for i + 1 records before the next show keeps pokazy_[i] matched to case i.
        // ASSERT stops the test before an index out of range, and zamok_ is taken only after the
        // wait because skolko_pokazov needs it.
        ASSERT_TRUE(dozhdatsya([&] { return skolko_pokazov() == i + 1; }));
        std::lock_guard<std::mutex> z(zamok_);
        EXPECT_EQ(pokazy_[i].first,
                  "http://127.0.0.1:" + std::to_string(port_) + "/" + sekret_ + sluchai[i].adres_konec)
            << i;
    }
    // The text returned by the callback is logged after the callback ends, so seeing the record
    // does not yet mean the line is there.
    EXPECT_TRUE(dozhdatsya([&] { return log_.est("окно: показано"); }));
    {
        // The inner scope releases the lock before the next show, whose callback needs it.
        std::lock_guard<std::mutex> z(zamok_);
        oshibka_pokaza_ = "не вышло";
    }
    okno_->pokazat("vhod");
    // The failure carried the address; the journal keeps it without the secret.
    EXPECT_TRUE(dozhdatsya([&] { return log_.est("окно не открылось: "); }));
    EXPECT_TRUE(log_.est("не вышло http://127.0.0.1:" + std::to_string(port_) + "/…/#vhod"));
}

TEST_F(OknoServer, StranicaZhivaShestSekund) {
    EXPECT_FALSE(okno_->stranica_zhiva());
    okno_->otmetit_stranicu();
    EXPECT_TRUE(okno_->stranica_zhiva());
    // The page counts as alive at 5.9 seconds after the mark and no longer at 5.9 + 0.1 = 6, so
    // the limit itself is excluded. The hand-moved clock makes this exact without sleeping.
    chasy_.sdvinut(5.9);
    EXPECT_TRUE(okno_->stranica_zhiva());
    chasy_.sdvinut(0.1);
    EXPECT_FALSE(okno_->stranica_zhiva());
    // A new mark revives the page, and the show callback must then receive true as its second
    // argument.
    okno_->otmetit_stranicu();
    okno_->pokazat("istoriya");
    ASSERT_TRUE(dozhdatsya([&] { return skolko_pokazov() == 1; }));
    std::lock_guard<std::mutex> z(zamok_);
    EXPECT_TRUE(pokazy_[0].second);
}

TEST_F(OknoServer, PustyeSoedineniyaNeZaderzhivayutZapros) {
    // Taken before the clients connect, so threads the server already runs are part of the
    // baseline.
    const int do_ = potokov();
    std::vector<std::unique_ptr<os::Tcp>> pustye;
    for (int i = 0; i < 300; ++i) pustye.push_back(os::Tcp::soedinit("127.0.0.1", port_, 10));
    // A request that arrives a few bytes at a time and never ends.
    auto kapli = os::Tcp::soedinit("127.0.0.1", port_, 10);
    // The head stops inside a header name, so this connection stays open with an unfinished
    // request while the next one is served.
    kapli->pisat("GET " + s("/"), os::srok_cherez(10));
    kapli->pisat(" HTTP/1.1\r\nHo", os::srok_cherez(10));
    const Otklik o = obmen(port_, get(s("/api/okno/zhdat?n=-1"), host_));
    EXPECT_EQ(o.status, 200);
    // The number of threads is bounded by the connection limit, not by how many clients have
    // connected.
    EXPECT_LE(potokov(), do_ + static_cast<int>(okno::PREDEL_SOEDINENIY) + 2);
    pustye.clear();
    kapli.reset();
    // Threads end some time after their clients disconnect, so the return to the baseline is
    // polled.
    EXPECT_TRUE(dozhdatsya([&] { return potokov() <= do_; })) << potokov() << " > " << do_;
}

}  // namespace
}  // namespace talvo
