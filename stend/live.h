// The live gateway's WebSocket session on /v2/live: ready with a route, PCM chunks,
// end → working with deadlineMs → final with the text recognised from the streamed audio.
#pragma once

#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace stend {

using LiveZapros = boost::beast::http::request<boost::beast::http::string_body>;

// Takes over the connection (plain socket or TLS stream) for one session, until it ends.
template <class Potok>
void live_sessiya(Server& server, Potok& potok, boost::asio::io_context& ioc, LiveZapros zapros,
                  const Zapros& z);

}  // namespace stend
