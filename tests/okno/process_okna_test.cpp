// The window process: its fallback when the web view cannot start, and its show requests against the
// real window server over a loopback socket (only the web view is a stand-in).
#include "okno/process_okna.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtury.h"
#include "http_klient.h"
#include "okno/server.h"
#include "set/net.h"

namespace talvo {
namespace {

using test::dozhdatsya;

const std::string ADRES = "http://127.0.0.1:4100/sekret/";

TEST(ProcessOkna, BezVebOknaEdgeZatemBrauzer) {
    struct Sluchay {
        const char* imya;
        std::string edge;    // msedge.exe, "" without it
        bool edge_startuet;  // starting it works
        bool brauzer;        // the default browser opens
        int kod;
        std::vector<std::vector<std::string>> zapushcheno;
        std::vector<std::string> otkryto;
    };
    const std::string edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
    const std::vector<std::string> v_edge = {edge, "--app=" + ADRES, "--new-window"};
    const std::vector<Sluchay> sluchai = {
        {"edge", edge, true, true, 0, {v_edge}, {}},
        {"edge, browser broken", edge, true, false, 0, {v_edge}, {}},
        {"edge that does not start", edge, false, true, 0, {v_edge}, {ADRES}},
        {"no edge, browser", "", true, true, 0, {}, {ADRES}},
        {"no edge, no browser", "", true, false, 1, {}, {ADRES}},
    };
    for (const Sluchay& s : sluchai) {
        SCOPED_TRACE(s.imya);
        std::vector<std::vector<std::string>> zapushcheno;
        std::vector<std::string> otkryto;
        std::vector<std::string> oshibki;
        okno::ChastiProcessaOkna c;
        c.sozdat = [](const ParametryVebOkna&) -> std::unique_ptr<VebOkno> {
            throw std::runtime_error("WebView2Loader.dll не найден");
        };
        c.edge_put = [&] { return s.edge; };
        c.zapustit = [&](const std::vector<std::string>& k) {
            zapushcheno.push_back(k);
            return s.edge_startuet;
        };
        c.brauzer = [&](const std::string& a) {
            otkryto.push_back(a);
            return s.brauzer;
        };
        c.oshibka = [&](const std::string& stroka) { oshibki.push_back(stroka); };
        EXPECT_EQ(okno::protsess_okna(ADRES, c), s.kod);
        EXPECT_EQ(zapushcheno, s.zapushcheno);
        EXPECT_EQ(otkryto, s.otkryto);
        ASSERT_FALSE(oshibki.empty());
        EXPECT_EQ(oshibki[0], "окно: WebView2 не встал (RuntimeError: WebView2Loader.dll не найден)");
    }
}

// The web view as the window process sees it: what was done to it, and a loop that runs until it is
// destroyed.
class ZapisVebOkna : public VebOkno {
  public:
    void pokazat() override { zapisat("pokazat"); }
    void skryt() override { zapisat("skryt"); }
    void vosstanovit() override { zapisat("vosstanovit"); }
    void poverh(bool da) override { zapisat(da ? "poverh" : "obychno"); }
    void unichtozhit() override {
        std::lock_guard<std::mutex> z(zamok_);
        sdelano_.push_back("unichtozhit");
        cv_.notify_all();  // under the lock: the loop cannot end and the record go before this returns
    }
    void run() override {
        std::unique_lock<std::mutex> z(zamok_);
        cv_.wait(z, [this] {
            return std::find(sdelano_.begin(), sdelano_.end(), "unichtozhit") != sdelano_.end();
        });
    }
    std::vector<std::string> sdelano() {
        std::lock_guard<std::mutex> z(zamok_);
        return sdelano_;
    }

  private:
    void zapisat(const std::string& chto) {
        std::lock_guard<std::mutex> z(zamok_);
        sdelano_.push_back(chto);
    }
    std::mutex zamok_;
    std::condition_variable cv_;
    std::vector<std::string> sdelano_;
};

// The web view handed to the process: it forwards to the test's record, which outlives the process.
class Obertka : public VebOkno {
  public:
    explicit Obertka(VebOkno& v) : v_(v) {}
    void pokazat() override { v_.pokazat(); }
    void skryt() override { v_.skryt(); }
    void vosstanovit() override { v_.vosstanovit(); }
    void poverh(bool da) override { v_.poverh(da); }
    void unichtozhit() override { v_.unichtozhit(); }
    void run() override { v_.run(); }

  private:
    VebOkno& v_;
};

TEST(ProcessOkna, PokazyOtServeraIKonecSKlientom) {
    test::VremennayaPapka papka;
    test::ZapisannyyLog log;
    test::TestovyeChasy chasy;
    okno::Okno server(
        papka.put(), log.funkciya(), [] { return true; },
        [](const std::string&, bool) { return std::string("процесс окна покажет сам"); }, chasy);

    auto veb = std::make_unique<ZapisVebOkna>();
    std::atomic<bool> sozdano{false};
    ParametryVebOkna parametry;
    std::atomic<int> zaprosov{0};
    std::mutex pauzy_zamok;
    std::vector<double> pauzy;
    okno::ChastiProcessaOkna c;
    c.sozdat = [&](const ParametryVebOkna& p) {
        parametry = p;
        sozdano = true;
        return std::make_unique<Obertka>(*veb);
    };
    c.get = [&](const std::string& url, double taymaut) {
        ++zaprosov;
        Zapros z;
        z.adres = url;
        z.taymaut = taymaut;
        z.bez_proksi = true;
        return otkryt(z);
    };
    c.pauza = [&](double s) {
        std::lock_guard<std::mutex> z(pauzy_zamok);
        pauzy.push_back(s);
    };
    std::atomic<int> kod{-1};
    std::thread process([&] { kod = okno::protsess_okna(server.url() + "#istoriya", c); });

    // The first wait only learns the counter; the second is the long wait.
    ASSERT_TRUE(dozhdatsya([&] { return zaprosov.load() >= 2; }));
    EXPECT_EQ(parametry.zagolovok, "Talvo");
    EXPECT_EQ(parametry.shirina, 1120);
    EXPECT_EQ(parametry.vysota, 760);
    EXPECT_EQ(parametry.min_shirina, 720);
    EXPECT_EQ(parametry.min_vysota, 520);
    EXPECT_EQ(parametry.fon, "#0f1115");
    ASSERT_TRUE(sozdano.load());
    EXPECT_TRUE(veb->sdelano().empty());

    const std::vector<std::string> vpered = {"pokazat", "vosstanovit", "poverh", "obychno"};
    server.pokazat(std::nullopt);
    ASSERT_TRUE(dozhdatsya([&] { return veb->sdelano().size() >= 4; }));
    EXPECT_EQ(veb->sdelano(), vpered);

    // The person's close is refused, and the window hides a moment later.
    EXPECT_FALSE(parametry.pri_zakrytii());
    ASSERT_TRUE(dozhdatsya([&] { return veb->sdelano().size() >= 5; }));
    EXPECT_EQ(veb->sdelano().back(), "skryt");

    // The next show request brings the hidden window forward again.
    server.pokazat("nastroyki");
    ASSERT_TRUE(dozhdatsya([&] { return veb->sdelano().size() >= 9; }));
    std::vector<std::string> ozhidaemo = vpered;
    ozhidaemo.push_back("skryt");
    ozhidaemo.insert(ozhidaemo.end(), vpered.begin(), vpered.end());
    EXPECT_EQ(veb->sdelano(), ozhidaemo);

    // The client goes: three failed waits in a row, a pause after each but the last, and the window
    // is destroyed, which ends the process with 0.
    server.zakryt();
    ASSERT_TRUE(dozhdatsya([&] { return kod.load() != -1; }));
    process.join();
    EXPECT_EQ(kod.load(), 0);
    EXPECT_EQ(veb->sdelano().back(), "unichtozhit");
    EXPECT_EQ(pauzy, (std::vector<double>{1.0, 1.0}));
}

TEST(ProcessOkna, AdresOzhidaniyaBezFragmenta) {
    EXPECT_EQ(okno::adres_ozhidaniya(ADRES + "#vhod", -1), ADRES + "api/okno/zhdat?n=-1");
    EXPECT_EQ(okno::adres_ozhidaniya(ADRES, 7), ADRES + "api/okno/zhdat?n=7");
}

}  // namespace
}  // namespace talvo
