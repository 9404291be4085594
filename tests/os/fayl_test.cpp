// The owner of a descriptor closes it exactly once, hands it over on move, and the whole reads and
// writes resume after an interrupted call.
#include "os/fayl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "fixtury.h"
#include "os/atomarno.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/posix/bez_pereryva.h"
#endif

namespace talvo {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
bool otkryt_v_sisteme(RodnoyDeskriptor d) {
    DWORD flagi = 0;
    return ::GetHandleInformation(d, &flagi) != 0;
}
bool zakryt_v_sisteme(RodnoyDeskriptor d) {
    DWORD flagi = 0;
    return ::GetHandleInformation(d, &flagi) == 0 && ::GetLastError() == ERROR_INVALID_HANDLE;
}
void zakryt_sistemno(RodnoyDeskriptor d) {
    ::CloseHandle(d);
}
#else
bool otkryt_v_sisteme(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}
bool zakryt_v_sisteme(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}
void zakryt_sistemno(int fd) {
    ::close(fd);
}
#endif

TEST(Deskriptor, ZakryvaetOdinRaz) {
    Truba t = sozdat_trubu();
    ASSERT_TRUE(t.chitat && t.pisat);
    const RodnoyDeskriptor n = t.chitat.rodnoy();
    EXPECT_FALSE(t.chitat.zakryt());
    EXPECT_FALSE(t.chitat);
    EXPECT_TRUE(zakryt_v_sisteme(n));
    EXPECT_FALSE(t.chitat.zakryt());
#if !defined(_WIN32)
    // The number comes back to life as somebody else's descriptor: the old owner must leave it alone.
    ASSERT_EQ(::dup2(t.pisat.rodnoy(), n), n);
    EXPECT_FALSE(t.chitat.zakryt());
    { Truba ushla = std::move(t); }
    EXPECT_TRUE(otkryt_v_sisteme(n));
    ::close(n);
#endif
}

TEST(Deskriptor, PeremeshchenieOtdaetVladenie) {
    Truba t = sozdat_trubu();
    ASSERT_TRUE(t.chitat && t.pisat);
    const RodnoyDeskriptor n = t.chitat.rodnoy();
    const RodnoyDeskriptor m = t.pisat.rodnoy();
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
    zakryt_sistemno(n);
}

TEST(Deskriptor, ZakrytPriKonce) {
    RodnoyDeskriptor n = NET_DESKRIPTORA;
    {
        Truba t = sozdat_trubu();
        ASSERT_TRUE(t.chitat);
        n = t.chitat.rodnoy();
    }
    EXPECT_TRUE(zakryt_v_sisteme(n));
}

#if !defined(_WIN32)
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
#endif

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
#if !defined(_WIN32)
    struct stat st {};
    ASSERT_EQ(::stat(put.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
#endif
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
    // Nor do they move the position of the ordinary writes, still at the start.
    EXPECT_FALSE(zapisat_vse(d, "!"));
    EXPECT_EQ(test::prochitat(put), "!142  6789abcdefXYZ");
}

// The end of a pipe whose writer has gone is the end of the data, not a failure.
TEST(Fayl, TrubaDoKontsa) {
    Truba t = sozdat_trubu();
    ASSERT_TRUE(t.chitat && t.pisat);
    EXPECT_FALSE(zapisat_vse(t.pisat, "v trube"));
    EXPECT_FALSE(t.pisat.zakryt());
    std::string prochitano;
    EXPECT_FALSE(prochitat_vse(t.chitat, prochitano));
    EXPECT_EQ(prochitano, "v trube");
}

// A rename replaces the target in one step. While a reader holds the old file open, POSIX replaces it
// under the reader, who keeps reading the old content; Windows refuses, and the atomic write counts
// that refusal as a busy file worth another try.
TEST(Fayl, PereimenovatSZamenoy) {
    test::VremennayaPapka papka;
    const fs::path tsel = papka / "nastroyki.json";
    test::zapisat(tsel, "staroe");
    test::zapisat(papka / "novoe.tmp", "novoe");
    std::error_code e;
    Deskriptor chitatel = otkryt_fayl(tsel, Otkrytie::chtenie, e);
    ASSERT_TRUE(chitatel) << e.message();
    const std::error_code pod_chitatelem = pereimenovat_s_zamenoy(papka / "novoe.tmp", tsel);
#if defined(_WIN32)
    EXPECT_TRUE(zanyat(pod_chitatelem)) << pod_chitatelem.message();
    EXPECT_EQ(test::prochitat(tsel), "staroe");
    EXPECT_FALSE(chitatel.zakryt());
    EXPECT_FALSE(pereimenovat_s_zamenoy(papka / "novoe.tmp", tsel));
#else
    EXPECT_FALSE(pod_chitatelem) << pod_chitatelem.message();
    std::string staroe;
    EXPECT_FALSE(prochitat_vse(chitatel, staroe));
    EXPECT_EQ(staroe, "staroe");
#endif
    EXPECT_EQ(test::prochitat(tsel), "novoe");
    EXPECT_FALSE(fs::exists(papka / "novoe.tmp"));

    const struct {
        fs::path iz, v;
        std::errc oshibka;
    } neudachi[] = {
        {papka / "net.tmp", tsel, std::errc::no_such_file_or_directory},
        {tsel, papka / "net" / "nastroyki.json", std::errc::no_such_file_or_directory},
    };
    for (const auto& n : neudachi) {
        EXPECT_EQ(pereimenovat_s_zamenoy(n.iz, n.v), n.oshibka) << n.iz << " → " << n.v;
    }
    EXPECT_EQ(test::prochitat(tsel), "novoe");
}

// The lock keeps a second holder out until the first closes, and never keeps a reader from the
// content (the owner's id that a second start reports).
TEST(Fayl, ZaperetDrugim) {
    test::VremennayaPapka papka;
    const fs::path put = papka / "zamok";
    std::error_code e;
    Deskriptor pervyy = otkryt_fayl(put, Otkrytie::chtenie_zapis, e);
    ASSERT_TRUE(pervyy) << e.message();
    ASSERT_TRUE(zaperet_drugim(pervyy));
    EXPECT_FALSE(zapisat_na_meste(pervyy, "12345", 0));

    Deskriptor vtoroy = otkryt_fayl(put, Otkrytie::chtenie_zapis, e);
    ASSERT_TRUE(vtoroy) << e.message();
    EXPECT_FALSE(zaperet_drugim(vtoroy));
    const Deskriptor chitatel = otkryt_fayl(put, Otkrytie::chtenie, e);
    ASSERT_TRUE(chitatel) << e.message();
    EXPECT_EQ(prochitat_na_meste(chitatel, 32, 0, e), "12345");
    EXPECT_FALSE(e) << e.message();

    EXPECT_FALSE(pervyy.zakryt());
    EXPECT_TRUE(zaperet_drugim(vtoroy));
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
