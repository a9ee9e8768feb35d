// Server-side WebSocket connections: the shared Beast connection, opened by answering the
// client's upgrade request.
#include "websocket/beast_ws.h"
#include "websocket/beast_wsconn.h"

namespace streamhop::websocket::detail {

namespace {

// The server side of BeastWSConn passes no owner, and gives hold as the work that Close releases.
template <class Stream>
class ServerWSConn final : public BeastWSConn<Stream> {
 public:
  // hold tells the server that the connection is open until it is closed.
  ServerWSConn(std::shared_ptr<void> hold, Stream&& s) : BeastWSConn<Stream>(nullptr, std::move(hold), std::move(s)) {}

  // Configure must run before the handshake. The decorator removes the Server header from the
  // upgrade answer.
  base::Status Accept(const HTTPRequest& req, int64_t readLimit) {
    this->Configure(readLimit);
    this->ws_.set_option(
        bws::stream_base::decorator([](bws::response_type& res) { res.erase(beast::http::field::server); }));
    // Run posts async_accept to the stream's worker and blocks until it completes. That is why
    // this must not be called from a handler on a worker.
    auto [ec, n] =
        this->Run([this, &req](auto done) { this->ws_.async_accept(req, [done](error_code ec) { done(ec, 0); }); });
    if (ec) return base::Fail("websocket: handshake failed: " + ec.message());
    return {};
  }
};

template <class Stream>
base::Result<std::shared_ptr<WSConn>> Accept(std::shared_ptr<void> hold, Stream&& s, const HTTPRequest& req,
                                             int64_t readLimit) {
  auto c = std::make_shared<ServerWSConn<Stream>>(std::move(hold), std::forward<Stream>(s));
  // On a failed handshake the connection is closed, which drops hold, before the error is
  // returned.
  if (auto st = c->Accept(req, readLimit); !st) {
    c->Close();
    return std::unexpected(st.error());
  }
  return std::static_pointer_cast<WSConn>(c);
}

}  // namespace

// Both overloads only fix the stream type for the shared template.
base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<void> hold, PlainStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit) {
  return Accept(std::move(hold), std::move(s), req, readLimit);
}

base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<void> hold, TLSStream&& s, const HTTPRequest& req,
                                                      int64_t readLimit) {
  return Accept(std::move(hold), std::move(s), req, readLimit);
}

}  // namespace streamhop::websocket::detail
