// The installer download over real loopback sockets: a whole file, error statuses, a body past the
// limit, a connection cut halfway, and a self-update that starts a real detached installer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixtury.h"
#include "lokalnyy_server.h"
#include "obnovlenie/obnovlenie.h"
#include "yadro/kripto.h"
#include "yadro/oshibki.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

std::string bayty(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Nothing of the download is left: neither the file nor its ".chast".
void nichego_ne_ostalos(const fs::path& kuda) {
    EXPECT_FALSE(fs::exists(kuda));
    fs::path chast = kuda;
    chast += ".chast";
    EXPECT_FALSE(fs::exists(chast));
}

TEST(Skachat, TselyyFaylSHeshem) {
    const std::string telo = bayty(3 * 65536 + 123);  // several pieces and a short last one
    test::LokalnyyServer s;
    std::string agent;
    s.server.Get("/Setup.exe", [&](const httplib::Request& z, httplib::Response& r) {
        agent = z.get_header_value("User-Agent");
        r.set_content(telo, "application/octet-stream");
    });
    s.server.Get("/dalshe",
                 [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/Setup.exe"); });
    test::VremennayaPapka p;
    const fs::path kuda = p / "Talvo-Setup-2.0.exe";
    test::zapisat(kuda, "an older download");
    for (const std::string put : {"/Setup.exe", "/dalshe"}) {
        EXPECT_EQ(obnovlenie::skachat(s.baza() + put, kuda), shestnadcaterichno(sha256(telo))) << put;
        EXPECT_EQ(test::prochitat(kuda), telo) << put;
        EXPECT_FALSE(fs::exists(p / "Talvo-Setup-2.0.exe.chast")) << put;
    }
    EXPECT_EQ(agent.rfind("talvo-desktop/", 0), 0u);
}

TEST(Skachat, OshibochnyyStatusNeFayl) {
    test::LokalnyyServer s;
    s.server.Get("/net", [](const httplib::Request&, httplib::Response& r) {
        r.status = 404;
        r.set_content(std::string(100000, 'x'), "text/html");
    });
    test::VremennayaPapka p;
    const fs::path kuda = p / "Talvo-Setup-2.0.exe";
    try {
        obnovlenie::skachat(s.baza() + "/net", kuda);
        FAIL() << "a 404 is no installer";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
    }
    nichego_ne_ostalos(kuda);
}

TEST(Skachat, PredelOstanavlivaetPriem) {
    // The server would send 256 MiB; the limit of 1 MiB stops the transfer while it is received.
    constexpr size_t VSEGO = size_t{256} << 20;
    std::atomic<size_t> otpravleno{0};
    std::atomic<bool> zakryto{false};
    test::SyroySlushatel slushatel([&](int sock) {
        test::SyroySlushatel::prochitat_shapku(sock);
        test::SyroySlushatel::otpravit(sock, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(VSEGO) +
                                                 "\r\nConnection: close\r\n\r\n");
        const std::string kusok(65536, 'z');
        while (otpravleno.load() < VSEGO) {
            const ssize_t n = ::send(sock, kusok.data(), kusok.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            otpravleno += static_cast<size_t>(n);
        }
        ::close(sock);
        zakryto = true;
    });
    test::VremennayaPapka p;
    const fs::path kuda = p / "Talvo-Setup-2.0.exe";
    try {
        obnovlenie::skachat("http://127.0.0.1:" + std::to_string(slushatel.port()) + "/x", kuda, 60, 1 << 20);
        FAIL() << "past the limit";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "файл больше 1 МБ");
    }
    nichego_ne_ostalos(kuda);
    for (int i = 0; i < 20000 && !zakryto.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(zakryto.load());
    EXPECT_LT(otpravleno.load(), VSEGO);  // the rest was never read
}

TEST(Skachat, ObryvNaSeredine) {
    test::SyroySlushatel slushatel([](int sock) {
        test::SyroySlushatel::prochitat_shapku(sock);
        test::SyroySlushatel::otpravit(
            sock, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'a'));
        ::close(sock);
    });
    test::VremennayaPapka p;
    const fs::path kuda = p / "Talvo-Setup-2.0.exe";
    EXPECT_THROW(obnovlenie::skachat("http://127.0.0.1:" + std::to_string(slushatel.port()) + "/x", kuda),
                 SvyaziNet);
    nichego_ne_ostalos(kuda);
}

TEST(Skachat, NetServera) {
    int port = 0;
    {
        test::SyroySlushatel zanyat([](int sock) { ::close(sock); });
        port = zanyat.port();
    }
    test::VremennayaPapka p;
    const fs::path kuda = p / "Talvo-Setup-2.0.exe";
    EXPECT_THROW(obnovlenie::skachat("http://127.0.0.1:" + std::to_string(port) + "/x", kuda), SvyaziNet);
    nichego_ne_ostalos(kuda);
}

// A self-update end to end on this machine: the "installer" is a shell script that writes its command
// line to a file; the real download checks it against the feed and the real starter runs it detached.
struct SamoobnovlenieFixture : ::testing::Test {
    test::VremennayaPapka papka;
    test::ZapisannyyLog zhurnal;
    test::LokalnyyServer server;
    std::string skript;
    fs::path otchet = papka / "komanda.txt";

    void SetUp() override {
        skript = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + otchet.string() + ".tmp' && mv '" +
                 otchet.string() + ".tmp' '" + otchet.string() + "'\n";
        server.server.Get("/Talvo-Setup-2.0.exe", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(skript, "application/octet-stream");
        });
    }
    Json lenta(const std::string& sha) const {
        return {
            {"version", "2.0"}, {"download_url", server.baza() + "/Talvo-Setup-2.0.exe"}, {"sha256", sha}};
    }
};

TEST_F(SamoobnovlenieFixture, ProverennyyUstanovshikZapuskaetsyaSKlyuchami) {
    std::vector<fs::path> zapuski;
    int zanyat_raz = 2;  // a recording still waits in the queue for two looks
    std::vector<std::string> slova_ozhidaniya;
    ChastiObnovleniya c;
    c.ustanovlen = true;
    c.monotonno = [] { return 0.0; };
    c.spat = [](double) {};
    c.zapustit = [&](const fs::path& put) {
        zapuski.push_back(put);
        // The download arrives without rights to run; the installer's own start would set them.
        fs::permissions(put, fs::perms::owner_exec, fs::perm_options::add);
        obnovlenie::zapustit_ustanovshik(put);
    };
    std::atomic<bool> vyshel{false};
    Obnovlenie o(
        papka.put(),
        [&]() -> std::optional<std::string> {
            if (zanyat_raz-- > 0) return std::string("записей в очереди: 1");
            return std::nullopt;
        },
        zhurnal.funkciya(), c);
    ASSERT_TRUE(o.nachat(lenta(shestnadcaterichno(sha256(skript))), [&] {
        // Only once it starts: the busy words came first.
        slova_ozhidaniya = zhurnal.stroki();
        vyshel = true;
    }));
    o.dozhdatsya();
    ASSERT_TRUE(vyshel.load());
    ASSERT_EQ(zapuski.size(), 1u);
    EXPECT_EQ(zapuski[0], papka / "obnovlenie" / "Talvo-Setup-2.0.exe");
    EXPECT_EQ(slova_ozhidaniya.front(),
              "Версия 2.0 скачана — установлю, когда Talvo освободится (записей в очереди: 1)");
    EXPECT_EQ(slova_ozhidaniya.back(), "Устанавливаю версию 2.0…");
    std::string komanda;
    for (int i = 0; i < 20000 && (komanda = test::prochitat(otchet)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(komanda, zapuski[0].string() + "\n/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/ZHDAT=1\n");
    EXPECT_FALSE(o.idet());
}

TEST_F(SamoobnovlenieFixture, ChuzhoyHeshNeZapuskaetsya) {
    std::vector<fs::path> zapuski;
    ChastiObnovleniya c;
    c.ustanovlen = true;
    c.zapustit = [&](const fs::path& put) { zapuski.push_back(put); };
    Obnovlenie o(papka.put(), {}, zhurnal.funkciya(), c);
    bool vyshel = false;
    o.hod(lenta(std::string(64, 'e')), [&] { vyshel = true; });
    EXPECT_FALSE(vyshel);
    EXPECT_TRUE(zapuski.empty());
    nichego_ne_ostalos(papka / "obnovlenie" / "Talvo-Setup-2.0.exe");
    EXPECT_EQ(o.snimok().hod->klyuch, "obn_sha");
    EXPECT_TRUE(zhurnal.est("обновление: sha256 скачанного " + shestnadcaterichno(sha256(skript)) +
                            ", в ленте " + std::string(64, 'e')));
}

}  // namespace
}  // namespace talvo
