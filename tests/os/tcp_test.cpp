// A refused connection reads as refused: its code compares equal to the generic one, and its text is the
// system's, on Windows too (where the C runtime has no texts for Winsock's numbers).
#include "os/tcp.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace talvo {
namespace {

TEST(OsTcp, OtkazSoedineniyaNazvanITekstomSistemy) {
    try {
        // Port 1 on loopback: nothing listens there.
        os::Tcp::soedinit("127.0.0.1", 1, 10.0);
        FAIL() << "connected to port 1";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::connection_refused) << e.what();
        const std::string tekst = e.what();
        EXPECT_EQ(tekst.rfind("соединение: ", 0), 0u) << tekst;
        EXPECT_EQ(tekst.find("Unknown error"), std::string::npos) << tekst;
        EXPECT_GT(tekst.size(), std::string("соединение: ").size() + 3) << tekst;
    }
}

}  // namespace
}  // namespace talvo
