// The owner of a descriptor closes it exactly once, hands it over on move, and the whole reads and
// writes resume after an interrupted call.
#include "os/fayl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "fixtury.h"
#include "os/posix/bez_pereryva.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

bool otkryt_v_sisteme(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}
bool zakryt_v_sisteme(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

TEST(Deskriptor, ZakryvaetOdinRaz) {
    Truba t = sozdat_trubu();
    ASSERT_TRUE(t.chitat && t.pisat);
    const int n = t.chitat.rodnoy();
    EXPECT_FALSE(t.chitat.zakryt());
    EXPECT_FALSE(t.chitat);
    EXPECT_TRUE(zakryt_v_sisteme(n));
    // The number comes back to life as somebody else's descriptor: the old owner must leave it alone.
    ASSERT_EQ(::dup2(t.pisat.rodnoy(), n), n);
    EXPECT_FALSE(t.chitat.zakryt());
    { Truba ushla = std::move(t); }
    EXPECT_TRUE(otkryt_v_sisteme(n));
    ::close(n);
}

TEST(Deskriptor, PeremeshchenieOtdaetVladenie) {
    Truba t = sozdat_trubu();
    ASSERT_TRUE(t.chitat && t.pisat);
    const int n = t.chitat.rodnoy();
    const int m = t.pisat.rodnoy();
    Deskriptor b;
    {
        Deskriptor a = std::move(t.chitat);
        EXPECT_FALSE(t.chitat);
        EXPECT_EQ(a.rodnoy(), n);
        b = std::move(a);
    }
    EXPECT_TRUE(otkryt_v_sisteme(n));
    // Taking another descriptor closes the one held before.
    Deskriptor c = std::move(t.pisat);
    c = std::move(b);
    EXPECT_TRUE(zakryt_v_sisteme(m));
    EXPECT_TRUE(otkryt_v_sisteme(n));
    Deskriptor& sam = c;
    c = std::move(sam);
    EXPECT_TRUE(otkryt_v_sisteme(n));
    const RodnoyDeskriptor otdan = c.otdat();
    EXPECT_EQ(otdan, n);
    { Deskriptor pustoy = std::move(c); }
    EXPECT_TRUE(otkryt_v_sisteme(n));
    ::close(n);
}

TEST(Deskriptor, ZakrytPriKonce) {
    int n = -1;
    {
        Truba t = sozdat_trubu();
        ASSERT_TRUE(t.chitat);
        n = t.chitat.rodnoy();
    }
    EXPECT_TRUE(zakryt_v_sisteme(n));
}

// The one loop over interrupted calls: repeats only on EINTR and returns the last result.
TEST(BezPereryva, PovtoryaetTolkoPrerwannoe) {
    struct Sluchay {
        std::vector<int> oshibki;  // errno of each failing call before the last
        int posledniy;             // the last call's result
        int oshibka_posledney;
        int vyzovov;
        int itog;
    };
    const std::vector<Sluchay> sluchai = {
        {{}, 5, 0, 1, 5},
        {{EINTR, EINTR}, 7, 0, 3, 7},
        {{EINTR}, -1, EAGAIN, 2, -1},
        {{}, -1, EIO, 1, -1},
    };
    for (const auto& s : sluchai) {
        int vyzov = 0;
        const int r = bez_pereryva([&] {
            const size_t i = static_cast<size_t>(vyzov++);
            if (i < s.oshibki.size()) {
                errno = s.oshibki[i];
                return -1;
            }
            errno = s.oshibka_posledney;
            return s.posledniy;
        });
        EXPECT_EQ(r, s.itog);
        EXPECT_EQ(vyzov, s.vyzovov);
    }
}

TEST(Fayl, ZapisatIProchitatVse) {
    test::VremennayaPapka papka;
    const fs::path put = papka / "bolshoy";
    std::string dannye;
    for (int i = 0; i < 300000; ++i) dannye.push_back(static_cast<char>('a' + i % 26));
    std::error_code e;
    {
        Deskriptor d = otkryt_fayl(put, Otkrytie::zanovo, e);
        ASSERT_TRUE(d) << e.message();
        EXPECT_FALSE(zapisat_vse(d, dannye));
        EXPECT_FALSE(sinhronizirovat(d));
        EXPECT_FALSE(d.zakryt());
    }
    Deskriptor d = otkryt_fayl(put, Otkrytie::chtenie, e);
    ASSERT_TRUE(d);
    std::string prochitano = "do:";
    EXPECT_FALSE(prochitat_vse(d, prochitano));
    EXPECT_EQ(prochitano, "do:" + dannye);

    Deskriptor net = otkryt_fayl(papka / "net" / "fayla", Otkrytie::chtenie, e);
    EXPECT_FALSE(net);
    EXPECT_EQ(e, std::errc::no_such_file_or_directory);
}

TEST(Fayl, DopisatSozdaetIDopisyvaet) {
    test::VremennayaPapka papka;
    const fs::path put = papka / "zhurnal.log";
    EXPECT_TRUE(dopisat(put, "первая\n", 0600));
    EXPECT_TRUE(dopisat(put, "вторая\n", 0600));
    EXPECT_EQ(test::prochitat(put), "первая\nвторая\n");
    struct stat st {};
    ASSERT_EQ(::stat(put.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_FALSE(dopisat(papka / "net" / "zhurnal.log", "x"));
}

TEST(Fayl, NaMesteNeTrogaetOstalnoe) {
    test::VremennayaPapka papka;
    const fs::path put = papka / "zamok";
    test::zapisat(put, "0123456789abcdefXYZ");
    std::error_code e;
    Deskriptor d = otkryt_fayl(put, Otkrytie::chtenie_zapis, e);
    ASSERT_TRUE(d);
    EXPECT_FALSE(zapisat_na_meste(d, "42  ", 2));
    EXPECT_EQ(prochitat_na_meste(d, 8, 0, e), "0142  67");
    EXPECT_FALSE(e);
    EXPECT_EQ(prochitat_na_meste(d, 100, 16, e), "XYZ");
    EXPECT_EQ(test::prochitat(put), "0142  6789abcdefXYZ");
}

TEST(Fayl, SozdatOdnuPapku) {
    test::VremennayaPapka papka;
    EXPECT_FALSE(sozdat_odnu_papku(papka / "novaya", 0700));
    EXPECT_TRUE(fs::is_directory(papka / "novaya"));
    EXPECT_EQ(sozdat_odnu_papku(papka / "novaya", 0700), std::errc::file_exists);
    EXPECT_EQ(sozdat_odnu_papku(papka / "net" / "novaya", 0700), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace talvo
