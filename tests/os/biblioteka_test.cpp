// The loader of libraries: the first name that loads, a typed table, and the missing library and
// missing function paths that the program turns into a fallback.
#include "os/biblioteka.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace talvo
