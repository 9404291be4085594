// The window server's reading of a request, up to its answer: any bytes give either nothing (the body
// is still coming) or one whole answer whose length is right and which carries the fixed headers, and a
// request reaches a route only with this server's Host and the secret.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "okno/server.h"

namespace {

const int PORT = 41234;
const std::string SEKRET = "abcdefghijklmnopqrstuvwx";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace talvo::okno;
    const std::string_view bayty(reinterpret_cast<const char*>(data), size);
    bool dopushchen = false;
    const std::string otvet = otvetit_na_bayty(
        bayty, PORT, SEKRET, [&](const std::string&, const std::string& marshrut, const Vyzov& v) {
            dopushchen = true;
            if (marshrut.empty() || marshrut.front() != '/') __builtin_trap();
            if (!v.telo.is_object()) __builtin_trap();
            return Otvet{};
        });
    if (otvet.empty()) return 0;
    if (otvet.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
    const auto konec = otvet.find("\r\n\r\n");
    if (konec == std::string::npos) __builtin_trap();
    const std::string golova = otvet.substr(0, konec + 2);
    const auto k = golova.find("\r\nContent-Length: ");
    if (k == std::string::npos) __builtin_trap();
    const auto dlina = std::stoul(golova.substr(k + 18, golova.find("\r\n", k + 2) - k - 18));
    if (otvet.size() - konec - 4 != dlina) __builtin_trap();
    if (otvet.compare(9, 3, "302") != 0 &&
        golova.find("\r\nCache-Control: no-store\r\n") == std::string::npos)
        __builtin_trap();
    if (dopushchen) {
        const auto z = razobrat_golovu(bayty.substr(0, bayty.find("\r\n\r\n")));
        const auto* zapros = std::get_if<Zapros>(&z);
        if (zapros == nullptr) __builtin_trap();
        const std::string host = zapros->zagolovok("Host").value_or("");
        if (host != "127.0.0.1:41234" && host != "localhost:41234") __builtin_trap();
        if (zapros->put.compare(0, SEKRET.size() + 1, "/" + SEKRET) != 0) __builtin_trap();
    }
    return 0;
}
