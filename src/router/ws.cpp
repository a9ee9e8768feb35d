// Server-side WebSocket connections: the shared Beast connection, opened by answering the
// client's upgrade request.
#include <boost/asio/executor_work_guard.hpp>

#include "router/beast_ws.h"
#include "router/beast_wsconn.h"

namespace streamhop::router::detail {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// The server side of BeastWSConn, and the work guard keeps the io context's run loop busy while
// the connection lives.
template <class Stream>
class ServerWSConn final : public BeastWSConn<Stream> {
 public:
  // The io context outlives the stream, and its threads run until the connection is closed.
  ServerWSConn(std::shared_ptr<asio::io_context> io, Stream&& s)
      : BeastWSConn<Stream>(io, std::make_shared<WorkGuard>(io->get_executor()), std::move(s)) {}

  base::Status Accept(const HTTPRequest& req, int64_t readLimit) {
    // Applies the read limit before the handshake, so it holds from the first message.
    this->Configure(readLimit);
    // Drops the Server header from the 101 response.
    this->ws_.set_option(bws::stream_base::decorator(
        [](bws::response_type& res) { res.erase(beast::http::field::server); }));
    // Run turns the asynchronous accept into a blocking call, and the handshake reports no byte
    // count, so 0 is passed.
    auto [ec, n] = this->Run([this, &req](auto done) {
      this->ws_.async_accept(req, [done](error_code ec) { done(ec, 0); });
    });
    if (ec) return base::Fail("websocket: handshake failed: " + ec.message());
    return {};
  }
};

template <class Stream>
base::Result<std::shared_ptr<WSConn>> Accept(std::shared_ptr<asio::io_context> io, Stream&& s, const HTTPRequest& req,
                                             int64_t readLimit) {
  auto c = std::make_shared<ServerWSConn<Stream>>(std::move(io), std::move(s));
  // A failed handshake closes the connection before the error is returned, so no half-open
  // connection escapes.
  if (auto st = c->Accept(req, readLimit); !st) {
    c->Close();
    return std::unexpected(st.error());
  }
  return std::static_pointer_cast<WSConn>(c);
}

}  // namespace

// Both overloads, plain and TLS, share the template above.
base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<asio::io_context> io, PlainStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit) {
  return Accept(std::move(io), std::move(s), req, readLimit);
}

base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<asio::io_context> io, TLSStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit) {
  return Accept(std::move(io), std::move(s), req, readLimit);
}

}  // namespace streamhop::router::detail
