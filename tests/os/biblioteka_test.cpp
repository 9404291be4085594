// The loader of libraries: the first name that loads, a typed table, and the missing library and
// missing function paths that the program turns into a fallback.
#include "os/biblioteka.h"

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(Biblioteka, NetBiblioteki) {
    Biblioteka b = Biblioteka::otkryt({"libtalvo-net-takoy.so.9", "/net/takoy/papki/libx.so"});
    EXPECT_FALSE(b);
    EXPECT_NE(b.oshibka().find("/net/takoy/papki/libx.so"), std::string::npos) << b.oshibka();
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
    Biblioteka b = Biblioteka::otkryt({"libtalvo-net-takoy.so.9", "libm.so.6", "libc.so.6"});
    ASSERT_TRUE(b) << b.oshibka();
    EXPECT_EQ(b.imya(), "libm.so.6");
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

}  // namespace
}  // namespace talvo
