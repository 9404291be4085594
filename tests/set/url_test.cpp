// The one address splitter: every form the client meets, and the forms it refuses.
#include <gtest/gtest.h>

#include <stdexcept>

#include "set/net.h"
#include "set/url.h"

namespace talvo {
namespace {

TEST(Url, ChastiVsehVidovAdresa) {
    struct Sluchay {
        std::string url, shema, host, host_port;
        int port;
        std::string put;
    };
    for (const Sluchay& s : {
             Sluchay{"https://Batch.example/v2/transcribe?lang=ru", "https", "Batch.example", "Batch.example",
                     443, "/v2/transcribe?lang=ru"},
             Sluchay{"HTTP://127.0.0.1:8080", "http", "127.0.0.1", "127.0.0.1:8080", 8080, "/"},
             Sluchay{"http://h?x=1#frag", "http", "h", "h", 80, "/?x=1"},
             Sluchay{"wss://user:pw@live.example:8443/v2/live", "wss", "live.example", "live.example:8443",
                     8443, "/v2/live"},
             Sluchay{"https://[::1]/health", "https", "::1", "[::1]", 443, "/health"},
             Sluchay{"ws://[fe80::1]:9/p?", "ws", "fe80::1", "[fe80::1]:9", 9, "/p"},
             Sluchay{"ws://h:65535", "ws", "h", "h:65535", 65535, "/"},
         }) {
        const ChastiUrl c = razobrat_url(s.url);
        EXPECT_EQ(c.shema, s.shema) << s.url;
        EXPECT_EQ(c.host, s.host) << s.url;
        EXPECT_EQ(c.host_port, s.host_port) << s.url;
        EXPECT_EQ(c.port, s.port) << s.url;
        EXPECT_EQ(c.put, s.put) << s.url;
    }
    for (const char* plohoy : {"batch.example/x", "https://", "http://:80/", "ws://h:0/", "ws://h:65536/",
                               "ws://h:8o/", "ws://[::1/", "http://user@/"}) {
        EXPECT_THROW(razobrat_url(plohoy), std::invalid_argument) << plohoy;
    }
}

TEST(Url, KlyuchServeraBatchaIzTogoZheRazbora) {
    // The warm connection keys a server by the same split, the host in lower case.
    EXPECT_EQ(Soedinenie::kuda("https://user@[::1]:8443/v2"), (KlyuchServera{"https", "::1", 8443}));
    EXPECT_EQ(Soedinenie::kuda("http://BATCH.example"), (KlyuchServera{"http", "batch.example", 80}));
    EXPECT_THROW(Soedinenie::kuda("wss://live.example/"), SvyaziNet);
    EXPECT_THROW(Soedinenie::kuda("https://h:70000/"), SvyaziNet);
}

}  // namespace
}  // namespace talvo
