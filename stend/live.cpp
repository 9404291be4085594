#include "live.h"

#include "slova.h"
#include "zvuk.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <pthread.h>

#include <deque>
#include <thread>

namespace stend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr long long DEADLINE_MS = 30000;  // what working promises at least; 3 ms per ms of audio beyond
constexpr int ZHDAT_ZAKRYTIYA_S = 60;     // after final the client closes; else we do
constexpr std::size_t PREDEL_BAJT = static_cast<std::size_t>(PREDEL_ZAPISI_S) * RATE * 2;  // 600 s of PCM

Json oshibka(const std::string& reason, const std::string& lang) {
    std::string klyuch = "sboy";
    if (reason == "stt_unavailable" || reason == "quota_exceeded")
        klyuch = reason;
    else if (reason == "too_long")
        klyuch = "dlinnaya";
    else if (reason == "empty_input_transcription")
        klyuch = "empty_input";
    else if (reason == "unauthorized")
        klyuch = "vhod_ustarel";
    else if (reason == "bad_request")
        klyuch = "plohoy_zapros";
    return {{"event", "error"}, {"reason", reason}, {"detail", slovo(lang, klyuch, {{"n", "600"}})}};
}

template <class Potok>
class Sessiya : public std::enable_shared_from_this<Sessiya<Potok>> {
  public:
    Sessiya(Server& server, Potok& potok, asio::io_context& ioc, const Zapros& z)
        : server_(server), potok_(potok), ioc_(ioc), ws_(potok), z_(z), tajmer_(ioc) {
        zapis_.t = seychas_s();
        zapis_.soed = z.soed;
        zapis_.metod = z.metod;
        zapis_.put = z.put;
        zapis_.query = z.query;
        lang_ = z.lang();
    }

    void zapustit(LiveZapros zapros) {
        sboy_ = server_.kontrol().vzyat(z_.put);
        beast::error_code ec;
        if (sboy_ && sboy_->status) {  // the handshake itself is refused
            const HttpOtvet o = otvet_sboya(*sboy_, z_, server_.akkaunty().predel_ustroystv());
            http::response<http::string_body> otvet{static_cast<http::status>(o.status), zapros.version()};
            otvet.set(http::field::content_type, o.tip);
            otvet.body() = o.telo;
            otvet.keep_alive(false);
            otvet.prepare_payload();
            zapis_.status = o.status;
            server_.kontrol().zapisat(zapis_);
            http::write(potok_, otvet, ec);
            return;
        }
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& r) { r.set(http::field::server, "talvo-stend"); }));
        ws_.read_message_max(PREDEL_TELA);
        ws_.accept(zapros, ec);
        if (ec) {
            zapis_.status = 400;
            server_.kontrol().zapisat(zapis_);
            return;
        }
        zapis_.status = 101;
        const Json pervoe = pervoe_soobshchenie();
        ws_.text(true);
        ws_.write(asio::buffer(pervoe.dump()), ec);
        if (ec || pervoe["event"] != "ready") {
            zapisat_zhurnal(std::nullopt);
            ws_.close(websocket::close_code::normal, ec);
            return;
        }
        chitat();
        ioc_.run();
        if (rasp_.joinable()) rasp_.join();
        zapisat_zhurnal(std::nullopt);
    }

  private:
    Json pervoe_soobshchenie() {
        const auto pr = server_.akkaunty().proverit(z_.parametr("token"));
        if (!pr) return oshibka("unauthorized", lang_);
        if (z_.parametr("rate") != "16000" || z_.parametr("codec") != "pcm")
            return oshibka("bad_request", lang_);
        if (sboy_ && sboy_->error && sboy_->error_srazu) return oshibka(*sboy_->error, lang_);
        email_ = pr->email;
        if (sboy_ && sboy_->route)
            route_ = *sboy_->route;
        else
            route_ =
                z_.parametr("speed") != "econom" && server_.akkaunty().est_minuty(email_) ? "fast" : "econom";
        return {{"event", "ready"}, {"route", route_}};
    }

    void chitat() {
        ws_.async_read(bufer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->prochitano(ec);
        });
    }

    void prochitano(beast::error_code ec) {
        if (ec) {  // closed, broken or the stand stops
            tajmer_.cancel();
            return;
        }
        if (ws_.got_binary()) {
            if (!end_ && pcm_.size() <= PREDEL_BAJT) pcm_ += beast::buffers_to_string(bufer_.data());
        } else {
            const Json j = Json::parse(beast::buffers_to_string(bufer_.data()), nullptr, false);
            if (j.is_object() && j.value("event", "") == "end" && !end_) {
                end_ = true;
                konec();
            }
        }
        bufer_.consume(bufer_.size());
        chitat();
    }

    void konec() {
        const long long audio_ms = static_cast<long long>(pcm_.size() / 2) * 1000 / RATE;
        const long long dl =
            sboy_ && sboy_->deadline_ms ? *sboy_->deadline_ms : std::max(DEADLINE_MS, 3 * audio_ms);
        const bool molchat = sboy_ && sboy_->molchat;
        if (!molchat && dl > 0) pisat(Json{{"event", "working"}, {"deadlineMs", dl}}.dump());
        rabota_.emplace(asio::make_work_guard(ioc_));
        rasp_ = std::thread([self = this->shared_from_this()] {
            pthread_setname_np(pthread_self(), "stend-live");
            self->raspoznat();
        });
    }

    // On the recognition thread: the audio is frozen once end arrived.
    void raspoznat() {
        if (sboy_ && sboy_->zaderzhka_ms > 0) server_.podozhdat_ms(sboy_->zaderzhka_ms);
        std::optional<std::string> tekst;
        std::string reason;
        const std::vector<int16_t> pcm = iz_bajtov(pcm_);
        if (sboy_ && sboy_->error) {
            reason = *sboy_->error;
        } else if (pcm_.size() > PREDEL_BAJT) {
            reason = "too_long";
        } else {
            try {
                tekst = server_.raspoznavatel().raspoznat(pcm);
                if (tekst->empty()) {
                    tekst.reset();
                    reason = "empty_input_transcription";
                }
            } catch (const std::exception&) {
                reason = "stt_unavailable";
            }
        }
        if (tekst && route_ == "fast")
            server_.akkaunty().spisat(email_, static_cast<double>(pcm.size()) / RATE);
        asio::post(ioc_, [self = this->shared_from_this(), tekst, reason] { self->gotovo(tekst, reason); });
    }

    void gotovo(const std::optional<std::string>& tekst, const std::string& reason) {
        zapisat_zhurnal(tekst);
        if (!(sboy_ && sboy_->molchat)) {
            if (tekst)
                pisat(Json{{"event", "final"}, {"text", *tekst}, {"route", route_}}.dump());
            else
                pisat(oshibka(reason, lang_).dump());
        }
        rabota_.reset();
        tajmer_.expires_after(std::chrono::seconds(ZHDAT_ZAKRYTIYA_S));
        tajmer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) {
                beast::error_code e;
                beast::get_lowest_layer(self->potok_).close(e);
            }
        });
    }

    void pisat(std::string soobshchenie) {
        ochered_.push_back(std::move(soobshchenie));
        if (ochered_.size() == 1) pisat_pervoe();
    }

    void pisat_pervoe() {
        ws_.text(true);
        ws_.async_write(asio::buffer(ochered_.front()),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->ochered_.pop_front();
                            if (!ec && !self->ochered_.empty()) self->pisat_pervoe();
                        });
    }

    void zapisat_zhurnal(const std::optional<std::string>& tekst) {
        if (zapisano_) return;
        zapisano_ = true;
        zapis_.bajt = pcm_.size();
        zapis_.dlit_s = static_cast<double>(pcm_.size() / 2) / RATE;
        zapis_.tekst = tekst;
        server_.kontrol().zapisat(zapis_);
    }

    Server& server_;
    Potok& potok_;
    asio::io_context& ioc_;
    websocket::stream<Potok&> ws_;
    Zapros z_;
    std::string lang_, email_, route_;
    std::optional<Sboy> sboy_;
    beast::flat_buffer bufer_;
    std::deque<std::string> ochered_;
    std::string pcm_;
    bool end_ = false;
    bool zapisano_ = false;
    Zapis zapis_;
    std::thread rasp_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> rabota_;
    asio::steady_timer tajmer_;
};

}  // namespace

template <class Potok>
void live_sessiya(Server& server, Potok& potok, asio::io_context& ioc, LiveZapros zapros, const Zapros& z) {
    auto s = std::make_shared<Sessiya<Potok>>(server, potok, ioc, z);
    s->zapustit(std::move(zapros));
}

template void live_sessiya<tcp::socket>(Server&, tcp::socket&, asio::io_context&, LiveZapros, const Zapros&);
template void live_sessiya<asio::ssl::stream<tcp::socket>>(Server&, asio::ssl::stream<tcp::socket>&,
                                                           asio::io_context&, LiveZapros, const Zapros&);

}  // namespace stend
