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

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h builds on its types.
#include <shellapi.h>

#include "yadro/utf8.h"
#endif

namespace {

// The arguments as UTF-8: on Windows as the system's own rules take the command line apart.
std::vector<std::string> argumenty(int argc, char** argv) {
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** a = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> r;
    for (int i = 0; i < n; ++i) {
        const std::wstring w = a[i];
        r.push_back(talvo::utf8::iz_utf16(std::u16string(w.begin(), w.end())));
    }
    ::LocalFree(a);
    return r;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

std::string peremennaya(const std::string& imya) {
#if defined(_WIN32)
    const std::u16string i = talvo::utf8::v_utf16(imya);
    const wchar_t* v = ::_wgetenv(reinterpret_cast<const wchar_t*>(i.c_str()));
    if (v == nullptr) return "net";
    const std::wstring w = v;
    return talvo::utf8::iz_utf16(std::u16string(w.begin(), w.end()));
#else
    const char* v = std::getenv(imya.c_str());
    return v != nullptr ? v : "net";
#endif
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
    const std::vector<std::string> a = argumenty(argc, argv);
    for (std::size_t i = 1; i < a.size(); ++i) {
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
            talvo::zapustit_v_fone({talvo::put_programmy().string(), "sleep", sleduyushchiy}, "fon");
            ++i;
        } else if (k == "vfayl" && i + 2 < a.size()) {
            const std::string put = a[i + 1];
            std::ofstream(put + ".chast", std::ios::binary) << peremennaya(a[i + 2]);
            std::filesystem::rename(put + ".chast", put);
            i += 2;
        } else {
            std::fprintf(stderr, "neizvestnaya komanda %s\n", k.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
