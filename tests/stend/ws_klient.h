// A WebSocket client for tests, independent of the client's own: Boost.Beast, plain or TLS,
// every read with a time-out.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace talvo::test {

class WsKlient {
  public:
    // url: ws://127.0.0.1:PORT/path?query or wss://…; ca: the CA file for wss.
    // Throws std::runtime_error when the connection or the handshake fails (its text holds the status).
    WsKlient(const std::string& url, const std::string& ca = "");
    ~WsKlient();
    WsKlient(const WsKlient&) = delete;
    WsKlient& operator=(const WsKlient&) = delete;

    void tekst(const std::string& s);
    void binarno(const std::string& b);
    void ping();
    // The next message as JSON (a binary one as an empty object); nothing after tajmaut_s or when closed.
    std::optional<nlohmann::json> chitat(double tajmaut_s = 60);
    bool zakryto() const;  // no more reads: the peer closed, the read failed or timed out

  private:
    struct Vnutri;
    std::unique_ptr<Vnutri> v_;
};

}  // namespace talvo::test
