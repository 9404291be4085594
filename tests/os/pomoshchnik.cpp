// A small program that the process tests start where there is no shell (Windows): it runs the
// commands of its command line in order.
//   argv A B ...    prints each argument after "argv" as "[A]\n" and stops
//   cat             copies its standard input to its standard output
//   env NAME        prints "|" and the variable's value, or "|net" when it is unset
//   echo TEXT       prints TEXT and a line feed
//   exit CODE       ends with that exit code
//   sleep SECONDS   waits
//   fon SECONDS     starts a copy of itself that sleeps, holding the same standard streams
//   vfayl PUT NAME  writes the variable's value (or "net") to PUT.chast, then renames it to PUT
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/protsess.h"
#include "os/sistema.h"
#include "os/zapusk.h"
#include "yadro/utf8.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::string peremennaya(const std::string& imya) {
    return talvo::os::peremennaya(imya).value_or("net");
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
    const std::vector<std::string> a = talvo::os::argumenty(argc, argv);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string& k = a[i];
        const std::string sleduyushchiy = i + 1 < a.size() ? a[i + 1] : "";
        if (k == "argv") {
            for (++i; i < a.size(); ++i) std::printf("[%s]\n", a[i].c_str());
        } else if (k == "cat") {
            int c;
            while ((c = std::getchar()) != EOF) std::putchar(c);
        } else if (k == "env") {
            std::printf("|%s", peremennaya(sleduyushchiy).c_str());
            ++i;
        } else if (k == "echo") {
            std::printf("%s\n", sleduyushchiy.c_str());
            ++i;
        } else if (k == "exit") {
            std::fflush(stdout);
            return std::atoi(sleduyushchiy.c_str());
        } else if (k == "sleep") {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(sleduyushchiy.c_str())));
            ++i;
        } else if (k == "fon") {
            talvo::zapustit_v_fone({talvo::utf8::iz_puti(talvo::put_programmy()), "sleep", sleduyushchiy},
                                   "fon");
            ++i;
        } else if (k == "vfayl" && i + 2 < a.size()) {
            const std::string put = a[i + 1];
            std::ofstream(talvo::utf8::v_put(put + ".chast"), std::ios::binary) << peremennaya(a[i + 2]);
            std::filesystem::rename(talvo::utf8::v_put(put + ".chast"), talvo::utf8::v_put(put));
            i += 2;
        } else {
            std::fprintf(stderr, "neizvestnaya komanda %s\n", k.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
