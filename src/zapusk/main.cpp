// The executable's entry: pipes that close are failed writes, find the certificate bundle, name the
// process that asks the secret store, then run the client.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/signaly.h"
#include "os/sistema.h"
#include "os/zapusk.h"
#include "set/rthook_ssl.h"
#include "vhod/sekrety.h"
#include "yadro/utf8.h"
#include "zapusk/glavnyy.h"

int main(int argc, char** argv) {
    // A closed standard output (`talvo-desktop run | head -1`) is a failed write, not the end of the client.
    talvo::ignorirovat_obryv_truby();
    talvo::rthook_ssl();
    // The desktop's secret store (GLib, libsecret and their threads) is asked by this program started
    // again for the one call, so the client waiting for the person never holds them.
    if (const auto put = talvo::put_programmy(); !put.empty())
        talvo::hranilishche_cherez({talvo::utf8::iz_puti(put), talvo::KOMANDA_HRANILISHCHA});
    const int kod = talvo::glavnyy(talvo::os::argumenty(argc, argv));
    // Background threads are daemons: the process ends without waiting for them or tearing down
    // the objects they still use.
    std::fflush(nullptr);
    talvo::os::zavershit_srazu(kod);
}
