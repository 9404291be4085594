// The client's own small WebSocket client: the upgrade handshake, masked frames out, whole messages
// in, over the client's one connector (TCP, TLS for wss). Its failures are Obryv, system errors and
// OshibkaTls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "set/podklyuchenie.h"
#include "set/url.h"
#include "yadro/oshibki.h"

namespace talvo {

// ---------------------------------------------------------------------------------------------
// WebSocket client

inline constexpr const char* WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr double SROK_SVYAZI_S = 5.0;         // connection, each read and write until switched off
inline constexpr std::size_t CHITAT_ZA_RAZ = 65536;  // bytes asked of the socket per read
inline constexpr std::size_t PREDEL_RUKOPOZHATIYA = 65536;  // longest handshake answer head
// Longest message accepted from the peer (all fragments together, and any single control frame). The
// gateway's largest final text, nine minutes of speech with every letter escaped, stays far below it.
inline constexpr std::size_t PREDEL_SOOBSHCHENIYA = 1u << 20;

enum class Vid { tekst, bayty };

// One whole message: text (UTF-8) or bytes.
struct Soobshchenie {
    Vid vid = Vid::tekst;
    std::string dannye;
};

// The Sec-WebSocket-Accept value the server must give for a key: Base64 of SHA-1 of key + GUID.
std::string klyuch_prinyatiya(const std::string& klyuch);

// The upgrade request, exactly these lines.
std::string zapros_rukopozhatiya(const std::string& host, const std::string& put, const std::string& klyuch);
// Checks the head of the handshake answer (without its CRLF CRLF); raises Obryv when it does not match.
void proverit_otvet(std::string_view golova, const std::string& klyuch);
// One frame as the client writes it: FIN, the opcode, the masked length form and the masked payload.
std::string kadr(int opcode, std::string_view dannye, const std::array<std::uint8_t, 4>& maska);

// A byte source: reads at most n bytes into the buffer, returns how many; 0 when the peer closed.
using Chitat = std::function<std::size_t(char*, std::size_t)>;

// Reads until the buffer holds CRLF CRLF; returns the head and leaves what follows it in the buffer.
std::string prochitat_golovu(const Chitat& chitat, std::string& bufer);

// Reads whole messages frame by frame from a byte source: joins fragments, answers pings through the
// pong function, turns a close frame into Obryv "close {code} {reason}".
class ChitatelKadrov {
  public:
    using Pong = std::function<void(std::string_view)>;
    ChitatelKadrov(Chitat chitat, Pong pong, std::size_t predel = PREDEL_SOOBSHCHENIYA);
    // Bytes already read that belong to the first frame (they came with the handshake answer).
    void polozhit(std::string_view bayty);
    Soobshchenie poluchit();

  private:
    void dobrat(std::size_t n);
    std::string vzyat(std::size_t n);

    Chitat chitat_;
    Pong pong_;
    std::size_t predel_;
    std::string bufer_;
    std::size_t nachalo_ = 0;
    std::unique_ptr<char[]> kusok_;  // one read's bytes, before they join the buffer
};

// The connection a live session talks through: what the session needs of a WebSocket.
class Kanal {
  public:
    virtual ~Kanal() = default;
    virtual void poslat(const Soobshchenie& s) = 0;
    virtual Soobshchenie poluchit() = 0;
    virtual void zakryt() noexcept = 0;
    // The time-out of each later read and write, in seconds; nothing switches it off.
    virtual void ustanovit_srok(std::optional<double> sekund) = 0;
};

class WS : public Kanal {
  public:
    // Opens: TCP with the time-out, TLS for wss (trusted authorities, host name, SNI), the handshake.
    explicit WS(const std::string& url, double timeout = SROK_SVYAZI_S);
    ~WS() override;
    WS(const WS&) = delete;
    WS& operator=(const WS&) = delete;

    static std::shared_ptr<WS> otkryt(const std::string& url, double timeout = SROK_SVYAZI_S);

    void rukopozhatie(const std::string& host, const std::string& put);
    void poslat(const Soobshchenie& s) override;
    void poslat_tekst(std::string_view tekst) { poslat({Vid::tekst, std::string(tekst)}); }
    void poslat_bayty(std::string_view bayty) { poslat({Vid::bayty, std::string(bayty)}); }
    Soobshchenie poluchit() override;
    void zakryt() noexcept override;
    void ustanovit_srok(std::optional<double> sekund) override;

  private:
    void zapisat_kadr(int opcode, std::string_view dannye);

    std::unique_ptr<Podklyuchenie> soket_;
    std::mutex zamok_zapisi_;
    std::unique_ptr<ChitatelKadrov> chitatel_;
};

}  // namespace talvo
