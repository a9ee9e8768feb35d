// Internal: hands an HTTP connection that asked for a WebSocket to the WebSocket layer, and the
// stream types both the accepted and the dialled WebSockets run on.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "websocket/wsconn.h"

namespace streamhop::websocket::detail {

// Stream types of our own so that the WebSocket layer's teardown can be ours: once the close
// handshake is over the socket is closed at once instead of waiting for the peer to hang up.
template <class Sock>
class BasicPlainStream : public Sock {
 public:
  explicit BasicPlainStream(Sock&& s) : Sock(std::move(s)) {}
  BasicPlainStream(BasicPlainStream&&) = default;
  Sock& Socket() { return *this; }
};

template <class Sock>
class BasicTLSStream : public boost::asio::ssl::stream<Sock> {
 public:
  BasicTLSStream(Sock&& s, boost::asio::ssl::context& ctx) : boost::asio::ssl::stream<Sock>(std::move(s), ctx) {}
  BasicTLSStream(BasicTLSStream&&) = default;
  Sock& Socket() { return this->next_layer(); }
};

using PlainStream = BasicPlainStream<boost::asio::ip::tcp::socket>;
using TLSStream = BasicTLSStream<boost::asio::ip::tcp::socket>;

template <class S>
void ShutNow(S& s) {
  boost::system::error_code ec;
  s.Socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  s.Socket().close(ec);
}

template <class Sock>
void teardown(boost::beast::role_type, BasicPlainStream<Sock>& s, boost::system::error_code& ec) {
  ShutNow(s);
  ec = {};
}
template <class Sock>
void teardown(boost::beast::role_type, BasicTLSStream<Sock>& s, boost::system::error_code& ec) {
  ShutNow(s);
  ec = {};
}
template <class Sock, class Handler>
void async_teardown(boost::beast::role_type, BasicPlainStream<Sock>& s, Handler&& handler) {
  ShutNow(s);
  boost::asio::post(s.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
}
template <class Sock, class Handler>
void async_teardown(boost::beast::role_type, BasicTLSStream<Sock>& s, Handler&& handler) {
  ShutNow(s);
  boost::asio::post(s.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
}

using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Answers the handshake on the stream (whose executor is a worker's) and returns the
// connection. The calling task waits for it; never call it from a handler on a worker. hold is
// kept until the connection is closed. req must stay alive until it returns.
base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<void> hold, PlainStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit);
base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<void> hold, TLSStream&& s, const HTTPRequest& req,
                                                      int64_t readLimit);

}  // namespace streamhop::websocket::detail
