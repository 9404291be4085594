#include "zapusk/protsess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtury.h"

namespace talvo {
namespace {

TEST(ProtsessZamok, SecondStartFindsTheLockAndReadsTheOwner) {
    test::VremennayaPapka papka;
    Zamok pervyy(papka.put());
    ASSERT_TRUE(pervyy.vzyat());
    const std::string pole = test::prochitat(papka / "klient.lock");
    ASSERT_EQ(pole.size(), 16u);
    EXPECT_EQ(pole, (std::to_string(::getpid()) + std::string(16, ' ')).substr(0, 16));
    Zamok vtoroy(papka.put());
    EXPECT_FALSE(vtoroy.vzyat());
    EXPECT_EQ(vtoroy.vladelec(), std::to_string(::getpid()));
    EXPECT_EQ(KOD_UZHE_ZAPUSHCHEN, 4);
}

TEST(ProtsessZamok, OwnerFieldReadings) {
    test::VremennayaPapka papka;
    Zamok z(papka.put());
    EXPECT_EQ(z.vladelec(), "?") << "no file";
    test::zapisat(papka / "klient.lock", "");
    EXPECT_EQ(z.vladelec(), "?");
    test::zapisat(papka / "klient.lock", "1234            ");
    EXPECT_EQ(z.vladelec(), "1234");
    test::zapisat(papka / "klient.lock",
                  "12\xff"
                  "4");
    EXPECT_EQ(z.vladelec(),
              "12\xef\xbf\xbd"
              "4");
}

TEST(ProtsessZamok, AKilledOwnerLeavesTheLockFree) {
    test::VremennayaPapka papka;
    int kanal[2];
    ASSERT_EQ(::pipe(kanal), 0);
    const pid_t rebenok = ::fork();
    ASSERT_GE(rebenok, 0);
    if (rebenok == 0) {
        Zamok z(papka.put());
        const char otvet = z.vzyat() ? 'y' : 'n';
        (void)!::write(kanal[1], &otvet, 1);
        ::pause();
        ::_exit(0);
    }
    char otvet = 0;
    ASSERT_EQ(::read(kanal[0], &otvet, 1), 1);
    ASSERT_EQ(otvet, 'y');
    Zamok z(papka.put());
    EXPECT_FALSE(z.vzyat());
    EXPECT_EQ(z.vladelec(), std::to_string(rebenok));
    ::kill(rebenok, SIGKILL);
    ::waitpid(rebenok, nullptr, 0);
    EXPECT_TRUE(z.vzyat()) << "no clean-up needed";
    EXPECT_EQ(z.vladelec(), std::to_string(::getpid()));
    ::close(kanal[0]);
    ::close(kanal[1]);
}

TEST(ProtsessZamok, AnUnopenableLockFileGoesToTheCaller) {
    test::VremennayaPapka papka;
    Zamok z(papka / "net-takoy-papki");
    EXPECT_THROW(z.vzyat(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace talvo
