// Starting other programs: input and output through pipes, exactly the environment given, the exit
// code, and the deadline past which the program is killed.
#include "os/protsess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "os/sistema.h"
#include "os/zapusk.h"

#if defined(_WIN32)
#include <windows.h>

#include "yadro/utf8.h"
#endif

namespace talvo {
namespace {

#if defined(_WIN32)
// Windows has no shell to script the programs: the tests start their helper (pomoshchnik.cpp), which
// lies beside the test binary, with its commands.
std::vector<std::string> pomoshchnik(const std::vector<std::string>& komandy) {
    std::vector<std::string> argv{utf8::iz_puti(put_programmy().parent_path() / "talvo_pomoshchnik.exe")};
    argv.insert(argv.end(), komandy.begin(), komandy.end());
    return argv;
}

void zadat_peremennuyu(const char* imya, const char* znachenie) {
    const std::u16string i = utf8::v_utf16(imya);
    const std::u16string z = znachenie != nullptr ? utf8::v_utf16(znachenie) : u"";
    ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(i.c_str()),
                              znachenie != nullptr ? reinterpret_cast<const wchar_t*>(z.c_str()) : nullptr);
}
#else
void zadat_peremennuyu(const char* imya, const char* znachenie) {
    if (znachenie != nullptr) {
        ::setenv(imya, znachenie, 1);
    } else {
        ::unsetenv(imya);
    }
}
#endif

Okruzhenie sreda_testa() {
    return {{"PATH", os::peremennaya("PATH").value_or("")}, {"TALVO_PROBA", "да"}};
}

TEST(Zapustit, VvodVyvodKodISreda) {
#if defined(_WIN32)
    const auto programma = pomoshchnik({"cat", "env", "TALVO_PROBA", "env", "HOME", "exit", "3"});
#else
    const std::vector<std::string> programma = {
        "sh", "-c", "cat; printf '|%s|%s' \"$TALVO_PROBA\" \"${HOME-net}\"; exit 3"};
#endif
    const auto itog = zapustit(programma, sreda_testa(), "вход\n", 30);
    EXPECT_FALSE(itog.prervan);
    EXPECT_EQ(itog.kod, 3);
    EXPECT_EQ(itog.vyvod, "вход\n|да|net");

    // More input than a pipe holds, while the program's output fills the other pipe: neither side
    // waits for the other.
    std::string mnogo;
    for (int i = 0; i < 200000; ++i) mnogo += static_cast<char>('a' + i % 26);
#if defined(_WIN32)
    const auto kopiya = zapustit(pomoshchnik({"cat"}), sreda_testa(), mnogo, 30);
#else
    const auto kopiya = zapustit({"cat"}, sreda_testa(), mnogo, 30);
#endif
    EXPECT_FALSE(kopiya.prervan);
    EXPECT_EQ(kopiya.kod, 0);
    EXPECT_EQ(kopiya.vyvod, mnogo);
}

#if defined(_WIN32)
// Each argument arrives as it was given, however it has to be quoted on the command line.
TEST(Zapustit, ArgumentyDohodyatKakEst) {
    const std::vector<std::string> argumenty = {
        "prosto",
        "",
        "s probelom",
        "s\ttabulyaciey",
        "kavychka\"vnutri",
        "\"",
        "\"\"",
        "konec\\",
        "s probelom i konec\\",
        "dva v konce\\\\",
        "\\\\server\\share\\",
        "sleshi\\\\pered\\\"kavychkoy",
        "a b\"c d",
        "новый текст",
        "%PATH%",
        "^&|<>",
    };
    std::vector<std::string> komandy = {"argv"};
    komandy.insert(komandy.end(), argumenty.begin(), argumenty.end());
    const auto itog = zapustit(pomoshchnik(komandy), sreda_testa(), "", 30);
    EXPECT_EQ(itog.kod, 0);
    std::string ozhidaetsya;
    for (const auto& a : argumenty) ozhidaetsya += "[" + a + "]\n";
    EXPECT_EQ(itog.vyvod, ozhidaetsya);
}
#endif

// The person's secrets never reach a child: neither when the caller hands them over in the environment
// it gives, nor through this process's own environment to a program started in the background.
TEST(Zapustit, TaynyePeremennyeNeDohodyat) {
    auto env = sreda_testa();
    env["TALVO_DESKTOP_PASSWORD"] = "parol";
    env["TALVO_HUB_TOKEN"] = "token";
#if defined(_WIN32)
    // Names of variables are the same whatever their case on Windows.
    env["Talvo_Desktop_Password"] = "parol";
    const auto itog = zapustit(
        pomoshchnik({"env", "TALVO_DESKTOP_PASSWORD", "env", "TALVO_HUB_TOKEN", "env", "TALVO_PROBA"}), env,
        "", 30);
    EXPECT_EQ(itog.vyvod, "|net|net|да");
#else
    const auto itog = zapustit(
        {"sh", "-c",
         "printf '%s|%s|%s' \"${TALVO_DESKTOP_PASSWORD-net}\" \"${TALVO_HUB_TOKEN-net}\" \"$TALVO_PROBA\""},
        env, "", 30);
    EXPECT_EQ(itog.vyvod, "net|net|да");
#endif

    const std::string put = ::testing::TempDir() + "talvo_fon_sreda.txt";
    std::remove(put.c_str());
    zadat_peremennuyu("TALVO_HUB_TOKEN", "token");
#if defined(_WIN32)
    const auto v_fone = pomoshchnik({"vfayl", put, "TALVO_HUB_TOKEN"});
#else
    const std::vector<std::string> v_fone = {
        "sh", "-c",
        "printf '%s' \"${TALVO_HUB_TOKEN-net}\" > " + put + ".chast && mv " + put + ".chast " + put};
#endif
    ASSERT_TRUE(zapustit_v_fone(v_fone, "proba"));
    zadat_peremennuyu("TALVO_HUB_TOKEN", nullptr);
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
#if defined(_WIN32)
    const auto itog = zapustit(pomoshchnik({"sleep", "60"}), sreda_testa(), "", 0.2);
#else
    const auto itog = zapustit({"sleep", "60"}, sreda_testa(), "", 0.2);
#endif
    EXPECT_TRUE(itog.prervan);
    EXPECT_EQ(itog.kod, -1);
}

// A program that writes more than the caller reads is killed once it passed the cap, long before its
// deadline, and what was read stays near the cap.
TEST(Zapustit, UbitZaLishniyVyvod) {
    constexpr std::size_t PREDEL = 1000;
#if defined(_WIN32)
    const auto itog = zapustit(pomoshchnik({"cat"}), sreda_testa(), std::string(1 << 20, 'a'), 60, PREDEL);
#else
    const auto itog = zapustit({"yes"}, sreda_testa(), "", 60, PREDEL);
#endif
    EXPECT_TRUE(itog.lishnee);
    EXPECT_FALSE(itog.prervan);
    EXPECT_EQ(itog.kod, -1);
    EXPECT_GT(itog.vyvod.size(), PREDEL);
    EXPECT_LE(itog.vyvod.size(), PREDEL + 2 * 4096);
    // Within the cap nothing changes.
#if defined(_WIN32)
    const auto malo = zapustit(pomoshchnik({"echo", "gotovo"}), sreda_testa(), "", 30, 7);
#else
    const auto malo = zapustit({"echo", "gotovo"}, sreda_testa(), "", 30, 7);
#endif
    EXPECT_FALSE(malo.lishnee);
    EXPECT_EQ(malo.kod, 0);
    EXPECT_EQ(malo.vyvod, "gotovo\n");
}

// A program that leaves a helper holding its output has ended when it exits itself.
TEST(Zapustit, KonecProgrammyANeVyvoda) {
#if defined(_WIN32)
    const auto itog = zapustit(pomoshchnik({"fon", "5", "echo", "gotovo"}), sreda_testa(), "", 4);
#else
    const auto itog = zapustit({"sh", "-c", "sleep 5 & echo gotovo"}, sreda_testa(), "", 4);
#endif
    EXPECT_FALSE(itog.prervan);
    EXPECT_EQ(itog.kod, 0);
    EXPECT_EQ(itog.vyvod, "gotovo\n");
}

// A program that succeeds at once.
std::vector<std::string> uspeh() {
#if defined(_WIN32)
    return pomoshchnik({"exit", "0"});
#else
    return {"true"};
#endif
}

TEST(ZapustitOtdelno, ZapuskINeZapusk) {
    const auto pid = zapustit_otdelno(uspeh(), sreda_testa(), "test-otdelno");
    ASSERT_TRUE(pid.has_value());
    EXPECT_GT(*pid, 0);
    EXPECT_NE(*pid, nomer_processa());
    EXPECT_FALSE(zapustit_otdelno({"talvo-net-takoy-programmy"}, sreda_testa(), "test-otdelno").has_value());
    EXPECT_FALSE(zapustit_otdelno({}, sreda_testa(), "test-otdelno").has_value());
}

TEST(ZapustitVFone, NetProgrammy) {
    EXPECT_TRUE(zapustit_v_fone(uspeh(), "test-fon"));
    EXPECT_FALSE(zapustit_v_fone({"talvo-net-takoy-programmy"}, "test-fon"));
}

}  // namespace
}  // namespace talvo
