// A TCP connection of the operating system: connect by a deadline, reads and writes that wait at most
// until a deadline, and a close that wakes a thread waiting on the socket and frees it exactly once.
// The socket is non-blocking underneath, so every wait is a poll that ends at the deadline or at a close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo::os {

using Mig = std::chrono::steady_clock::time_point;
using Srok = std::optional<Mig>;  // none: wait without end

// The moment a number of seconds from now; none for none.
Srok srok_cherez(std::optional<double> sekund);

// An operation met a socket that this side closed (before it, or while it waited).
class SoketZakryt : public std::runtime_error {
  public:
    SoketZakryt() : std::runtime_error("сокет закрыт") {}
};

class Tcp {
  public:
    enum class Zhdat { chtenie, zapis };

    // Resolves the host and tries its addresses in turn until one accepts, by the deadline; Nagle off.
    // Throws std::system_error: EHOSTUNREACH "адрес {host}: …" when the name does not resolve, ETIMEDOUT
    // "соединение: время вышло", else the last address's error as "соединение".
    static std::unique_ptr<Tcp> soedinit(const std::string& host, int port, double taymaut);
    ~Tcp();
    Tcp(const Tcp&) = delete;
    Tcp& operator=(const Tcp&) = delete;

    // At most n bytes as soon as any arrive; 0 when the peer closed or this side closed while reading.
    // Throws std::system_error (ETIMEDOUT "{chto}: время вышло" at the deadline), SoketZakryt.
    std::size_t chitat(char* kuda, std::size_t n, const Srok& srok);
    // All bytes; a peer that closed is an EPIPE failure of the write, never a signal.
    void pisat(std::string_view dannye, const Srok& srok);
    // Waits until the socket is ready for a read or a write; the failures as above, named by `chto`.
    void zhdat(Zhdat chto_zhdat, const Srok& srok, const char* chto);
    // Nothing to read and no close by the peer: the alive test of an idle connection.
    bool tikho();
    // Shuts the socket down in both directions (waking a thread that waits on it) and closes it as soon
    // as no operation runs; later operations throw SoketZakryt. Any number of calls.
    void zakryt() noexcept;
    bool zakryt_li() const;

    // The system's socket, for a TLS library that reads and writes it itself while a Zanyato lives.
    // An int on Windows too, where a SOCKET is pointer-sized: OpenSSL's SSL_set_fd takes an int there
    // as well, and the system keeps the values of its handles within 32 bits (as it must for 32-bit
    // processes), so the number goes there and back intact; -1 stands for INVALID_SOCKET.
    int deskriptor() const { return fd_; }

    // Marks an operation in progress, so that a close from another thread frees the socket only after it.
    // Throws SoketZakryt when the socket is already closed. With `bez_sigpipe`, a write by a library
    // to a socket the peer closed raises no signal in this thread while it lives.
    class Zanyato {
      public:
        explicit Zanyato(Tcp& t, bool bez_sigpipe = false);
        ~Zanyato();
        Zanyato(const Zanyato&) = delete;
        Zanyato& operator=(const Zanyato&) = delete;

      private:
        struct Signal;
        Tcp& t_;
        std::unique_ptr<Signal> signal_;
    };

  private:
    friend class TcpPriyom;
    explicit Tcp(int fd) : fd_(fd) {}
    void osvobodit_pod_zamkom() noexcept;

    int fd_;
    mutable std::mutex zamok_;
    int zanyato_ = 0;
    std::atomic<bool> zakryt_{false};
};

// A listening socket on 127.0.0.1 at a port the system picks. One thread takes the connections; a
// close from another thread wakes it.
class TcpPriyom {
  public:
    // Throws std::system_error ("приём: …") when nothing can listen there.
    static std::unique_ptr<TcpPriyom> na_petle();
    ~TcpPriyom();
    TcpPriyom(const TcpPriyom&) = delete;
    TcpPriyom& operator=(const TcpPriyom&) = delete;

    int port() const { return port_; }
    // Waits for the next connection and gives it non-blocking with Nagle off; none once this side
    // closed the socket. Throws std::system_error when the system refuses it (no descriptors left, …):
    // the caller decides when to try again.
    std::unique_ptr<Tcp> prinyat();
    // Stops taking connections and wakes the thread waiting in prinyat; any number of calls. The
    // socket itself is freed by the destructor, after that thread has left.
    void zakryt() noexcept;

  private:
    TcpPriyom(int fd, int port) : fd_(fd), port_(port) {}

    int fd_;
    int port_;
    std::atomic<bool> zakryt_{false};
};

}  // namespace talvo::os
