#include "yadro/kripto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yadro/openssl.h"

namespace talvo {
namespace {

TEST(Kripto, SvertkiIBase64) {
    EXPECT_EQ(shestnadcaterichno(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(shestnadcaterichno(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    Sha256Potok potok;
    potok.dobavit("a", 1);
    potok.dobavit("bc", 2);
    EXPECT_EQ(potok.itog(), sha256("abc"));

    for (const std::string& s :
         std::vector<std::string>{"", "f", "fo", "foo", std::string("\0\xff\x10", 3)}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(iz_base64(base64(s)), s);
    }
    EXPECT_EQ(base64("foob"), "Zm9vYg==");
    EXPECT_EQ(base64_url("\xfb\xff"), "-_8");
    for (const char* plohoy : {"Zm9", "Zm9v!A==", "****"})
        EXPECT_EQ(iz_base64(plohoy), std::nullopt) << plohoy;
    EXPECT_EQ(sluchaynye_bayty(32).size(), 32u);
}

TEST(Kripto, RavnyBezUtechki) {
    struct Sluchay {
        std::string a, b;
        bool ravny;
    };
    for (const auto& s : std::vector<Sluchay>{{"", "", true},
                                              {"sekret", "sekret", true},
                                              {"sekret", "Sekret", false},
                                              {"sekret", "sekreT", false},
                                              {"sekret", "sekre", false},
                                              {std::string("a\0b", 3), std::string("a\0c", 3), false}}) {
        SCOPED_TRACE(s.a + " / " + s.b);
        EXPECT_EQ(ravny_bez_utechki(s.a, s.b), s.ravny);
    }
}

// Where the program opens OpenSSL itself, a library that does not load, or is not OpenSSL, is a clear
// failure naming it; the real ones give a complete table.
TEST(Kripto, OpenSslNeZagruzilas) {
    if (imena_crypto().empty()) GTEST_SKIP() << "OpenSSL linked into the program";
    const OpenSsl t = zagruzit_openssl(imena_crypto(), imena_ssl());
    EXPECT_NE(t.SSL_pending, nullptr);
    EXPECT_NE(t.EVP_sha256, nullptr);
    struct Sluchay {
        std::vector<std::string> crypto, ssl;
        std::string v_tekste;
    };
    const std::vector<Sluchay> sluchai{
        {{"libcrypto-net-takoy.so.9"}, imena_ssl(), "OpenSSL не загрузилась (libcrypto-net-takoy.so.9"},
        {imena_crypto(), {"libssl-net-takoy.so.9"}, "OpenSSL не загрузилась (libssl-net-takoy.so.9"},
        {{"libc.so.6"}, imena_ssl(), "libc.so.6: нет функции ERR_get_error"},
    };
    for (const auto& s : sluchai) {
        SCOPED_TRACE(s.v_tekste);
        try {
            zagruzit_openssl(s.crypto, s.ssl);
            FAIL() << "загрузилась";
        } catch (const OpenSslNet& e) {
            EXPECT_NE(std::string(e.what()).find(s.v_tekste), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace talvo
