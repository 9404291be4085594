// A small HTTP server on 127.0.0.1 for tests of the network modules, and a raw TCP listener for
// answers no well-behaved server gives. Both are real sockets; each stops with its object.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "set/net.h"

namespace talvo::test {

class LokalnyyServer {
  public:
    LokalnyyServer() {
        port_ = server.bind_to_any_port("127.0.0.1");
        potok_ = std::thread([this] { server.listen_after_bind(); });
        // Bounded wait for the listener thread to come up.
        for (int i = 0; i < 5000 && !server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LokalnyyServer() {
        // The client's kept connections would hold the server's stop for their keep-alive time.
        zakryt_hranimye_soedineniya();
        server.stop();
        potok_.join();
    }
    std::string baza() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    httplib::Server server;

  private:
    int port_ = 0;
    std::thread potok_;
};

// Accepts connections and hands each socket to a function (which closes it).
class SyroySlushatel {
  public:
    explicit SyroySlushatel(std::function<void(int)> obrabotat) : obrabotat_(std::move(obrabotat)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t dl = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &dl);
        port_ = ntohs(a.sin_port);
        potok_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int s = ::accept(fd_, nullptr, nullptr);
                if (s >= 0) obrabotat_(s);
            }
        });
    }
    ~SyroySlushatel() {
        stop_ = true;
        potok_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

    // Reads until the end of the request head.
    static std::string prochitat_shapku(int s) {
        std::string r;
        char b[4096];
        while (r.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(s, b, sizeof b, 0);
            if (n <= 0) break;
            r.append(b, static_cast<size_t>(n));
        }
        return r;
    }
    static void otpravit(int s, const std::string& t) { (void)::send(s, t.data(), t.size(), MSG_NOSIGNAL); }

  private:
    std::function<void(int)> obrabotat_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread potok_;
};

}  // namespace talvo::test
