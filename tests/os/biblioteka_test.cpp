// The loader of libraries: the first name that loads, a typed table, and the missing library and
// missing function paths that the program turns into a fallback.
#include "os/biblioteka.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "fixtury.h"

namespace talvo {
namespace {

// Names of the system: one that no system has, a path that does not exist, the C library's
// mathematics (cos, sqrt) and one more library that loads.
#if defined(_WIN32)
const std::string NET_TAKOY = "talvo-net-takoy.dll";
const std::string NET_PUTI = "C:/net/takoy/papki/x.dll";
const std::string MATEMATIKA = "msvcrt.dll";
const std::string ESHCHE_ODNA = "kernel32.dll";
#else
const std::string NET_TAKOY = "libtalvo-net-takoy.so.9";
const std::string NET_PUTI = "/net/takoy/papki/libx.so";
const std::string MATEMATIKA = "libm.so.6";
const std::string ESHCHE_ODNA = "libc.so.6";
#endif

TEST(Biblioteka, NetBiblioteki) {
    Biblioteka b = Biblioteka::otkryt({NET_TAKOY, NET_PUTI});
    EXPECT_FALSE(b);
    EXPECT_NE(b.oshibka().find(NET_PUTI), std::string::npos) << b.oshibka();
    EXPECT_EQ(b.simvol("cos"), nullptr);
    double (*cos_)(double) = reinterpret_cast<double (*)(double)>(1);
    EXPECT_FALSE(b.vzyat(cos_, "cos"));
    EXPECT_EQ(cos_, nullptr);
    EXPECT_EQ(b.nedostayet(), std::vector<std::string>{"cos"});
}

// A library's table, filled the way every loader of the program fills its own.
struct TablicaM {
    double (*cos)(double) = nullptr;
    double (*sqrt)(double) = nullptr;
    void (*net_takoy)() = nullptr;
};

TEST(Biblioteka, PervayaIzSpiskaITablica) {
    Biblioteka b = Biblioteka::otkryt({NET_TAKOY, MATEMATIKA, ESHCHE_ODNA});
    ASSERT_TRUE(b) << b.oshibka();
    EXPECT_EQ(b.imya(), MATEMATIKA);
    EXPECT_EQ(b.oshibka(), "");
    TablicaM t;
    EXPECT_TRUE(b.vzyat(t.cos, "cos"));
    EXPECT_TRUE(b.vzyat(t.sqrt, "sqrt"));
    EXPECT_FALSE(b.vzyat(t.net_takoy, "talvo_net_takoy_funkcii"));
    ASSERT_NE(t.cos, nullptr);
    EXPECT_DOUBLE_EQ(t.cos(0.0), 1.0);
    EXPECT_DOUBLE_EQ(t.sqrt(16.0), 4.0);
    EXPECT_EQ(t.net_takoy, nullptr);
    EXPECT_EQ(b.nedostayet(), std::vector<std::string>{"talvo_net_takoy_funkcii"});

    // Moving keeps the library open for the new owner.
    Biblioteka drugaya = std::move(b);
    EXPECT_FALSE(b);
    ASSERT_TRUE(drugaya);
    EXPECT_NE(drugaya.simvol("sqrt"), nullptr);
}

// The loader says why, and a name that loads after some that do not leaves no reason behind.
TEST(Biblioteka, OshibkaPoslednegoImeni) {
    Biblioteka b = Biblioteka::otkryt({NET_PUTI, NET_TAKOY});
    EXPECT_FALSE(b);
    EXPECT_EQ(b.oshibka().rfind(NET_TAKOY + ": ", 0), 0U) << b.oshibka();
    EXPECT_GT(b.oshibka().size(), NET_TAKOY.size() + 2) << b.oshibka();
    EXPECT_EQ(b.imya(), "");
}

// A holder over counting stand-ins: opened once for many leases, never let go while one lives, let
// go once the last has been returned for the idle time, and opened again by the next lease.
TEST(DerzhatelBiblioteki, OtkrytPokaNuzhna) {
    std::atomic<int> otkryto{0};
    std::atomic<int> zakryto{0};
    DerzhatelBiblioteki d([&] { ++otkryto; }, [&] { ++zakryto; }, 0.02);
    EXPECT_FALSE(d.otkryta());
    {
        DerzhatelBiblioteki::Arenda a = d.vzyat();
        DerzhatelBiblioteki::Arenda b = d.vzyat();
        EXPECT_EQ(otkryto, 1);
        EXPECT_TRUE(d.otkryta());
        {
            DerzhatelBiblioteki::Arenda c = std::move(a);  // the lease moves, the count does not
        }
        // One lease is still held: ten idle times later the library is still open.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(d.otkryta());
        EXPECT_EQ(zakryto, 0);
    }
    ASSERT_TRUE(test::dozhdatsya([&] { return !d.otkryta(); }));
    EXPECT_EQ(zakryto, 1);
    {
        DerzhatelBiblioteki::Arenda a = d.vzyat();
        EXPECT_EQ(otkryto, 2);
    }
    ASSERT_TRUE(test::dozhdatsya([&] { return !d.otkryta(); }));
    EXPECT_EQ(zakryto, 2);
}

// Leases taken and returned from many threads at once while the holder lets go and opens again:
// the library is open under every lease, and opened and closed in turn.
TEST(DerzhatelBiblioteki, MnogoPotokov) {
    std::atomic<int> otkryta{0};
    std::atomic<bool> plokho{false};
    DerzhatelBiblioteki d(
        [&] {
            if (otkryta.exchange(1) != 0) plokho = true;
        },
        [&] {
            if (otkryta.exchange(0) != 1) plokho = true;
        },
        0.001);
    std::vector<std::thread> potoki;
    for (int p = 0; p < 4; ++p) {
        potoki.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                DerzhatelBiblioteki::Arenda a = d.vzyat();
                if (otkryta != 1) plokho = true;
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    for (auto& p : potoki) p.join();
    EXPECT_FALSE(plokho);
    ASSERT_TRUE(test::dozhdatsya([&] { return !d.otkryta(); }));
    EXPECT_EQ(otkryta, 0);
}

// A library that cannot be opened is refused again, with the same failure, without trying again;
// with no idle time the library is never let go.
TEST(DerzhatelBiblioteki, OtkazINavsegda) {
    int popytok = 0;
    DerzhatelBiblioteki net(
        [&] {
            ++popytok;
            throw std::runtime_error("нет такой");
        },
        nullptr, 0.01);
    for (int i = 0; i < 3; ++i) {
        try {
            net.vzyat();
            FAIL() << "открылась";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "нет такой");
        }
    }
    EXPECT_EQ(popytok, 1);
    EXPECT_FALSE(net.otkryta());

    int zakryto = 0;
    DerzhatelBiblioteki navsegda([] {}, [&] { ++zakryto; }, 0.0);
    { DerzhatelBiblioteki::Arenda a = navsegda.vzyat(); }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(navsegda.otkryta());
    EXPECT_EQ(zakryto, 0);
}

#if !defined(_WIN32)
// Whether the process has a file of that name mapped.
bool zagruzhena(const std::string& imya) {
    std::ifstream f("/proc/self/maps");
    std::string stroka;
    while (std::getline(f, stroka))
        if (stroka.find(imya) != std::string::npos) return true;
    return false;
}

// A real library's table through the holder: usable under the lease, and gone from the process's
// memory once the holder has let it go. (liblzma's version: a library this test program does not link.)
TEST(PoNadobnosti, BibliotekaUhoditIzPamyati) {
    struct Lzma {
        uint32_t (*lzma_version_number)() = nullptr;
    };
    const std::string imya = "liblzma.so.5";
    if (zagruzhena(imya)) GTEST_SKIP() << imya << " уже загружена другой библиотекой";
    int ochishcheno = 0;
    PoNadobnosti<Lzma> z(
        [&] {
            Biblioteka b = Biblioteka::otkryt({imya});
            if (!b) throw std::runtime_error(b.oshibka());
            Lzma t;
            b.vzyat(t.lzma_version_number, "lzma_version_number");
            return std::pair<Biblioteka, Lzma>(std::move(b), t);
        },
        [&](const Lzma&) { ++ochishcheno; }, 0.02);
    {
        auto a = z.vzyat();
        ASSERT_NE(a->lzma_version_number, nullptr);
        EXPECT_GE(a->lzma_version_number(), 50000000U);  // 5.x
        EXPECT_TRUE(zagruzhena(imya));
    }
    ASSERT_TRUE(test::dozhdatsya([&] { return !z.otkryta(); }));
    EXPECT_EQ(ochishcheno, 1);
    EXPECT_FALSE(zagruzhena(imya));
    auto a = z.vzyat();
    EXPECT_TRUE(zagruzhena(imya));
}
#endif

}  // namespace
}  // namespace talvo
