// The client's one way to a server: a TCP connection of the OS tier and, for https and wss, TLS over
// it with the process's one TLS context (the system's trust store or the bundle found at start-up,
// the host name checked, SNI for names). The warm HTTP connection and the WebSocket client use it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "os/tcp.h"

struct ssl_st;

namespace talvo {

// TLS failures: untrusted certificate ("сертификат не принят: …"), wrong host name, a broken record.
class OshibkaTls : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Podklyuchenie {
  public:
    // Connects by the time-out (TCP, then the TLS handshake when `tls`). Throws std::system_error for
    // the TCP part, OshibkaTls for TLS.
    Podklyuchenie(const std::string& host, int port, bool tls, double taymaut);
    ~Podklyuchenie();
    Podklyuchenie(const Podklyuchenie&) = delete;
    Podklyuchenie& operator=(const Podklyuchenie&) = delete;

    // The time-out of each later read and write, in seconds; none: wait without end.
    void ustanovit_srok(std::optional<double> sekund);
    // At most n bytes as soon as any arrive; 0 when the peer closed. Reads and writes may run in two
    // threads at once. A read or write after zakryt, or one it ended, throws Obryv "сокет закрыт".
    std::size_t chitat(char* kuda, std::size_t n);
    void pisat(std::string_view dannye);
    // Nothing waits to be read and the peer has not closed: the alive test of an idle connection.
    bool tikho();
    // Shuts the connection down, waking a thread that waits on it; any number of calls, any thread.
    void zakryt() noexcept;

  private:
    void rukopozhatie_tls(const std::string& host);
    [[noreturn]] void provalit_tls(int oshibka, int sys, const char* chto);
    os::Srok srok_do() const;

    struct OsvoboditSsl {
        void operator()(ssl_st* ssl) const noexcept;
    };
    std::unique_ptr<os::Tcp> tcp_;
    std::unique_ptr<ssl_st, OsvoboditSsl> ssl_;
    std::mutex zamok_ssl_;  // one TLS call at a time: OpenSSL does not allow two threads on one connection
    std::atomic<double> srok_;
};

}  // namespace talvo
