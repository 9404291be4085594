// The stand over real sockets: what a client relies on of the operator's services.
#include "propusk.h"
#include "stend_fixture.h"
#include "ws_klient.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

using nlohmann::json;
using talvo::test::http;
using talvo::test::HttpOtvet;
using talvo::test::Stend;
using talvo::test::WsKlient;

extern char** environ;

namespace {

const std::string OBRAZCY = STEND_OBRAZCY;

std::string prochitat(const std::string& put) {
    std::ifstream f(put, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string obrazec(const std::string& imya) {
    const std::string put = OBRAZCY + "/" + imya;
    return std::filesystem::exists(put) ? prochitat(put) : std::string();
}

// A 16 kHz mono PCM16 WAV of n samples of a constant level (0: silence).
std::string wav(std::size_t n, int16_t uroven = 0, int16_t drozh = 0) {
    std::string w;
    const auto u32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) w += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    const auto u16 = [&](uint16_t v) {
        w += static_cast<char>(v & 0xFF);
        w += static_cast<char>(v >> 8);
    };
    const auto d = static_cast<uint32_t>(n * 2);
    w += "RIFF";
    u32(36 + d);
    w += "WAVE";
    w += "fmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    w += "data";
    u32(d);
    for (std::size_t i = 0; i < n; ++i)
        u16(static_cast<uint16_t>((i / 8) % 2 ? uroven + drozh : uroven - drozh));
    return w;
}

std::string pcm_iz_wav(const std::string& w) {
    return w.substr(44);
}

std::vector<std::string> json_tip() {
    return {"Content-Type: application/json"};
}

HttpOtvet post_json(const Stend& s, const std::string& put, const json& telo,
                    std::vector<std::string> z = json_tip()) {
    return http("POST", s.base() + put, telo.dump(), z, s.ca());
}

HttpOtvet rasshifrovat(const Stend& s, const std::string& token, const std::string& telo,
                       const std::string& tip, const std::string& query = "client=talvo-desktop&lang=en") {
    return http("POST", s.base() + "/v2/transcribe?" + query, telo,
                {"Authorization: Bearer " + token, "Content-Type: " + tip}, s.ca());
}

std::string live_adres(const Stend& s, const std::string& token, const std::string& speed = "fast",
                       const std::string& lang = "en") {
    return s.ws() + "/v2/live?token=" + token + "&rate=16000&codec=pcm&speed=" + speed +
           "&polish=off&client=talvo-desktop&ver=0.6.2&lang=" + lang;
}

// Streams PCM in chunks of 100 ms, then end.
void strimit(WsKlient& k, const std::string& pcm) {
    for (std::size_t i = 0; i < pcm.size(); i += 3200) k.binarno(pcm.substr(i, 3200));
    k.tekst(R"({"event":"end"})");
}

// The last journal record of this path.
json zapis(const Stend& s, const std::string& put) {
    json posl;
    for (const auto& z : s.zhurnal())
        if (z["put"] == put) posl = z;
    return posl;
}

std::string sha_b64url(const std::string& s);  // below

}  // namespace

// ---- start, ready line, stop -------------------------------------------------------------------

TEST(StendStart, ReadyLineIsExactlyOneJsonLineAndSignalsEndItWithZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        Stend s({"--stt", "tekst:x"});
        EXPECT_TRUE(std::regex_match(
            s.stroka_gotovnosti(),
            std::regex(
                R"(\{"base": "http://127\.0\.0\.1:\d+", "ws": "ws://127\.0\.0\.1:\d+", "pid": \d+\})")))
            << s.stroka_gotovnosti();
        EXPECT_EQ(json::parse(s.stroka_gotovnosti())["pid"], s.pid());
        EXPECT_EQ(http("GET", s.base() + "/health").status, 200);
        const int st = s.ostanovit(sig);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
}

TEST(StendStart, SignalWithRequestsInFlightStillEndsWithZero) {
    Stend s({"--stt", "tekst:x"});
    const std::string token = s.voyti()["access_token"];
    s.sboy({{"put", "/v2/transcribe"}, {"zaderzhka_ms", 600000}});
    s.sboy({{"put", "/v2/live"}, {"zaderzhka_ms", 600000}});
    HttpOtvet visit;
    std::thread zapros([&] { visit = rasshifrovat(s, token, wav(8000, 0, 3000), "audio/wav"); });
    WsKlient k(live_adres(s, token));
    ASSERT_EQ((*k.chitat())["event"], "ready");
    strimit(k, pcm_iz_wav(wav(8000, 0, 3000)));
    ASSERT_EQ((*k.chitat())["event"], "working");
    // The live session waits before its final answer; the batch request waits too (or never got in).
    const int st = s.ostanovit(SIGTERM);
    zapros.join();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(visit.status, 200);
}

// Runs the stand with these arguments to its end (bounded: killed after 20 s): its exit status and what
// it wrote on standard output and standard error together.
std::pair<int, std::string> do_kontsa(const std::vector<std::string>& argumenty) {
    int truba[2];
    if (pipe2(truba, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t d;
    posix_spawn_file_actions_init(&d);
    posix_spawn_file_actions_adddup2(&d, truba[1], 1);
    posix_spawn_file_actions_adddup2(&d, truba[1], 2);
    std::vector<std::string> vse{talvo::test::put_stenda()};
    vse.insert(vse.end(), argumenty.begin(), argumenty.end());
    std::vector<char*> argv;
    for (auto& a : vse) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, vse[0].c_str(), &d, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&d);
    close(truba[1]);
    std::string vyvod;
    if (r != 0) {
        close(truba[0]);
        throw std::runtime_error("стенд не запустился (" + vse[0] + "): " + std::strerror(r));
    }
    const auto srok = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const auto ostalos =
            std::chrono::duration_cast<std::chrono::milliseconds>(srok - std::chrono::steady_clock::now())
                .count();
        if (ostalos <= 0) break;
        pollfd p{truba[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(ostalos)) <= 0) continue;
        char b[512];
        const ssize_t n = read(truba[0], b, sizeof b);
        if (n <= 0) break;
        vyvod.append(b, static_cast<std::size_t>(n));
    }
    close(truba[0]);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) {  // still running after its output closed or the bound
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return {status, vyvod};
}

// Each wrong argument: exit 2 and one line that names it. The stand is there (a missing binary would
// fail to start, which is not this refusal).
TEST(StendStart, BadArgumentsFailWithAClearWord) {
    ASSERT_TRUE(std::filesystem::exists(talvo::test::put_stenda())) << talvo::test::put_stenda();
    struct Sluchay {
        std::vector<std::string> argumenty;
        std::string slovo;  // what the message must name
    };
    for (const Sluchay& c :
         {Sluchay{{"--port", "x"}, "--port"}, Sluchay{{"--stt", "nichego"}, "'nichego'"},
          Sluchay{{"--polzovatel", "a@b:c:gold"}, "'gold'"}, Sluchay{{"--neznakomyy"}, "'--neznakomyy'"}}) {
        const auto [status, vyvod] = do_kontsa(c.argumenty);
        ASSERT_TRUE(WIFEXITED(status)) << c.slovo << ": " << status;
        EXPECT_EQ(WEXITSTATUS(status), 2) << c.slovo << ": " << vyvod;
        EXPECT_EQ(vyvod.rfind("talvo-stend: ", 0), 0u) << vyvod;
        EXPECT_NE(vyvod.find(c.slovo), std::string::npos) << vyvod;
        EXPECT_EQ(vyvod.find('\n'), vyvod.size() - 1) << "one line: " << vyvod;
    }
    // The fixture refuses them too.
    EXPECT_THROW(Stend s({"--port", "x"}), std::runtime_error);
}

// ---- speech: batch and live ---------------------------------------------------------------------

class StendRech : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_ = new Stend({"--stt", "auto"}); }
    static void TearDownTestSuite() {
        delete s_;
        s_ = nullptr;
    }
    void SetUp() override {
        if (obrazec("lisa.wav").empty()) TALVO_PROPUSK("no spoken sample (flite, sox, opusenc)");
        s_->sbros();
        token_ = s_->voyti()["access_token"];
    }
    static Stend* s_;
    std::string token_;
};
Stend* StendRech::s_ = nullptr;

TEST_F(StendRech, WavAndOggOpusGiveTheSameTextWithLazyDog) {
    const auto a = rasshifrovat(*s_, token_, obrazec("lisa.wav"), "audio/wav");
    const auto b = rasshifrovat(*s_, token_, obrazec("lisa.opus"), "audio/ogg");
    ASSERT_EQ(a.status, 200) << a.telo;
    ASSERT_EQ(b.status, 200) << b.telo;
    EXPECT_NE(a.json()["text"].get<std::string>().find("lazy dog"), std::string::npos) << a.telo;
    EXPECT_EQ(a.json()["text"], b.json()["text"]);
    // Billed duration: WAV samples, and Ogg's last granule minus pre-skip: the same length.
    const auto zh = s_->zhurnal();
    ASSERT_EQ(zh.size(), 3u);  // door, WAV, Ogg
    EXPECT_EQ(zh[1]["content_type"], "audio/wav");
    EXPECT_EQ(zh[2]["content_type"], "audio/ogg");
    EXPECT_NEAR(zh[1]["dlit_s"].get<double>(), (obrazec("lisa.wav").size() - 44) / 32000.0, 1e-6);
    EXPECT_NEAR(zh[2]["dlit_s"].get<double>(), zh[1]["dlit_s"].get<double>(), 1e-6);
    EXPECT_EQ(zh[2]["tekst"], b.json()["text"]);
    EXPECT_EQ(zh[2]["bajt"], obrazec("lisa.opus").size());
    EXPECT_GE(zh[2]["t_otvet"].get<double>(), zh[2]["t"].get<double>());
    // Nothing carries over between requests: the same audio after another gives the same text.
    EXPECT_EQ(rasshifrovat(*s_, token_, obrazec("lisa.wav"), "audio/wav").json()["text"], a.json()["text"]);
}

TEST_F(StendRech, LiveSessionGivesTheSameTextAndSilenceIsEmptyInput) {
    const auto batch = rasshifrovat(*s_, token_, obrazec("lisa.wav"), "audio/wav").json()["text"];
    {
        WsKlient k(live_adres(*s_, token_));
        const auto ready = k.chitat();
        ASSERT_TRUE(ready);
        EXPECT_EQ(*ready, json({{"event", "ready"}, {"route", "fast"}}));
        k.ping();  // the gateway answers pings while it listens
        strimit(k, pcm_iz_wav(obrazec("lisa.wav")));
        const auto working = k.chitat();
        ASSERT_TRUE(working);
        EXPECT_EQ((*working)["event"], "working");
        EXPECT_GT((*working)["deadlineMs"].get<long long>(), 0);
        const auto fin = k.chitat();
        ASSERT_TRUE(fin);
        EXPECT_EQ((*fin)["event"], "final");
        EXPECT_EQ((*fin)["text"], batch);
        EXPECT_EQ((*fin)["route"], "fast");
    }
    WsKlient k(live_adres(*s_, token_, "fast", "ru"));
    ASSERT_TRUE(k.chitat());
    strimit(k, pcm_iz_wav(wav(16000)));
    ASSERT_EQ((*k.chitat())["event"], "working");
    const auto e = k.chitat();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["event"], "error");
    EXPECT_EQ((*e)["reason"], "empty_input_transcription");
    EXPECT_EQ((*e)["detail"], "Речи не слышно");
}

// ---- the password door, refresh, device limit ---------------------------------------------------

TEST(StendVhod, DoorGivesASignedTokenPairAndRefusesAWrongPair) {
    Stend s({"--stt", "tekst:x", "--access-s", "1234", "--polzovatel", "p@example.com:sekret:premium:5"});
    const auto t = s.voyti("p@example.com", "sekret", "ustr-1");
    EXPECT_EQ(t["expires_in"], 1234);
    EXPECT_EQ(t["tier"], "premium");
    EXPECT_EQ(t["email"], "p@example.com");
    EXPECT_FALSE(t["refresh_token"].get<std::string>().empty());
    // The access token is a JWT whose payload carries tier and premium_minutes.
    const std::string a = t["access_token"];
    ASSERT_EQ(std::count(a.begin(), a.end(), '.'), 2);
    std::string seredina = a.substr(a.find('.') + 1, a.rfind('.') - a.find('.') - 1);
    for (auto& c : seredina) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (seredina.size() % 4) seredina += '=';
    std::string dannye(seredina.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(dannye.data()),
                                  reinterpret_cast<const unsigned char*>(seredina.data()),
                                  static_cast<int>(seredina.size()));
    const auto p =
        json::parse(dannye.substr(0, static_cast<std::size_t>(std::max(n, 0))).c_str(), nullptr, false);
    EXPECT_EQ(p["tier"], "premium");
    EXPECT_DOUBLE_EQ(p["premium_minutes"].get<double>(), 5.0);
    // A forged signature is refused.
    const std::string poddelka = a.substr(0, a.rfind('.') + 1) + "AAAA";
    EXPECT_EQ(http("GET", s.base() + "/api/client/svodka", "", {"Authorization: Bearer " + poddelka}).status,
              401);
    const auto sv = http("GET", s.base() + "/api/client/svodka", "", {"Authorization: Bearer " + a});
    ASSERT_EQ(sv.status, 200);
    EXPECT_EQ(sv.json(), json({{"email", "p@example.com"}, {"tier", "premium"}, {"premium_minutes", 5.0}}));

    for (const auto& [email, parol] : std::vector<std::pair<std::string, std::string>>{
             {"p@example.com", "ne-tot"}, {"net@example.com", "sekret"}, {"test@example.com", "test"}}) {
        const auto o =
            post_json(s, "/api/client/token", {{"email", email}, {"password", parol}, {"device_id", "d"}});
        EXPECT_EQ(o.status, 401) << email;
    }
    EXPECT_EQ(http("POST", s.base() + "/api/client/token", "{not json", json_tip()).status, 400);
}

TEST(StendVhod, DoorCallsArelimitedPerAddressAndResetClearsTheCount) {
    Stend s({"--stt", "tekst:x"});
    const json telo = {{"email", "test@example.com"}, {"password", "plohoy"}, {"device_id", "d"}};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(post_json(s, "/api/client/token", telo).status, 401) << i;
    const auto o =
        post_json(s, "/api/client/token", telo, {"Content-Type: application/json", "Accept-Language: en"});
    EXPECT_EQ(o.status, 429);
    EXPECT_EQ(o.json()["message"], "Too many login attempts — wait a few minutes");
    s.sbros();
    EXPECT_EQ(post_json(s, "/api/client/token", telo).status, 401);
}

TEST(StendVhod, DeviceLimitCountsOtherDevicesOnly) {
    Stend s({"--stt", "tekst:x", "--predel-ustroystv", "2"});
    s.voyti("test@example.com", "test", "a");
    s.voyti("test@example.com", "test", "b");
    s.voyti("test@example.com", "test", "a");  // the same device again is no new one
    const auto o = post_json(s, "/api/client/token",
                             {{"email", "test@example.com"}, {"password", "test"}, {"device_id", "c"}});
    EXPECT_EQ(o.status, 403);
    EXPECT_EQ(o.json()["error"], "device_limit");
    EXPECT_EQ(o.json()["limit"], 2);
}

// Signs in on the cabinet page and revokes a device with its own form.
TEST(StendVhod, RevokingInTheCabinetEndsRefreshAndAccess) {
    Stend s({"--stt", "tekst:x"});
    const auto t = s.voyti("test@example.com", "test", "talvo-desktop-otzyv");
    const json obnovit = {{"refresh_token", t["refresh_token"]}, {"device_id", "talvo-desktop-otzyv"}};
    const auto r = post_json(s, "/api/token/refresh", obnovit);
    ASSERT_EQ(r.status, 200) << r.telo;
    EXPECT_EQ(r.json()["tier"], "free");
    EXPECT_FALSE(r.json().contains("refresh_token"));

    // Without a session the cabinet shows its sign-in form.
    EXPECT_NE(http("GET", s.base() + "/cabinet/devices").telo.find("name=\"password\""), std::string::npos);
    const auto vhod = http("POST", s.base() + "/cabinet/vhod",
                           "email=test%40example.com&password=test&dalee=%2Fcabinet%2Fdevices",
                           {"Content-Type: application/x-www-form-urlencoded"});
    ASSERT_EQ(vhod.status, 302);
    EXPECT_EQ(vhod.zagolovki.at("location"), "/cabinet/devices");
    const std::string kuki =
        vhod.zagolovki.at("set-cookie").substr(0, vhod.zagolovki.at("set-cookie").find(';'));
    const auto spisok = http("GET", s.base() + "/cabinet/devices", "", {"Cookie: " + kuki});
    ASSERT_EQ(spisok.status, 200);
    EXPECT_NE(spisok.telo.find("talvo-desktop-otzyv"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(spisok.telo, m, std::regex("name=\"sessiya\" value=\"([^\"]+)\"")));
    const std::string sessiya = m[1];
    // A form without the page's session field is refused (another site cannot revoke).
    EXPECT_EQ(http("POST", s.base() + "/cabinet/devices/otozvat", "device_id=talvo-desktop-otzyv",
                   {"Cookie: " + kuki, "Content-Type: application/x-www-form-urlencoded"})
                  .status,
              403);
    EXPECT_EQ(post_json(s, "/api/token/refresh", obnovit).status, 200);
    const auto otzyv = http("POST", s.base() + "/cabinet/devices/otozvat",
                            "sessiya=" + sessiya + "&device_id=talvo-desktop-otzyv",
                            {"Cookie: " + kuki, "Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(otzyv.status, 302);
    EXPECT_EQ(post_json(s, "/api/token/refresh", obnovit).status, 401);
    EXPECT_EQ(rasshifrovat(s, t["access_token"], wav(8000, 3000, 2000), "audio/wav").status, 401);
    EXPECT_EQ(
        http("GET", s.base() + "/cabinet/devices", "", {"Cookie: " + kuki}).telo.find("talvo-desktop-otzyv"),
        std::string::npos);
}

// ---- the browser login with PKCE ----------------------------------------------------------------

namespace {

struct Brauzer {
    const Stend& s;
    std::string redirect = "http://127.0.0.1:45678/cb";
    std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    std::string state = "sostoyanie-123";

    std::string zapros() const {
        return "redirect_uri=" + std::string("http%3A%2F%2F127.0.0.1%3A45678%2Fcb") +
               "&code_challenge=" + sha_b64url(verifier) + "&code_challenge_method=S256&state=" + state +
               "&device_id=talvo-desktop-b";
    }
    // Signs in on the page and presses the given button; the answer to that press.
    HttpOtvet proyti(const std::string& knopka, const std::string& email = "test%40example.com",
                     const std::string& parol = "test") const {
        const auto forma = std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded"};
        const auto vhod = http("POST", s.base() + "/devices/computer",
                               zapros() + "&shag=vhod&email=" + email + "&password=" + parol, forma);
        std::smatch m;
        if (!std::regex_search(vhod.telo, m, std::regex("name=\"sessiya\" value=\"([^\"]+)\""))) return vhod;
        return http("POST", s.base() + "/devices/computer",
                    zapros() + "&shag=" + knopka + "&sessiya=" + std::string(m[1]), forma);
    }
    std::string kod(const HttpOtvet& o) const {
        std::smatch m;
        const std::string l = o.zagolovki.count("location") ? o.zagolovki.at("location") : "";
        return std::regex_search(l, m, std::regex("[?&]code=([^&]+)")) ? std::string(m[1]) : "";
    }
    HttpOtvet obmen(const std::string& k, const std::string& v, const std::string& r) const {
        return post_json(s, "/api/client/code",
                         {{"code", k},
                          {"code_verifier", v},
                          {"redirect_uri", r},
                          {"device_id", "talvo-desktop-b"},
                          {"platform", "linux"},
                          {"name", "t"}});
    }
};

}  // namespace

TEST(StendBrauzer, LoginConfirmRedirectsWithCodeAndStateAndTheCodeWorksOnce) {
    Stend s({"--stt", "tekst:x"});
    Brauzer b{s};
    const auto stranica =
        http("GET", s.base() + "/devices/computer?" + b.zapros(), "", {"Accept-Language: ru"});
    ASSERT_EQ(stranica.status, 200);
    EXPECT_NE(stranica.zagolovki.at("content-type").find("text/html"), std::string::npos);
    EXPECT_NE(stranica.telo.find("name=\"password\""), std::string::npos);

    EXPECT_EQ(b.proyti("da", "test%40example.com", "plohoy").status, 200);  // the form again, with the error
    const auto o = b.proyti("da");
    ASSERT_EQ(o.status, 302) << o.telo;
    const std::string l = o.zagolovki.at("location");
    EXPECT_EQ(l.rfind("http://127.0.0.1:45678/cb?code=", 0), 0u) << l;
    EXPECT_NE(l.find("&state=sostoyanie-123"), std::string::npos) << l;
    const auto t = b.obmen(b.kod(o), b.verifier, b.redirect);
    ASSERT_EQ(t.status, 200) << t.telo;
    EXPECT_FALSE(t.json()["access_token"].get<std::string>().empty());
    EXPECT_FALSE(t.json()["refresh_token"].get<std::string>().empty());
    EXPECT_EQ(t.json()["email"], "test@example.com");
    EXPECT_EQ(b.obmen(b.kod(o), b.verifier, b.redirect).status, 400);  // one time only
}

TEST(StendBrauzer, WrongVerifierOrRedirectBurnsTheCode) {
    Stend s({"--stt", "tekst:x"});
    Brauzer b{s};
    const auto o1 = b.proyti("da");
    const auto plohoy = b.obmen(b.kod(o1), "ne-tot-verifier-ne-tot-verifier-ne-tot-verif", b.redirect);
    EXPECT_EQ(plohoy.status, 400);
    EXPECT_EQ(plohoy.json()["error"], "invalid_grant");
    EXPECT_EQ(b.obmen(b.kod(o1), b.verifier, b.redirect).status, 400);
    const auto o2 = b.proyti("da");
    EXPECT_EQ(b.obmen(b.kod(o2), b.verifier, "http://127.0.0.1:45679/cb").status, 400);
    EXPECT_EQ(b.obmen(b.kod(o2), b.verifier, b.redirect).status, 400);
    EXPECT_EQ(b.obmen("vydumannyy", b.verifier, b.redirect).status, 400);
}

TEST(StendBrauzer, DeclineSendsErrorAndForeignRedirectIsRefused) {
    Stend s({"--stt", "tekst:x"});
    Brauzer b{s};
    const auto o = b.proyti("net");
    ASSERT_EQ(o.status, 302);
    EXPECT_EQ(o.zagolovki.at("location"),
              "http://127.0.0.1:45678/cb?error=access_denied&state=sostoyanie-123");
    std::string chuzhoy = b.zapros();
    chuzhoy.replace(chuzhoy.find("http%3A%2F%2F127.0.0.1"), 22, "https%3A%2F%2Fevil.example");
    const auto p = http("GET", s.base() + "/devices/computer?" + chuzhoy);
    EXPECT_EQ(p.status, 400);
    EXPECT_EQ(p.zagolovki.count("location"), 0u);
    for (const std::string r : {"ok", "limit", "cancel", "error"}) {
        const auto d = http("GET", s.base() + "/devices/computer/done?r=" + r, "", {"Accept-Language: en"});
        EXPECT_EQ(d.status, 200);
        EXPECT_NE(d.telo.find("data-r=\"" + r + "\""), std::string::npos);
    }
}

// ---- batch refusals and quota -------------------------------------------------------------------

TEST(StendBatch, RefusalsCarryTheirStatusErrorAndDetailInTheAskedLanguage) {
    Stend s({"--stt", "tekst:privet"});
    const std::string token = s.voyti()["access_token"];
    struct Sluchay {
        std::string token, telo, tip, lang;
        long status;
        std::string error, detail;
    };
    const std::string dlinnaya = wav(16000 * 601);
    for (const auto& c : std::vector<Sluchay>{
             {"plohoy", wav(16000, 3000, 2000), "audio/wav", "en", 401, "unauthorized",
              "The login has expired or was revoked — log in again"},
             {token, "RIFF....WAVEnothing", "audio/wav", "ru", 400, "bad_audio",
              "Сервис не смог прочитать запись"},
             {token, "OggS not really", "audio/ogg", "en", 400, "bad_audio",
              "The service could not read the recording"},
             {token, wav(100, 0), "text/plain", "en", 400, "bad_audio",
              "The service could not read the recording"},
             {token, dlinnaya, "audio/wav", "ru", 413, "too_long", "Запись слишком длинная (больше 600 с)"},
         }) {
        const auto o = rasshifrovat(s, c.token, c.telo, c.tip, "client=talvo-desktop&lang=" + c.lang);
        EXPECT_EQ(o.status, c.status) << c.error << " " << o.telo;
        EXPECT_EQ(o.json()["error"], c.error);
        EXPECT_EQ(o.json()["detail"], c.detail);
    }
    // Silence gives the empty text; sound gives the fixed text.
    EXPECT_EQ(rasshifrovat(s, token, wav(16000), "audio/wav").json()["text"], "");
    EXPECT_EQ(rasshifrovat(s, token, wav(16000, 0, 3000), "audio/wav").json()["text"], "privet");
}

TEST(StendBatch, QuotaRunsOutForPremiumRequestsOnlyAndLiveFallsToEconom) {
    Stend s({"--stt", "tekst:privet", "--polzovatel", "q@example.com:q:free:0.05"});  // 3 seconds
    const std::string token = s.voyti("q@example.com", "q")["access_token"];
    const std::string chetyre = wav(16000 * 4, 0, 3000);
    EXPECT_EQ(rasshifrovat(s, token, chetyre, "audio/wav").status, 200);  // minutes left before it: served
    const auto o = rasshifrovat(s, token, chetyre, "audio/wav", "client=talvo-desktop&lang=ru");
    EXPECT_EQ(o.status, 429);
    EXPECT_EQ(o.json()["error"], "quota_exceeded");
    EXPECT_EQ(o.json()["detail"], "Минуты тарифа закончились");
    EXPECT_EQ(
        rasshifrovat(s, token, chetyre, "audio/wav", "client=talvo-desktop&speed=econom&lang=en").status,
        200);
    EXPECT_EQ(http("GET", s.base() + "/api/client/svodka", "", {"Authorization: Bearer " + token})
                  .json()["premium_minutes"],
              0.0);
    WsKlient k(live_adres(s, token));
    EXPECT_EQ(*k.chitat(), json({{"event", "ready"}, {"route", "econom"}}));
}

// ---- the other services -------------------------------------------------------------------------

TEST(StendUslugi, ServersModesFeedHubAndHealth) {
    Stend s({"--stt", "tekst:x"});
    const auto sv = http("GET", s.base() + "/api/servery").json();
    EXPECT_EQ(sv, json({{"schema", 1},
                        {"gateway_ws", s.ws()},
                        {"gateway", s.base()},
                        {"batch", s.base()},
                        {"video", s.base()},
                        {"region", "stend"}}));
    for (const std::string lang : {"ru", "en", "de"}) {
        const auto m = http("GET", s.base() + "/v2/modes?lang=" + lang).json();
        ASSERT_TRUE(m["modes"].is_array());
        ASSERT_FALSE(m["modes"].empty());
        for (const auto& x : m["modes"]) EXPECT_FALSE(x["name"].get<std::string>().empty());
    }
    EXPECT_EQ(http("GET", s.base() + "/v2/modes?lang=ru").json()["modes"][0]["name"], "Эконом");
    EXPECT_EQ(http("GET", s.base() + "/download/version-linux.json").json()["version"], "0.0.0");
    const json lenta = {{"version", "9.9.9"},
                        {"download_url", s.base() + "/download/x.exe"},
                        {"sha256", std::string(64, 'a')}};
    ASSERT_EQ(post_json(s, "/_stend/lenta", {{"platform", "windows"}, {"lenta", lenta}}).status, 200);
    EXPECT_EQ(http("GET", s.base() + "/download/version-windows.json").json(), lenta);
    EXPECT_EQ(http("GET", s.base() + "/download/version-linux.json").json()["version"], "0.0.0");
    EXPECT_EQ(http("GET", s.base() + "/download/..%2Fsostoyanie.json").status, 404);

    const json zapis_huba = {
        {"t", 1.5}, {"v", "0.6.2"}, {"metka", ""}, {"msg", "строка"}, {"line", "2025 строка"}};
    EXPECT_EQ(http("POST", s.base() + "/api/log/linux-3f2a9c1e", zapis_huba.dump(), json_tip()).status, 401);
    EXPECT_EQ(http("POST", s.base() + "/api/log/linux-3f2a9c1e", zapis_huba.dump(),
                   {"Content-Type: application/json", "X-Hub-Token: hub-sekret"})
                  .status,
              200);
    const auto hub = http("GET", s.base() + "/_stend/hub").json()["zapisi"];
    ASSERT_EQ(hub.size(), 1u);
    EXPECT_EQ(hub[0], json({{"klyuch", "linux-3f2a9c1e"}, {"token", "hub-sekret"}, {"zapis", zapis_huba}}));
    EXPECT_EQ(http("GET", s.base() + "/health").json()["status"], "ok");
    EXPECT_EQ(http("GET", s.base() + "/nichego").status, 404);
}

// ---- faults of the control table ----------------------------------------------------------------

TEST(StendSboi, StatusBodyDelayTimesAndReset) {
    Stend s({"--stt", "tekst:privet"});
    const std::string token = s.voyti()["access_token"];
    const std::string zvuk = wav(16000, 0, 3000);
    s.sboy(json::array({{{"put", "/v2/transcribe"}, {"status", 503}, {"telo", {{"error", "x"}}}, {"raz", 2}},
                        {{"put", "/v2/"}, {"status", 424}}}));
    EXPECT_EQ(rasshifrovat(s, token, zvuk, "audio/wav").telo, R"({"error":"x"})");
    EXPECT_EQ(rasshifrovat(s, token, zvuk, "audio/wav").status, 503);
    const auto n = rasshifrovat(s, token, zvuk, "audio/wav", "lang=ru");  // the next queued fault
    EXPECT_EQ(n.status, 424);
    EXPECT_EQ(n.json(),
              json({{"error", "stt_unavailable"}, {"detail", "Распознавание речи временно недоступно"}}));
    EXPECT_EQ(rasshifrovat(s, token, zvuk, "audio/wav").status, 200);  // all used up

    s.sboy({{"put", "/health"}, {"status", 500}, {"telo", "upal"}, {"raz", 0}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http("GET", s.base() + "/health").telo, "upal");
    s.sbros();
    EXPECT_EQ(http("GET", s.base() + "/health").status, 200);
    EXPECT_TRUE(s.zhurnal().size() == 1u);  // the reset cleared the journal too

    s.sboy({{"put", "/health"}, {"zaderzhka_ms", 300}});
    EXPECT_EQ(http("GET", s.base() + "/health").status, 200);  // late but whole
    s.sboy({{"put", "/v2/transcribe"}, {"obryv", true}});
    const auto o = rasshifrovat(s, token, zvuk, "audio/wav");
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.oshibka.empty());
    s.sboy({{"put", "/api/client/token"}, {"status", 403}});
    const auto d = post_json(s, "/api/client/token",
                             {{"email", "test@example.com"}, {"password", "test"}, {"device_id", "x"}});
    EXPECT_EQ(d.json()["error"], "device_limit");
    EXPECT_EQ(d.json()["limit"], 5);

    for (const json& plohoy :
         {json{{"status", 500}}, json{{"put", "/x"}, {"status", "500"}}, json{{"put", "/x"}, {"chto", 1}}})
        EXPECT_EQ(post_json(s, "/_stend/sboi", plohoy).status, 400) << plohoy.dump();
}

TEST(StendSboi, JournalHasEveryRequestWithItsFields) {
    Stend s({"--stt", "tekst:privet"});
    const std::string token = s.voyti()["access_token"];
    rasshifrovat(s, token, wav(32000, 0, 3000), "audio/wav", "client=talvo-desktop&lang=de");
    http("GET", s.base() + "/health");
    const auto zh = s.zhurnal();
    ASSERT_EQ(zh.size(), 3u);
    const auto& z = zh[1];
    EXPECT_EQ(z["metod"], "POST");
    EXPECT_EQ(z["put"], "/v2/transcribe");
    EXPECT_EQ(z["query"], "client=talvo-desktop&lang=de");
    EXPECT_EQ(z["status"], 200);
    EXPECT_EQ(z["content_type"], "audio/wav");
    EXPECT_EQ(z["bajt"], 44 + 64000);
    EXPECT_DOUBLE_EQ(z["dlit_s"].get<double>(), 2.0);
    EXPECT_EQ(z["tekst"], "privet");
    EXPECT_GT(z["t"].get<double>(), 1.7e9);
    EXPECT_TRUE(zh[2]["dlit_s"].is_null());
    EXPECT_TRUE(zh[2]["tekst"].is_null());
}

TEST(StendSboi, LiveRouteErrorSilenceDeadlineAndRefusedHandshake) {
    Stend s({"--stt", "tekst:privet"});
    const std::string token = s.voyti()["access_token"];
    const std::string pcm = pcm_iz_wav(wav(8000, 0, 3000));
    {
        s.sboy({{"put", "/v2/live"}, {"route", "econom"}});
        WsKlient k(live_adres(s, token));
        EXPECT_EQ(*k.chitat(), json({{"event", "ready"}, {"route", "econom"}}));
    }
    {
        s.sboy({{"put", "/v2/live"}, {"error", "stt_unavailable"}, {"deadline_ms", 8000}});
        WsKlient k(live_adres(s, token, "fast", "en"));
        ASSERT_EQ((*k.chitat())["event"], "ready");
        strimit(k, pcm);
        EXPECT_EQ(*k.chitat(), json({{"event", "working"}, {"deadlineMs", 8000}}));
        EXPECT_EQ(*k.chitat(), json({{"event", "error"},
                                     {"reason", "stt_unavailable"},
                                     {"detail", "Speech recognition is temporarily unavailable"}}));
    }
    {
        s.sboy({{"put", "/v2/live"}, {"error", "stt_unavailable"}, {"error_srazu", true}});
        WsKlient k(live_adres(s, token));
        EXPECT_EQ((*k.chitat())["reason"], "stt_unavailable");
    }
    {
        s.sboy({{"put", "/v2/live"}, {"molchat", true}});
        WsKlient k(live_adres(s, token));
        ASSERT_EQ((*k.chitat())["event"], "ready");
        strimit(k, pcm);
        EXPECT_FALSE(k.chitat(1.5));  // nothing after end
    }
    {
        WsKlient k(live_adres(s, token));
        ASSERT_EQ((*k.chitat())["event"], "ready");
        strimit(k, pcm);
        EXPECT_EQ((*k.chitat())["event"], "working");
        EXPECT_EQ(*k.chitat(), json({{"event", "final"}, {"text", "privet"}, {"route", "fast"}}));
        const auto z = zapis(s, "/v2/live");
        EXPECT_EQ(z["status"], 101);
        EXPECT_EQ(z["bajt"], pcm.size());
        EXPECT_EQ(z["tekst"], "privet");
    }
    {
        WsKlient k(live_adres(s, "plohoy"));
        EXPECT_EQ((*k.chitat())["reason"], "unauthorized");
    }
    s.sboy({{"put", "/v2/live"}, {"status", 401}});
    EXPECT_THROW(WsKlient k(live_adres(s, token)), std::runtime_error);
    EXPECT_EQ(zapis(s, "/v2/live")["status"], 401);
}

// ---- TLS ----------------------------------------------------------------------------------------

TEST(StendTls, HttpsAndWssWithTheCaItMade) {
    Stend s({"--stt", "tekst:privet", "--tls"});
    EXPECT_EQ(s.base().rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_EQ(s.ws().rfind("wss://127.0.0.1:", 0), 0u);
    ASSERT_FALSE(s.ca().empty());
    EXPECT_EQ(http("GET", s.base() + "/health", "", {}, s.ca()).status, 200);
    EXPECT_EQ(http("GET", s.base() + "/health", "", {}, "/dev/null").status,
              0);  // not trusted without the CA
    const std::string token = s.voyti()["access_token"];
    WsKlient k(live_adres(s, token), s.ca());
    ASSERT_EQ((*k.chitat())["event"], "ready");
    strimit(k, pcm_iz_wav(wav(8000, 0, 3000)));
    EXPECT_EQ((*k.chitat())["event"], "working");
    EXPECT_EQ((*k.chitat())["text"], "privet");
}

namespace {
std::string sha_b64url(const std::string& s) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    std::string b(64, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.data()), d, 32);
    b.resize(static_cast<std::size_t>(n));
    for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
}
}  // namespace
