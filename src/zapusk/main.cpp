// The executable's entry: pipes that close are failed writes, find the certificate bundle, then run the
// client.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/signaly.h"
#include "set/rthook_ssl.h"
#include "zapusk/glavnyy.h"

int main(int argc, char** argv) {
    // A closed standard output (`talvo-desktop run | head -1`) is a failed write, not the end of the client.
    talvo::ignorirovat_obryv_truby();
    talvo::rthook_ssl();
    const int kod = talvo::glavnyy(std::vector<std::string>(argv + 1, argv + argc));
    // Background threads are daemons: the process ends without waiting for them or tearing down
    // the objects they still use.
    std::fflush(nullptr);
    std::quick_exit(kod);
}
