// The executable's entry: find the certificate bundle, then run the client.
#include <string>
#include <vector>

#include "glavnyy.h"
#include "rthook_ssl.h"

int main(int argc, char** argv) {
    talvo::rthook_ssl();
    return talvo::glavnyy(std::vector<std::string>(argv + 1, argv + argc));
}
