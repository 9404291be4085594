// The executable's entry: find the certificate bundle, then run the client.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zapusk/glavnyy.h"
#include "set/rthook_ssl.h"

int main(int argc, char** argv) {
    talvo::rthook_ssl();
    const int kod = talvo::glavnyy(std::vector<std::string>(argv + 1, argv + argc));
    // Background threads are daemons: the process ends without waiting for them or tearing down
    // the objects they still use.
    std::fflush(nullptr);
    std::quick_exit(kod);
}
