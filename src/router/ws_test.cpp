// The WebSocket route against a minimal hand-written client over TLS.
#include <gtest/gtest.h>

#include <future>

#include "base/lock.h"
#include "base/sync.h"
#include "router/router.h"
#include "base/testing/log.h"
#include "base/testing/wait.h"
#include "router/testing/http.h"

namespace streamhop::router {
namespace {

using namespace std::chrono_literals;
using base::testing::CaptureHandler;
using testing::TLSClient;

// Client frames are masked (RFC 6455 5.3); the mask is fixed, which is fine for a test peer.
std::string Frame(int opcode, const std::string& payload) {
  std::string f;
  // Sets FIN, so every frame built here is a whole message.
  f.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  // Lengths under 126 go in the second byte, and 126 to 65535 use two extra bytes, big-endian; for
  // example, 300 gives 126, 0x01, 0x2C.
  if (n < 126) {
    // 0x80 is the mask bit, required on client frames.
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    // Larger lengths use eight bytes, most significant first.
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  // Each payload byte is XORed with the mask byte at its position modulo 4.
  for (size_t i = 0; i < n; i++) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

struct ServerFrame {
  // -1 marks that no frame could be read.
  int opcode = -1;
  std::string payload;
};

ServerFrame ReadOneFrame(TLSClient& c, bool& fin) {
  ServerFrame f;
  std::string h = c.ReadN(2);
  // A short header read means the connection ended; fin is left as it was.
  if (h.size() < 2) return f;
  f.opcode = h[0] & 0x0f;
  fin = (h[0] & 0x80) != 0;
  uint64_t n = h[1] & 0x7f;
  if (n == 126) {
    std::string e = c.ReadN(2);
    n = (static_cast<uint8_t>(e[0]) << 8) | static_cast<uint8_t>(e[1]);
  } else if (n == 127) {
    std::string e = c.ReadN(8);
    n = 0;
    for (char ch : e) n = (n << 8) | static_cast<uint8_t>(ch);
  }
  // Server frames are unmasked, so the payload follows the length directly.
  f.payload = c.ReadN(n);
  return f;
}

// One whole message (continuation frames joined) or a control frame.
ServerFrame ReadFrame(TLSClient& c) {
  bool fin = false;
  ServerFrame f = ReadOneFrame(c, fin);
  // Stops at FIN or at a failed read.
  while (!fin && f.opcode >= 0) {
    ServerFrame more = ReadOneFrame(c, fin);
    // A frame other than a continuation (opcode 0), such as an interleaved control frame, is
    // returned in place of the partial message.
    if (more.opcode != 0) return more;
    f.payload += more.payload;
  }
  return f;
}

int CloseCodeOf(const ServerFrame& f) {
  // The code is the first two payload bytes, big-endian; for example, 0x03 0xE9 gives 3*256+233 =
  // 1001, and -1 means no close frame or a close without a code.
  if (f.opcode != 8 || f.payload.size() < 2) return -1;
  return (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]);
}

class WSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh router logging into logs and served with TLS on an ephemeral port.
    router = NewRouter(base::Background(), base::log::Logger(logs), fetcher::NewAuthenticatedFetcher(), "ws.local");
    // Echoes text messages until the read fails; "deadline" arms a short read deadline.
    WebSocket(*router, "/ws/{id}",
              [this](const base::ContextPtr& ctx, std::shared_ptr<websocket::WSConn> c) -> base::Status {
                {
                  base::LockGuard g(mu_);
                  handlerCtx_ = ctx;
                  // For "/ws/abc", the {id} parameter is "abc".
                  id_ = PathParam(ctx, "id");
                }
                c->SetPongHandler([this](std::string_view p) -> base::Status {
                  base::LockGuard g(mu_);
                  pongs_.push_back(std::string(p));
                  return {};
                });
                for (;;) {
                  auto m = c->ReadMessage();
                  if (!m) {
                    base::LockGuard g(mu_);
                    lastErr_ = m.error();
                    return std::unexpected(m.error());
                  }
                  if (m->data == "deadline") c->SetReadDeadline(base::Clock::now() + 100ms);
                  // The server's ping "p1" is written before the echo, so the client sees it
                  // first.
                  if (m->data == "ping") c->WriteMessage(websocket::kPingMessage, "p1");
                  // The echo keeps the message type and prefixes "echo:".
                  if (auto st = c->WriteMessage(m->type, "echo:" + m->data); !st) return st;
                }
              });
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = l->Port();
    served = std::async(std::launch::async, [this, l = std::make_shared<Listener>(std::move(*l))]() mutable {
      return router->ServeTLS(std::move(*l));
    });
  }
  void TearDown() override {
    // Cancel makes ServeTLS return, and served.get() waits for it before Wait.
    router->Cancel();
    served.get();
    router->Wait();
  }

  void Open(TLSClient& c, const std::string& path = "/ws/abc") {
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Write("GET " + path +
                        " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        "Origin: https://anywhere.example\r\n\r\n"));
    // The head ends at the blank line; any frames that follow are read later with ReadFrame.
    std::string head = c.ReadUntil("\r\n\r\n");
    ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
    // Checks the accept value the server must derive from the fixed key sent above.
    ASSERT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  }

  // Waits for the handler's outcome to be logged.
  std::optional<base::log::Record> Outcome() {
    // Polls every 20 ms, up to 1000 times, giving about 20 s.
    for (int i = 0; i < 1000; i++) {
      for (const auto& e : logs->Records())
        if (e.message == "WebSocket client closed" || e.message == "WebSocket handler error") return e;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // What the handler saw, written on its task and read by the test.
  base::ContextPtr HandlerCtx() {
    base::LockGuard g(mu_);
    return handlerCtx_;
  }
  std::string ID() {
    base::LockGuard g(mu_);
    return id_;
  }
  std::vector<std::string> Pongs() {
    base::LockGuard g(mu_);
    return pongs_;
  }
  std::optional<base::Error> LastErr() {
    base::LockGuard g(mu_);
    return lastErr_;
  }

  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  std::shared_ptr<Router> router;
  uint16_t port = 0;
  std::future<base::Status> served;

 private:
  base::PlainMutex mu_;
  base::ContextPtr handlerCtx_ GUARDED_BY(mu_);
  std::string id_ GUARDED_BY(mu_);
  std::vector<std::string> pongs_ GUARDED_BY(mu_);
  std::optional<base::Error> lastErr_ GUARDED_BY(mu_);
};

TEST_F(WSTest, EchoPingPongAndGoingAwayIsDebug) {
  TLSClient c;
  Open(c);
  ASSERT_TRUE(c.Write(Frame(1, "hello")));
  ServerFrame f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload, "echo:hello");
  EXPECT_EQ(ID(), "abc");

  // Our ping is answered by the library; the server's ping reaches us, our pong its handler.
  ASSERT_TRUE(c.Write(Frame(9, "cp")));
  f = ReadFrame(c);
  // The library answers a ping with a pong carrying the same payload.
  EXPECT_EQ(f.opcode, 10);
  EXPECT_EQ(f.payload, "cp");
  ASSERT_TRUE(c.Write(Frame(1, "ping")));
  // Sending "ping" makes the handler send its own ping before the echo.
  f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 9);
  EXPECT_EQ(f.payload, "p1");
  // The pong with "p1" goes to the handler's pong handler, so Pongs() later holds it.
  ASSERT_TRUE(c.Write(Frame(10, "p1")));
  f = ReadFrame(c);
  EXPECT_EQ(f.payload, "echo:ping");
  ASSERT_TRUE(c.Write(Frame(1, "after")));
  EXPECT_EQ(ReadFrame(c).payload, "echo:after");
  EXPECT_EQ(Pongs(), std::vector<std::string>{"p1"});

  ASSERT_TRUE(c.Write(Frame(8, websocket::FormatCloseMessage(1001, "bye"))));
  f = ReadFrame(c);
  EXPECT_EQ(CloseCodeOf(f), 1001);  // the library answers the close
  auto e = Outcome();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "WebSocket client closed");
  EXPECT_EQ(e->level, base::log::kDebug);
  EXPECT_EQ(CaptureHandler::AttrText(*e, "pattern"), "/ws/{id}");
  auto err = LastErr();
  ASSERT_TRUE(err);
  EXPECT_EQ(websocket::CloseCode(*err), 1001);
  // The handler's context ended with it.
  base::ContextPtr ctx = HandlerCtx();
  ASSERT_TRUE(ctx);
  // The handler's context ends once the handler returns, which may be after the log record
  // appears.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return ctx->IsDone(); }, 20s));
}

TEST_F(WSTest, VanishedClientIsAbnormalAndLoggedAsError) {
  TLSClient c;
  Open(c);
  ASSERT_TRUE(c.Write(Frame(1, "x")));
  EXPECT_EQ(ReadFrame(c).payload, "echo:x");
  c.Abort();
  auto e = Outcome();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "WebSocket handler error");
  EXPECT_EQ(e->level, base::log::kError);
  auto err = LastErr();
  ASSERT_TRUE(err);
  EXPECT_EQ(websocket::CloseCode(*err), 1006);
}

TEST_F(WSTest, OversizeMessageClosesWith1009) {
  TLSClient c;
  Open(c);
  ASSERT_TRUE(c.Write(Frame(1, std::string(maxWSMessageBytes, 'a'))));
  // The echo is 5 bytes longer because of the "echo:" prefix.
  EXPECT_EQ(ReadFrame(c).payload.size(), maxWSMessageBytes + 5);
  // The frame header already tells the size; the server stops reading there.
  ASSERT_TRUE(c.Write(Frame(1, std::string(maxWSMessageBytes + 1, 'b')).substr(0, 32)));
  ServerFrame f = ReadFrame(c);
  EXPECT_EQ(CloseCodeOf(f), 1009);
  auto e = Outcome();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, base::log::kError);

  // A client that blasts the whole oversize message at once just loses the connection.
  TLSClient blaster;
  Open(blaster);
  // The write result is not checked, since the server may drop the connection partway.
  blaster.Write(Frame(1, std::string(4 * maxWSMessageBytes, 'c')));
  blaster.Abort();
}

TEST_F(WSTest, ReadDeadlineEndsTheConnectionAsTimeout) {
  TLSClient c;
  Open(c);
  ASSERT_TRUE(c.Write(Frame(1, "deadline")));
  EXPECT_EQ(ReadFrame(c).payload, "echo:deadline");
  auto e = Outcome();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "WebSocket handler error");
  auto err = LastErr();
  ASSERT_TRUE(err);
  EXPECT_TRUE(websocket::IsTimeout(*err));
  // Shut without a close frame.
  ServerFrame f = ReadFrame(c);
  // Opcode -1 means the connection ended with no further frame.
  EXPECT_EQ(f.opcode, -1);
}

TEST_F(WSTest, UpgradedConnectionsAreNotWaitedForAtShutdown) {
  TLSClient c;
  Open(c);
  router->Cancel();
  base::Status st = served.get();
  // ServeTLS reports cancellation once it stops.
  EXPECT_TRUE(base::Is(st.error(), base::Canceled()));
  // Still open after the server is down.
  ASSERT_TRUE(c.Write(Frame(1, "still")));
  EXPECT_EQ(ReadFrame(c).payload, "echo:still");
  c.Write(Frame(8, websocket::FormatCloseMessage(1000, "")));
  ReadFrame(c);
  // served.get() already ran above, so a ready future replaces it for TearDown's second get().
  served = std::async(std::launch::async, [] { return base::Status(); });
}

}  // namespace
}  // namespace streamhop::router
