#include "set/rthook_ssl.h"

#include <gtest/gtest.h>

#include <set>

#include "fixtury.h"

namespace talvo {
namespace {

TEST(RthookSsl, PervayaSushchestvuyushchayaSvyazka) {
    auto est_iz = [](std::set<std::string> fayly) {
        return [fayly](const std::string& p) { return fayly.count(p) > 0; };
    };
    const auto pusto = test::sreda_iz({});
    EXPECT_EQ(nayti_svyazku(pusto, est_iz({"/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"})),
              "/etc/ssl/ca-bundle.pem");
    EXPECT_EQ(nayti_svyazku(test::sreda_iz({{"SSL_CERT_FILE", ""}}), est_iz({"/etc/ssl/cert.pem"})),
              "/etc/ssl/cert.pem");
    // OpenSSL's own bundle exists, or the variable is already set: nothing changes.
    EXPECT_EQ(nayti_svyazku(pusto, est_iz({"/usr/lib/ssl/cert.pem", "/etc/ssl/cert.pem"})), std::nullopt);
    EXPECT_EQ(nayti_svyazku(test::sreda_iz({{"SSL_CERT_FILE", "/moy.pem"}}), est_iz({"/etc/ssl/cert.pem"})),
              std::nullopt);
    EXPECT_EQ(nayti_svyazku(pusto, est_iz({})), std::nullopt);
}

}  // namespace
}  // namespace talvo
