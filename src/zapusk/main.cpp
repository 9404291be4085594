// The executable's entry: pipes that close are failed writes, find the certificate bundle, then run the
// client.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/signaly.h"
#include "os/zapusk.h"
#include "set/rthook_ssl.h"
#include "zapusk/glavnyy.h"

int main(int argc, char** argv) {
    // A closed standard output (`talvo-desktop run | head -1`) is a failed write, not the end of the client.
    talvo::ignorirovat_obryv_truby();
    talvo::rthook_ssl();
    const int kod = talvo::glavnyy(talvo::os::argumenty(argc, argv));
    // Background threads are daemons: the process ends without waiting for them or tearing down
    // the objects they still use.
    std::fflush(nullptr);
    talvo::os::zavershit_srazu(kod);
}
