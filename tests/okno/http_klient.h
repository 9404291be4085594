// A client of the window server over real loopback sockets: it writes exact bytes (so that malformed
// and hostile requests can be sent) and reads the whole answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtury.h"
#include "os/tcp.h"

namespace talvo::test {

struct Otklik {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> zagolovki;
    std::string telo;
    std::string zagolovok(const std::string& imya) const {
        for (const auto& [k, v] : zagolovki)
            if (k == imya) return v;
        return "";
    }
    std::vector<std::string> imena() const {
        std::vector<std::string> r;
        for (const auto& z : zagolovki) r.push_back(z.first);
        return r;
    }
};

// Reads one answer: its head and as many body bytes as its Content-Length says (at most 1 MiB), or up
// to the close when the head is cut short.
inline std::string prochitat_otvet(os::Tcp& t) {
    std::string vse;
    char kusok[4096];
    const os::Srok srok = os::srok_cherez(20);
    while (vse.size() < (1u << 20)) {
        const auto konec = vse.find("\r\n\r\n");
        if (konec != std::string::npos) {
            const auto k = vse.find("Content-Length: ");
            if (k != std::string::npos && k < konec &&
                vse.size() >= konec + 4 + std::stoul(vse.substr(k + 16, vse.find("\r\n", k) - k - 16)))
                break;
        }
        const std::size_t n = t.chitat(kusok, sizeof kusok, srok);
        if (n == 0) break;
        vse.append(kusok, n);
    }
    return vse;
}

inline Otklik razobrat(const std::string& vse) {
    Otklik o;
    const auto konec = vse.find("\r\n\r\n");
    if (konec == std::string::npos) throw std::runtime_error("no answer head: " + vse);
    std::string golova = vse.substr(0, konec) + "\r\n";
    o.telo = vse.substr(konec + 4);
    std::size_t i = golova.find("\r\n");
    o.status = std::stoi(golova.substr(9, 3));
    for (std::size_t sled; (sled = golova.find("\r\n", i + 2)) != std::string::npos; i = sled) {
        const std::string s = golova.substr(i + 2, sled - i - 2);
        const auto d = s.find(": ");
        o.zagolovki.emplace_back(s.substr(0, d), s.substr(d + 2));
    }
    return o;
}

inline Otklik obmen(int port, const std::string& bayty) {
    auto t = os::Tcp::soedinit("127.0.0.1", port, 10);
    t->pisat(bayty, os::srok_cherez(20));
    return razobrat(prochitat_otvet(*t));
}

inline std::string get(const std::string& put, const std::string& host) {
    return "GET " + put + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

inline std::string post(const std::string& put, const std::string& host, const std::string& dop,
                        const std::string& telo) {
    return "POST " + put + " HTTP/1.1\r\nHost: " + host + "\r\n" + dop +
           "Content-Length: " + std::to_string(telo.size()) + "\r\n\r\n" + telo;
}

// The threads of this process now.
inline int potokov() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace talvo::test
