#include "eho.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <string>

namespace stend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Commands (text messages):
//   "eho:fragmenty"  → the text "раз два три" in three frames, a ping "пинг" after the first;
//   "eho:pongi"      → the text "pongov={n} {payload of the last pong}";
//   "eho:zakryt"     → a close frame without payload;
//   "eho:zakryt-1000"→ a close frame with code 1000 and reason "пока".
// The query plohoy_accept=1 answers the handshake with status 101 and a wrong accept value.
template <class Potok>
void eho_sessiya(Potok& potok, LiveZapros zapros, const Zapros& z) {
    beast::error_code ec;
    if (z.parametr("plohoy_accept") == "1") {
        const std::string otvet =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";
        asio::write(potok, asio::buffer(otvet), ec);
        return;
    }
    websocket::stream<Potok&> ws(potok);
    ws.auto_fragment(false);  // one frame per message: the client's three length forms are read
    ws.read_message_max(4u << 20);
    int pongov = 0;
    std::string posledniy_pong;
    ws.control_callback([&](websocket::frame_type vid, beast::string_view p) {
        if (vid == websocket::frame_type::pong) {
            ++pongov;
            posledniy_pong = std::string(p);
        }
    });
    ws.accept(zapros, ec);
    if (ec) return;
    for (;;) {
        beast::flat_buffer b;
        ws.read(b, ec);
        if (ec) return;
        const bool tekst = ws.got_text();
        const std::string s = beast::buffers_to_string(b.data());
        if (tekst && s == "eho:fragmenty") {
            ws.text(true);
            ws.write_some(false, asio::buffer(std::string("раз ")), ec);
            if (!ec) ws.ping(websocket::ping_data("пинг"), ec);
            if (!ec) ws.write_some(false, asio::buffer(std::string("два ")), ec);
            if (!ec) ws.write_some(true, asio::buffer(std::string("три")), ec);
        } else if (tekst && s == "eho:pongi") {
            ws.text(true);
            ws.write(asio::buffer("pongov=" + std::to_string(pongov) + " " + posledniy_pong), ec);
        } else if (tekst && s == "eho:zakryt") {
            ws.close(websocket::close_reason(), ec);
            return;
        } else if (tekst && s == "eho:zakryt-1000") {
            ws.close(websocket::close_reason(websocket::close_code::normal, "пока"), ec);
            return;
        } else {
            ws.text(tekst);
            ws.write(b.data(), ec);
        }
        if (ec) return;
    }
}

template void eho_sessiya<tcp::socket>(tcp::socket&, LiveZapros, const Zapros&);
template void eho_sessiya<asio::ssl::stream<tcp::socket>>(asio::ssl::stream<tcp::socket>&, LiveZapros,
                                                          const Zapros&);

}  // namespace stend
