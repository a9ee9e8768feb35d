// Internal: hands an HTTP connection that asked for a WebSocket to the WebSocket layer. Only
// the two Beast translation units include this.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "router/wsconn.h"

namespace streamhop::router::detail {

using PlainStream = boost::asio::ip::tcp::socket;
using TLSStream = boost::asio::ssl::stream<PlainStream>;
using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Answers the handshake on the stream (whose executor is a strand of io) and returns the
// connection. Blocks the calling task; never call it on an io thread. req must stay alive
// until it returns.
base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<boost::asio::io_context> io, PlainStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit);
base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<boost::asio::io_context> io, TLSStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit);

}  // namespace streamhop::router::detail
