// Starting other programs: input and output through pipes, exactly the environment given, the exit
// code, and the deadline past which the program is killed.
#include "os/protsess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "os/sistema.h"

namespace talvo {
namespace {

Okruzhenie sreda_testa() {
    return {{"PATH", okruzhenie_processa().at("PATH")}, {"TALVO_PROBA", "да"}};
}

TEST(Zapustit, VvodVyvodKodISreda) {
    const auto itog = zapustit({"sh", "-c", "cat; printf '|%s|%s' \"$TALVO_PROBA\" \"${HOME-net}\"; exit 3"},
                               sreda_testa(), "вход\n", 30);
    EXPECT_FALSE(itog.prervan);
    EXPECT_EQ(itog.kod, 3);
    EXPECT_EQ(itog.vyvod, "вход\n|да|net");
}

// The person's secrets never reach a child: neither when the caller hands them over in the environment
// it gives, nor through this process's own environment to a program started in the background.
TEST(Zapustit, TaynyePeremennyeNeDohodyat) {
    auto env = sreda_testa();
    env["TALVO_DESKTOP_PASSWORD"] = "parol";
    env["TALVO_HUB_TOKEN"] = "token";
    const auto itog = zapustit(
        {"sh", "-c",
         "printf '%s|%s|%s' \"${TALVO_DESKTOP_PASSWORD-net}\" \"${TALVO_HUB_TOKEN-net}\" \"$TALVO_PROBA\""},
        env, "", 30);
    EXPECT_EQ(itog.vyvod, "net|net|да");

    const std::string put = ::testing::TempDir() + "talvo_fon_sreda.txt";
    std::remove(put.c_str());
    ::setenv("TALVO_HUB_TOKEN", "token", 1);
    ASSERT_TRUE(zapustit_v_fone(
        {"sh", "-c",
         "printf '%s' \"${TALVO_HUB_TOKEN-net}\" > " + put + ".chast && mv " + put + ".chast " + put},
        "proba"));
    ::unsetenv("TALVO_HUB_TOKEN");
    std::string prochitano;
    for (int i = 0; i < 300 && prochitano.empty(); ++i) {
        if (std::FILE* f = std::fopen(put.c_str(), "r")) {
            char b[64] = {};
            prochitano.assign(b, std::fread(b, 1, sizeof b, f));
            std::fclose(f);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(prochitano, "net");
    std::remove(put.c_str());
}

TEST(Zapustit, NetProgrammy) {
    EXPECT_EQ(zapustit({"talvo-net-takoy-programmy"}, sreda_testa(), "", 30).kod, 127);
    EXPECT_EQ(zapustit({}, sreda_testa()).kod, 127);
}

TEST(Zapustit, UbitPosleSroka) {
    const auto itog = zapustit({"sleep", "60"}, sreda_testa(), "", 0.2);
    EXPECT_TRUE(itog.prervan);
    EXPECT_EQ(itog.kod, -1);
}

// A program that leaves a helper holding its output has ended when it exits itself.
TEST(Zapustit, KonecProgrammyANeVyvoda) {
    const auto itog = zapustit({"sh", "-c", "sleep 5 & echo gotovo"}, sreda_testa(), "", 4);
    EXPECT_FALSE(itog.prervan);
    EXPECT_EQ(itog.kod, 0);
    EXPECT_EQ(itog.vyvod, "gotovo\n");
}

TEST(ZapustitOtdelno, ZapuskINeZapusk) {
    const auto pid = zapustit_otdelno({"true"}, sreda_testa(), "test-otdelno");
    ASSERT_TRUE(pid.has_value());
    EXPECT_GT(*pid, 0);
    EXPECT_NE(*pid, nomer_processa());
    EXPECT_FALSE(zapustit_otdelno({"talvo-net-takoy-programmy"}, sreda_testa(), "test-otdelno").has_value());
    EXPECT_FALSE(zapustit_otdelno({}, sreda_testa(), "test-otdelno").has_value());
}

TEST(ZapustitVFone, NetProgrammy) {
    EXPECT_TRUE(zapustit_v_fone({"true"}, "test-fon"));
    EXPECT_FALSE(zapustit_v_fone({"talvo-net-takoy-programmy"}, "test-fon"));
}

}  // namespace
}  // namespace talvo
