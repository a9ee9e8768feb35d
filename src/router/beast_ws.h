// Internal: hands an HTTP connection that asked for a WebSocket to the WebSocket layer. Only
// the two Beast translation units include this.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "router/wsconn.h"

namespace streamhop::router::detail {

// Stream types of our own so that the WebSocket layer's teardown can be ours: once the close
// handshake is over the socket is closed at once instead of waiting for the peer to hang up.
class PlainStream : public boost::asio::ip::tcp::socket {
 public:
  explicit PlainStream(boost::asio::ip::tcp::socket&& s) : boost::asio::ip::tcp::socket(std::move(s)) {}
  PlainStream(PlainStream&&) = default;
  boost::asio::ip::tcp::socket& Socket() { return *this; }
};

class TLSStream : public boost::asio::ssl::stream<boost::asio::ip::tcp::socket> {
 public:
  TLSStream(boost::asio::ip::tcp::socket&& s, boost::asio::ssl::context& ctx)
      : boost::asio::ssl::stream<boost::asio::ip::tcp::socket>(std::move(s), ctx) {}
  TLSStream(TLSStream&&) = default;
  boost::asio::ip::tcp::socket& Socket() { return next_layer(); }
};

void teardown(boost::beast::role_type, PlainStream& s, boost::system::error_code& ec);
void teardown(boost::beast::role_type, TLSStream& s, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, PlainStream& s, Handler&& handler);
template <class Handler>
void async_teardown(boost::beast::role_type role, TLSStream& s, Handler&& handler);
using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Answers the handshake on the stream (whose executor is a strand of io) and returns the
// connection. Blocks the calling task; never call it on an io thread. req must stay alive
// until it returns.
base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<boost::asio::io_context> io, PlainStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit);
base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<boost::asio::io_context> io, TLSStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit);

}  // namespace streamhop::router::detail
