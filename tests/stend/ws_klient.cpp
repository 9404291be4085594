#include "ws_klient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdexcept>
#include <variant>

namespace talvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsKlient::Vnutri {
    asio::io_context ioc;
    asio::ssl::context ssl_k{asio::ssl::context::tls_client};
    std::unique_ptr<websocket::stream<tcp::socket>> prostoy;
    std::unique_ptr<websocket::stream<asio::ssl::stream<tcp::socket>>> zashchishchennyy;
    beast::flat_buffer bufer;
    bool zakryto = false;

    template <class F>
    auto s_potokom(F&& f) {
        return prostoy ? f(*prostoy) : f(*zashchishchennyy);
    }
};

WsKlient::WsKlient(const std::string& url, const std::string& ca) : v_(std::make_unique<Vnutri>()) {
    const bool tls = url.rfind("wss://", 0) == 0;
    if (!tls && url.rfind("ws://", 0) != 0) throw std::runtime_error("не ws(s) адрес: " + url);
    const std::string ostatok = url.substr(tls ? 6 : 5);
    const auto slesh = ostatok.find('/');
    const std::string hostport = ostatok.substr(0, slesh);
    const std::string cel = slesh == std::string::npos ? "/" : ostatok.substr(slesh);
    const auto dv = hostport.rfind(':');
    const std::string host = hostport.substr(0, dv);
    const std::string port = dv == std::string::npos ? (tls ? "443" : "80") : hostport.substr(dv + 1);
    tcp::resolver r(v_->ioc);
    const auto tochki = r.resolve(host, port);
    try {
        if (tls) {
            v_->ssl_k.set_verify_mode(asio::ssl::verify_peer);
            if (!ca.empty())
                v_->ssl_k.load_verify_file(ca);
            else
                v_->ssl_k.set_default_verify_paths();
            v_->zashchishchennyy =
                std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(v_->ioc, v_->ssl_k);
            auto& s = *v_->zashchishchennyy;
            asio::connect(beast::get_lowest_layer(s), tochki);
            s.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
            s.next_layer().handshake(asio::ssl::stream_base::client);
            s.handshake(hostport, cel);
        } else {
            v_->prostoy = std::make_unique<websocket::stream<tcp::socket>>(v_->ioc);
            asio::connect(v_->prostoy->next_layer(), tochki);
            v_->prostoy->handshake(hostport, cel);
        }
    } catch (const beast::system_error& e) {
        throw std::runtime_error(std::string("WebSocket не открылся: ") + e.what());
    }
}

WsKlient::~WsKlient() {
    beast::error_code e;
    v_->s_potokom([&](auto& s) {
        beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, e);
        beast::get_lowest_layer(s).close(e);
        return 0;
    });
}

void WsKlient::tekst(const std::string& t) {
    v_->s_potokom([&](auto& s) {
        s.text(true);
        s.write(asio::buffer(t));
        return 0;
    });
}

void WsKlient::binarno(const std::string& b) {
    v_->s_potokom([&](auto& s) {
        s.binary(true);
        s.write(asio::buffer(b));
        return 0;
    });
}

void WsKlient::ping() {
    v_->s_potokom([&](auto& s) {
        s.ping({});
        return 0;
    });
}

std::optional<nlohmann::json> WsKlient::chitat(double tajmaut_s) {
    if (v_->zakryto) return std::nullopt;
    bool gotovo = false;
    beast::error_code oshibka;
    v_->bufer.clear();
    v_->s_potokom([&](auto& s) {
        s.async_read(v_->bufer, [&](beast::error_code ec, std::size_t) {
            gotovo = true;
            oshibka = ec;
        });
        return 0;
    });
    v_->ioc.restart();
    v_->ioc.run_for(std::chrono::milliseconds(static_cast<long>(tajmaut_s * 1000)));
    if (!gotovo) {  // time is up: drop the connection so the pending read ends
        beast::error_code e;
        v_->s_potokom([&](auto& s) {
            beast::get_lowest_layer(s).cancel(e);
            return 0;
        });
        v_->ioc.restart();
        v_->ioc.run();
        v_->zakryto = true;
        return std::nullopt;
    }
    if (oshibka) {
        v_->zakryto = true;
        return std::nullopt;
    }
    const bool binarnoe = v_->s_potokom([&](auto& s) { return s.got_binary(); });
    if (binarnoe) return nlohmann::json::object();
    return nlohmann::json::parse(beast::buffers_to_string(v_->bufer.data()), nullptr, false);
}

bool WsKlient::zakryto() const {
    return v_->zakryto;
}

}  // namespace talvo::test
