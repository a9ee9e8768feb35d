// Conn, ReconnectConn and the dialler against real WebSocket servers on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "base/mutex.h"
#include "base/testing/clock.h"
#include "base/testing/wait.h"
#include "base/time.h"
#include "router/testing/server.h"
#include "websocket/conn.h"
#include "websocket/dialer.h"
#include "websocket/reconnect.h"

namespace streamhop::websocket {
namespace {

using namespace std::chrono_literals;
namespace wstest = router::testing;
using wstest::ProxyEnv;
using wstest::RawListener;
using wstest::Upgrade;
using wstest::WSTestServer;

base::log::Logger TestLogger() {
  // Logs to stderr at debug level, so a failing test shows the client's log lines.
  return base::log::Logger(std::make_shared<base::log::TextHandler>(stderr, base::log::kDebug));
}

// A message queue holding at most n messages.
QueuePtr NewQueue(size_t n = 64) { return std::make_shared<MessageQueue>(n); }

// Dials with a fresh dialer. On failure it records a test failure with the error message and
// returns null.
std::shared_ptr<WSConn> Dial(const std::string& url, DialerOptions o = {}) {
  auto c = NewDialer(o)->DialContext(base::Background(), url, {});
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// Holds the connection open without reading (so pings go unanswered) until the test ends.
void Hold(WSConn&, const Upgrade&, WSTestServer& s) { s.Stopping().Wait(base::Background()); }

// Records observer events as strings, either connected or the disconnect reason, in arrival order.
// WaitFor blocks until at least n events are in or the time runs out, and returns false in that
// case.
class Recorder : public Observer {
 public:
  void Connected() override {
    base::LockGuard g(mu);
    events.push_back("connected");
    cv.notify_all();
  }
  void Disconnected(const std::string& reason, base::Duration) override {
    base::LockGuard g(mu);
    events.push_back(reason);
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds t = 5s) {
    base::UniqueLock lk(mu);
    return cv.wait_for(lk, t, [&]() REQUIRES(mu) { return events.size() >= n; });
  }
  std::vector<std::string> Events() {
    base::LockGuard g(mu);
    return events;
  }

 private:
  base::PlainMutex mu;
  base::CondVar cv;
  std::vector<std::string> events GUARDED_BY(mu);
};

// The server prefixes each non-empty message with echo: and stores the close code it sees. A
// Cancel must end the Conn without error, which DisconnectReason names cancelled, and must send
// close code 1000.
TEST(ConnTest, EchoesThroughQueuesAndClosesWith1000) {
  ProxyEnv env;
  std::optional<int> serverSawClose;
  std::mutex mu;
  WSTestServer srv([&](WSConn& c, const Upgrade&, WSTestServer&) {
    for (;;) {
      auto m = c.ReadMessage();
      if (!m) {
        std::lock_guard g(mu);
        serverSawClose = CloseCode(m.error());
        return;
      }
      if (!m->data.empty()) (void)c.WriteMessage(kTextMessage, "echo:" + m->data);
    }
  });
  auto w = NewQueue(), r = NewQueue();
  auto conn = NewConn(base::Background(), Dial(srv.URL()), w, r);
  ASSERT_TRUE(w->Push(base::Background(), "a"));
  ASSERT_TRUE(w->Push(base::Background(), "b"));
  EXPECT_EQ(r->Pop(base::Background(), 5s).value_or("?"), "echo:a");
  EXPECT_EQ(r->Pop(base::Background(), 5s).value_or("?"), "echo:b");
  conn->Cancel();
  auto st = conn->Wait();
  EXPECT_TRUE(st);
  EXPECT_EQ(DisconnectReason(st ? std::nullopt : std::optional(st.error())), "cancelled");
  // Polls up to 100 times at 20 ms each, so the server has 2 s to see the close frame.
  for (int i = 0; i < 100 && !serverSawClose; ++i) std::this_thread::sleep_for(20ms);
  std::lock_guard g(mu);
  EXPECT_EQ(serverSawClose, 1000);
}

TEST(ConnTest, CloseCodesAndReasons) {
  ProxyEnv env;
  struct Case {
    int code;
    std::string reason;
  };
  // Each close code the server sends maps to a reason: 1000 and 1001 to closed, 1011 and 4000 to
  // read. In every case the Conn fails with a read error that keeps the code.
  for (auto c : {Case{1000, "closed"}, Case{1001, "closed"}, Case{1011, "read"}, Case{4000, "read"}}) {
    WSTestServer srv([&](WSConn& s, const Upgrade&, WSTestServer&) {
      (void)s.WriteMessage(kCloseMessage, FormatCloseMessage(c.code, "bye"));
    });
    auto conn = NewConn(base::Background(), Dial(srv.URL()), nullptr, NewQueue());
    auto st = conn->Wait();
    ASSERT_FALSE(st) << c.code;
    EXPECT_EQ(DisconnectReason(st.error()), c.reason) << c.code << ": " << st.error().Message();
    EXPECT_EQ(CloseCode(st.error()), c.code);
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(st.error().Message().rfind("Conn read message failed: ", 0), 0u) << st.error().Message();
  }
}

// Forwards to a real connection and counts what the keepalive does with it.
class CountingConn : public WSConn {
 public:
  // Every call is forwarded unchanged. Only pongs and read-deadline settings are counted,
  // atomically, since the Conn's tasks touch them.
  explicit CountingConn(std::shared_ptr<WSConn> c) : c_(std::move(c)) {}
  base::Status Close() override { return c_->Close(); }
  base::Result<WSMessage> ReadMessage() override { return c_->ReadMessage(); }
  void SetPongHandler(std::function<base::Status(std::string_view)> handler) override {
    // Captures this, so the CountingConn must outlive the wrapped connection's use of the handler.
    c_->SetPongHandler([this, handler = std::move(handler)](std::string_view payload) {
      ++pongs;
      return handler(payload);
    });
  }
  base::Status SetReadDeadline(std::optional<base::Clock::time_point> d) override {
    ++readDeadlines;
    return c_->SetReadDeadline(d);
  }
  base::Status SetWriteDeadline(std::optional<base::Clock::time_point> d) override { return c_->SetWriteDeadline(d); }
  base::Status WriteMessage(int type, std::string_view data) override { return c_->WriteMessage(type, data); }

  std::atomic<int> pongs{0}, readDeadlines{0};

 private:
  std::shared_ptr<WSConn> c_;
};

TEST(ConnTest, PingKeepalive) {
  ProxyEnv env;
  // A peer that reads answers pings, and every pong moves the read deadline on. Its deadline is
  // long, so a busy machine cannot end it: the renewals are counted instead.
  WSTestServer reader([](WSConn& c, const Upgrade& u, WSTestServer& s) { (void)wstest::ReadAll(c, u, s); });
  auto counted = std::make_shared<CountingConn>(Dial(reader.URL()));
  auto alive = NewConn(base::Background(), counted, nullptr, NewQueue(), {WithPingTimings(20ms, 30s)});
  // Three pongs mean at least three pings were answered.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return counted->pongs.load() >= 3; }));
  alive->Cancel();
  EXPECT_TRUE(alive->Wait());
  // Counted after Wait, so all of the Conn's deadline calls are in.
  EXPECT_GE(counted->readDeadlines.load(), counted->pongs.load() + 1) << "the first deadline, then one per pong";

  // One that only writes data never answers pings, and its data does not renew the deadline:
  // the connection ends by the deadline (real time, which never passes early).
  WSTestServer talker([](WSConn& c, const Upgrade&, WSTestServer& s) {
    // Sends data every 30 ms until the server stops or a write fails. It never reads, so its pings
    // get no pongs.
    while (!s.Stopping().Wait(base::Background(), 30ms))
      if (!c.WriteMessage(kTextMessage, "data")) return;
  });
  auto readQ = std::make_shared<MessageQueue>(1000);
  auto start = std::chrono::steady_clock::now();
  auto silent = NewConn(base::Background(), Dial(talker.URL()), nullptr, readQ, {WithPingTimings(40ms, 300ms)});
  auto st = silent->Wait();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(DisconnectReason(st.error()), "timeout") << st.error().Message();
  // The deadline never ends the connection before the 300 ms mark.
  EXPECT_GE(took, 300ms);
  EXPECT_GT(readQ->Size(), 0u);  // data arrived before the deadline (one every 30 ms)
}

TEST(ConnTest, EmptyMessageHeartbeatAndWriteFailures) {
  ProxyEnv env;
  WSTestServer reader([](WSConn& c, const Upgrade& u, WSTestServer& s) { (void)wstest::ReadAll(c, u, s); });
  // A write-only Conn with nothing queued still sends an empty message every 30 ms; the reader
  // must record three, all of them empty.
  auto conn = NewConn(base::Background(), Dial(reader.URL()), NewQueue(), nullptr, {WithEmptyMessageHeartbeat(30ms)});
  ASSERT_TRUE(reader.WaitForRecorded(0, 3, 5s));
  for (const auto& m : reader.Recorded(0)) EXPECT_EQ(m, "");
  conn->Cancel();
  EXPECT_TRUE(conn->Wait());

  // A write-only connection notices a dead peer only through a failing write.
  WSTestServer gone([](WSConn& c, const Upgrade&, WSTestServer&) { c.Close(); });
  // The peer closes at once, so the first heartbeat, due after 20 ms, fails and the end is named
  // write.
  auto c1 = NewConn(base::Background(), Dial(gone.URL()), NewQueue(), nullptr, {WithEmptyMessageHeartbeat(20ms)});
  auto st = c1->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(DisconnectReason(st.error()), "write") << st.error().Message();

  // A peer that stops reading lets the write deadline expire.
  WSTestServer stalled(Hold);
  auto w = NewQueue(1000);
  // The hour-long heartbeat keeps heartbeats out of the way, so only the data writes run into the
  // 300 ms write wait.
  auto c2 = NewConn(base::Background(), Dial(stalled.URL()), w, nullptr,
                    {WithEmptyMessageHeartbeat(1h), WithWriteWait(300ms)});
  std::string big(1 << 20, 'x');
  // Pushes 64 messages of 1 MiB each. The TryPush results are ignored, since all that matters is
  // filling the peer's unread socket buffers.
  for (int i = 0; i < 64; ++i) (void)w->TryPush(big);
  st = c2->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(DisconnectReason(st.error()), "timeout") << st.error().Message();
  auto un = c2->unconfirmed();
  ASSERT_FALSE(un.empty());
  // The message whose write timed out stays last in unconfirmed with a zero timestamp.
  EXPECT_TRUE(un.back().at.IsZero()) << "the failed message is kept unwritten";
}

TEST(ConnTest, OversizedMessageFailsTheRead) {
  ProxyEnv env;
  WSTestServer srv([](WSConn& c, const Upgrade&, WSTestServer& s) {
    (void)c.WriteMessage(kTextMessage, std::string(2000, 'y'));
    s.Stopping().Wait(base::Background());
  });
  DialerOptions o;
  o.ReadLimit = 1024;
  // A 1024-byte read limit against the server's 2000-byte message.
  auto conn = NewConn(base::Background(), Dial(srv.URL(), o), nullptr, NewQueue());
  auto st = conn->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(DisconnectReason(st.error()), "read");
  EXPECT_NE(st.error().Message().find("read limit"), std::string::npos) << st.error().Message();
}

TEST(ConnTest, ClosedWriteQueueIsUnknownAndDropOldestKeepsNewest) {
  ProxyEnv env;
  WSTestServer srv(Hold);
  auto w = NewQueue();
  auto conn = NewConn(base::Background(), Dial(srv.URL()), w, nullptr, {WithWriteWait(200ms)});
  // Closing the write queue ends the Conn with its own error, which DisconnectReason does not map,
  // hence unknown.
  w->Close();
  auto st = conn->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Conn write queue closed");
  EXPECT_EQ(DisconnectReason(st.error()), "unknown");

  MessageQueue one(1);
  // With capacity one, the first send fits and returns false. The second drops old to make room
  // and returns true, so the result reports a drop.
  EXPECT_FALSE(SendDropOldest(one, "old"));
  EXPECT_TRUE(SendDropOldest(one, "new"));
  EXPECT_EQ(one.Size(), 1u);
  EXPECT_EQ(one.TryPop().value_or(""), "new");
}

// A socket whose first text write waits until the test releases it; nothing is ever read.
class HeldWriteConn : public WSConn {
 public:
  // Marks the socket closed and wakes the blocked ReadMessage and any held write.
  base::Status Close() override {
    base::LockGuard g(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // Blocks until Close and then fails, so the Conn's reader only ends once the socket is closed.
  base::Result<WSMessage> ReadMessage() override {
    base::UniqueLock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return closed_; });
    return base::Fail("closed");
  }
  void SetPongHandler(std::function<base::Status(std::string_view)>) override {}
  base::Status SetReadDeadline(std::optional<base::Clock::time_point>) override { return {}; }
  base::Status SetWriteDeadline(std::optional<base::Clock::time_point>) override { return {}; }
  // Only the first text message is held: it sets holding_, wakes WaitHolding and blocks until
  // Release. Later writes pass straight through, and close frames are recorded as <close>.
  base::Status WriteMessage(int type, std::string_view data) override {
    base::UniqueLock lk(mu_);
    if (type == kTextMessage && !holding_) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&]() REQUIRES(mu_) { return released_; });
    }
    // A write after Close fails and is not recorded.
    if (closed_) return base::Fail("closed");
    written_.push_back(type == kCloseMessage ? "<close>" : std::string(data));
    return {};
  }
  bool WaitHolding() {
    base::UniqueLock lk(mu_);
    return cv_.wait_for(lk, 5s, [&]() REQUIRES(mu_) { return holding_; });
  }
  void Release() {
    base::LockGuard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Written() {
    base::LockGuard g(mu_);
    return written_;
  }

 private:
  base::PlainMutex mu_;
  base::CondVar cv_;  // waited on by the connection's tasks
  bool closed_ GUARDED_BY(mu_) = false, holding_ GUARDED_BY(mu_) = false, released_ GUARDED_BY(mu_) = false;
  std::vector<std::string> written_ GUARDED_BY(mu_);
};

TEST(ConnTest, AnEndedConnLeavesQueuedMessagesForTheNextOne) {
  // The writer is busy when the connection ends and a message arrives: that message belongs
  // to whichever connection runs the queue next (a forwarder's next client).
  auto sock = std::make_shared<HeldWriteConn>();
  // There is no dial here; the Conn runs directly on the held socket.
  auto w = NewQueue();
  auto conn = NewConn(base::Background(), sock, w, nullptr);
  ASSERT_TRUE(w->TryPush("before"));
  ASSERT_TRUE(sock->WaitHolding());
  // The Cancel comes while before is held in the write, and after is queued only then.
  conn->Cancel();
  ASSERT_TRUE(w->TryPush("after"));
  sock->Release();
  EXPECT_TRUE(conn->Wait());
  // The held write finishes, then the close frame goes out. The ended Conn never takes after, and
  // nothing is left unconfirmed.
  EXPECT_EQ(sock->Written(), (std::vector<std::string>{"before", "<close>"}));
  EXPECT_EQ(w->TryPop().value_or("<none>"), "after");
  EXPECT_TRUE(conn->unconfirmed().empty());
}

// Answers the upgrade with the switch and a close frame in one write, so that the client's
// handshake read takes both and the close frame waits in the client's own buffer; then reads
// until the client hangs up.
class SwitchThenClose {
 public:
  // Binds port zero on loopback so that the system picks a free port, which getsockname reads
  // back. Any failure aborts the test process.
  SwitchThenClose() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  SwitchThenClose(const SwitchThenClose&) = delete;
  // Setting stop_ makes Readable give up within one 50 ms poll, so the join cannot hang on a
  // silent client.
  ~SwitchThenClose() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  // Polls in 50 ms slices so that a stop is noticed; returns false only once stopping.
  bool Readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  // Builds the handshake's accept value. It finds the key header case-insensitively in a
  // lowercased copy, takes the value from the original at the same offset, strips leading spaces,
  // appends the fixed handshake GUID, then applies SHA-1 and base64. Returns an empty string when
  // the header is missing.
  static std::string AcceptKey(const std::string& head) {
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string name = "sec-websocket-key:";
    size_t at = lower.find(name);
    if (at == std::string::npos) return "";
    at += name.size();
    // The value ends at the next CRLF. lower and head share offsets because lowercasing keeps the
    // length.
    size_t end = head.find("\r\n", at);
    std::string key = head.substr(at, end - at);
    key.erase(0, key.find_first_not_of(' '));
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), md, &n, EVP_sha1(), nullptr);
    // Makes room for the base64 of n bytes plus the NUL that EVP_EncodeBlock writes. A 20-byte
    // SHA-1 digest gives 4 * 7 + 1 = 29, and resize then trims to the 28 characters it reports.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(
        static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(n))));
    return out;
  }

  void Serve() {
    // Serves a single client only, and returns if none arrives before the stop.
    if (!Readable(fd_)) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[2048];
    // Reads until the blank line that ends the request head, or until the client stops sending or
    // closes.
    while (head.find("\r\n\r\n") == std::string::npos && Readable(c)) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(head) + "\r\n\r\n" + std::string("\x88\x02\x03\xe8", 4);  // close 1000
    (void)!::write(c, answer.data(), answer.size());
    // Drains whatever the client sends, keeping the socket open, until the client hangs up or the
    // server stops.
    while (Readable(c) && ::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ConnTest, ACloseAndAReadOfTheBufferedCloseFrameBothEnd) {
  // The peer's close frame has been in the client's buffer since the handshake. A close starts,
  // then a read: the read finds the frame without touching the socket, and the close's write
  // ends before the read has taken the frame in. Both are started, in this order, on the
  // worker the socket lives on (the one that dialled), so their steps run in that order.
  ProxyEnv env;
  SwitchThenClose srv;
  struct Outcome {
    base::Status closed;
    base::Result<WSMessage> read;
  };
  auto out = std::make_shared<Outcome>();
  bool ended = false;
  base::TaskGroup g;
  g.GoTask([&srv, &ended, out] {
    auto c = Dial(srv.URL());
    if (!c) return;
    base::TaskGroup ops;
    ops.GoTask([c, out] { out->closed = c->WriteMessage(kCloseMessage, FormatCloseMessage(1000, "")); });
    ops.GoTask([c, out] { out->read = c->ReadMessage(); });
    ended = ops.WaitFor(10s);  // the bound only ends a hang
  });
  g.Wait();
  ASSERT_TRUE(ended) << "the close and the read wait for each other";
  // The close frame goes out, and the read fails on the buffered close frame.
  EXPECT_TRUE(out->closed) << out->closed.error().Message();
  EXPECT_FALSE(out->read);
}

// Back-off for tests: max defaults to 300 ms and the stable time to 200 ms.
ReconnectOption FastBackoff(base::Duration start, base::Duration max = 300ms, base::Duration stable = 200ms) {
  return WithBackoff(start, max, stable);
}

// The back-off's clock, moved by the test: every wait moves it on and passes at once, so what
// is asserted does not depend on how fast the machine is.
std::shared_ptr<base::testing::FakeClock> SteppingClock() { return base::testing::FakeClock::New(true); }

// The clock's recorded waits, in order, as whole milliseconds.
std::vector<int64_t> WaitsMs(base::testing::FakeClock& clock) {
  std::vector<int64_t> ms;
  for (auto d : clock.Waits()) ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return ms;
}

// Keeps at most the first n values, since the loop may wait more times before Cancel lands.
std::vector<int64_t> First(std::vector<int64_t> v, size_t n) {
  if (v.size() > n) v.resize(n);
  return v;
}

TEST(ReconnectTest, BackoffDoublesToMaxAndResetsAfterStableConnection) {
  ProxyEnv env;
  // The second callback refuses every upgrade, so each dial fails.
  WSTestServer refusing(Hold, [](const Upgrade&) { return false; });
  auto clock = SteppingClock();
  auto rc = NewReconnectConn(base::Background(), TestLogger(), nullptr, NewQueue(), refusing.URL(), nullptr,
                             {FastBackoff(20ms, 320ms), WithClock(clock)});
  // Seven requests mean at least six waits have been recorded.
  ASSERT_TRUE(refusing.WaitForRequests(7, 10s)) << refusing.Requests().size();
  rc->Cancel();
  rc->Wait();
  // The start is 20 ms, but the first wait is already 40, because a failed dial waits double the
  // current value, up to the 320 ms cap.
  EXPECT_EQ(First(WaitsMs(*clock), 6), (std::vector<int64_t>{40, 80, 160, 320, 320, 320}));

  // Connection 0 lasts past the stable time: the next wait is the start value. Connections 1
  // and 2 end at once and count like failed dials. Connection 0 moves the clock only once it
  // has the client's first message, so the client has started timing it.
  auto clock2 = SteppingClock();
  // Only connection 0 waits for the client's first message (hello) and then advances the clock 300
  // ms, past the 200 ms stable time. Every connection then closes with 1000.
  WSTestServer flaky([clock2](WSConn& c, const Upgrade& u, WSTestServer&) {
    if (u.index == 0) {
      if (!c.ReadMessage()) return;
      clock2->Advance(300ms);
    }
    (void)c.WriteMessage(kCloseMessage, FormatCloseMessage(1000, ""));
  });
  auto rec = std::make_shared<Recorder>();
  auto w = NewQueue();
  ASSERT_TRUE(w->TryPush("hello"));
  auto rc2 = NewReconnectConn(base::Background(), base::log::Logger(), NewQueue(), w, flaky.URL(), nullptr,
                              {FastBackoff(40ms, 1s, 200ms), WithObserver(rec), WithClock(clock2)});
  ASSERT_TRUE(flaky.WaitForRequests(4, 10s));
  rc2->Cancel();
  rc2->Wait();
  // The wait of 40 is the start value after the stable connection 0, followed by 80 and 160 after
  // connections 1 and 2.
  EXPECT_EQ(First(WaitsMs(*clock2), 3), (std::vector<int64_t>{40, 80, 160}));
  auto ev = rec->Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], "connected");
  // Close code 1000 is reported as closed.
  EXPECT_EQ(ev[1], "closed");
}

TEST(ReconnectTest, BackoffWaitsInRealTime) {
  // The one real-time check of the back-off: a wait never ends early. The gaps are counted
  // between the server's sightings of two dials, so they only grow under load.
  ProxyEnv env;
  WSTestServer refusing(Hold, [](const Upgrade&) { return false; });
  auto rc = NewReconnectConn(base::Background(), base::log::Logger(), nullptr, NewQueue(), refusing.URL(), nullptr,
                             {FastBackoff(20ms, 320ms)});
  ASSERT_TRUE(refusing.WaitForRequests(3, 10s));
  rc->Cancel();
  rc->Wait();
  auto reqs = refusing.Requests();
  // Twice and four times the 20 ms start.
  EXPECT_GE(reqs[1].at - reqs[0].at, 40ms);
  EXPECT_GE(reqs[2].at - reqs[1].at, 80ms);
}

TEST(ReconnectTest, RedirectReconnectsAtOnceAndSameURLDoesNothing) {
  ProxyEnv env;
  WSTestServer a([](WSConn& c, const Upgrade& u, WSTestServer& s) { (void)wstest::ReadAll(c, u, s); });
  WSTestServer b([](WSConn& c, const Upgrade& u, WSTestServer& s) { (void)wstest::ReadAll(c, u, s); });
  auto rec = std::make_shared<Recorder>();
  auto w = NewQueue();
  // The 10 s back-off means any reconnect within the 5 s waits below comes from a redirect. Replay
  // keeps messages that start with keep for 20 s.
  auto rc = NewReconnectConn(base::Background(), base::log::Logger(), nullptr, w, a.URL("/a"), nullptr,
                             {FastBackoff(10s, 30s, 30s), WithObserver(rec),
                              WithReplay(20s, [](const std::string& m) { return m.rfind("keep", 0) == 0; })});
  ASSERT_TRUE(a.WaitForRequests(1, 5s));
  rc->SendDropOldest("keep-1");
  rc->SendDropOldest("other");
  ASSERT_TRUE(a.WaitForRecorded(0, 2, 5s));
  rc->Redirect(a.URL("/a"));  // same text: nothing happens
  // At once: each wait below is shorter than the 10 s back-off.
  rc->Redirect(b.URL("/b"));
  ASSERT_TRUE(b.WaitForRecorded(0, 1, 5s));
  // Only keep-1 passes the filter, so only it is replayed to b. Server a saw one request, so there
  // was no reconnect to a.
  EXPECT_EQ(b.Recorded(0), std::vector<std::string>{"keep-1"});
  EXPECT_EQ(a.Requests().size(), 1u);
  ASSERT_TRUE(rec->WaitFor(3));
  // Events so far: connected, redirected, then connected to b.
  EXPECT_EQ(rec->Events()[1], "redirected");

  // A redirect during a long back-off wait dials the new URL at once.
  WSTestServer refusing(Hold, [](const Upgrade&) { return false; });
  // The refused dial makes the loop wait double the 10 s back-off, so the next redirect must cut
  // that wait short.
  rc->Redirect(refusing.URL());
  ASSERT_TRUE(refusing.WaitForRequests(1, 5s));
  rc->Redirect(b.URL("/b2"));
  ASSERT_TRUE(b.WaitForRequests(2, 5s));
  rc->Cancel();
  rc->Wait();
}

TEST(ReconnectTest, ReplaySurvivesFailedDialsAndKeepsOnlyTheWindow) {
  ProxyEnv env;
  // Connection 0 records three messages, then closes with 4000; the next two dials are refused;
  // the fourth request records what the new connection sends.
  WSTestServer srv(
      [](WSConn& c, const Upgrade& u, WSTestServer& s) {
        if (u.index == 0) {
          for (int i = 0; i < 3; ++i) {
            auto m = c.ReadMessage();
            if (!m) return;
            s.Record(0, m->data);
          }
          (void)c.WriteMessage(kCloseMessage, FormatCloseMessage(4000, "go away"));
          return;
        }
        (void)wstest::ReadAll(c, u, s);
      },
      [](const Upgrade& u) { return u.index == 0 || u.index >= 3; });
  auto rec = std::make_shared<Recorder>();
  auto w = NewQueue();
  auto clock = SteppingClock();
  auto rc = NewReconnectConn(base::Background(), base::log::Logger(), NewQueue(), w, srv.URL(), nullptr,
                             {FastBackoff(10ms), WithObserver(rec), WithClock(clock),
                              WithReplay(300ms, [](const std::string& m) { return m.rfind("keep", 0) == 0; })});
  ASSERT_TRUE(srv.WaitForRequests(1, 5s));
  rc->SendDropOldest("keep-old");
  ASSERT_TRUE(srv.WaitForRecorded(0, 1, 5s));
  clock->Advance(400ms);  // keep-old leaves the window; the back-offs after it add 70 ms
  rc->SendDropOldest("keep-{\"a\":1}");
  rc->SendDropOldest("skip");
  // Request 3 is the first connection after the refused dials, so the replay carried through two
  // failures.
  ASSERT_TRUE(srv.WaitForRecorded(3, 1, 5s));
  // keep-old is out of the window and skip fails the filter, which leaves one message.
  EXPECT_EQ(srv.Recorded(3), std::vector<std::string>{"keep-{\"a\":1}"});
  ASSERT_TRUE(rec->WaitFor(2));
  // Close code 4000 is reported as read.
  EXPECT_EQ(rec->Events()[1], "read");
  rc->Cancel();
  rc->Wait();
  ASSERT_TRUE(rec->WaitFor(4));
  // Events: connected, read, connected to request 3, then cancelled.
  EXPECT_EQ(rec->Events()[3], "cancelled");
}

TEST(ReconnectTest, NoReplayWithZeroWindow) {
  ProxyEnv env;
  WSTestServer srv([](WSConn& c, const Upgrade& u, WSTestServer& s) {
    auto m = c.ReadMessage();
    if (!m) return;
    s.Record(u.index, m->data);
    if (u.index == 0) (void)c.WriteMessage(kCloseMessage, FormatCloseMessage(4000, ""));
    else (void)wstest::ReadAll(c, u, s);
  });
  auto rc = NewReconnectConn(base::Background(), base::log::Logger(), NewQueue(), NewQueue(), srv.URL(), nullptr,
                             {FastBackoff(10ms), WithReplay(0s, [](const std::string&) { return true; })});
  rc->SendDropOldest("first");
  ASSERT_TRUE(srv.WaitForRequests(2, 5s));
  rc->SendDropOldest("second");
  ASSERT_TRUE(srv.WaitForRecorded(1, 1, 5s));
  // Connection 1 gets only what is sent after it. It does not get first, which connection 0 read
  // before closing with 4000.
  EXPECT_EQ(srv.Recorded(1), std::vector<std::string>{"second"});
  rc->Cancel();
  rc->Wait();
}

TEST(DialerTest, ProxyTunnelRefusalAndBypass) {
  ProxyEnv env;
  WSTestServer srv([](WSConn& c, const Upgrade& u, WSTestServer& s) { (void)wstest::ReadAll(c, u, s); });
  // A fake proxy that answers every request with 403 and records the request heads.
  RawListener refusing("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  env.Set("http_proxy", "http://127.0.0.1:" + std::to_string(refusing.Port()));
  auto c = NewDialer()->DialContext(base::Background(), srv.URL(), {});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("403"), std::string::npos) << c.error().Message();
  ASSERT_EQ(refusing.Heads().size(), 1u);
  std::string authority = "127.0.0.1:" + std::to_string(srv.Port());
  // The dialer sends CONNECT with the target's host and port as both the request target and the
  // Host header.
  EXPECT_EQ(refusing.Heads()[0].rfind("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n", 0), 0u)
      << refusing.Heads()[0];
  // The refused tunnel never reaches the server.
  EXPECT_EQ(srv.Requests().size(), 0u);

  // A tunnel that works: the proxy answers 200 and relays nothing, so the handshake stalls until
  // the handshake limit; the proxy saw the CONNECT.
  RawListener silent("HTTP/1.1 200 Connection established\r\n\r\n");
  // A proxy value without a scheme is accepted as well.
  env.Set("http_proxy", "127.0.0.1:" + std::to_string(silent.Port()));
  DialerOptions o;
  o.HandshakeTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  c = NewDialer(o)->DialContext(base::Background(), srv.URL(), {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsTimeout(c.error())) << c.error().Message();
  // The 300 ms handshake limit ends the stall well inside 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(silent.Heads().size(), 1u);

  env.Set("NO_PROXY", "localhost,127.0.0.1");
  EXPECT_TRUE(NewDialer()->DialContext(base::Background(), srv.URL(), {}));
}

TEST(DialerTest, ProxyVariables) {
  ProxyEnv env;
  env.Set("http_proxy", "http://u:p@10.0.0.1:3128");
  env.Set("HTTPS_PROXY", "10.0.0.2");
  // Entries are separated by commas with optional spaces; the list tests a leading dot, a bare IP
  // and a host:port form.
  env.Set("no_proxy", ".example.com, 192.168.1.1, other.test:8443");
  struct Case {
    bool secure;
    std::string host;
    uint16_t port;
    std::string want;  // proxy host, "" for none
  };
  // The .example.com entry covers example.com and its subdomains but not badexample.com.
  // other.test:8443 bypasses only that port. Plain targets use http_proxy and secure targets use
  // HTTPS_PROXY.
  for (const auto& c : {Case{false, "api.test", 80, "10.0.0.1"}, Case{true, "api.test", 443, "10.0.0.2"},
                        Case{false, "a.example.com", 80, ""}, Case{false, "example.com", 80, ""},
                        Case{false, "badexample.com", 80, "10.0.0.1"}, Case{true, "192.168.1.1", 443, ""},
                        Case{true, "other.test", 8443, ""}, Case{true, "other.test", 443, "10.0.0.2"}}) {
    auto p = ProxyForTarget(c.secure, c.host, c.port);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p ? (*p)->host : "", c.want) << c.host << ":" << c.port;
  }
  auto p = ProxyForTarget(false, "api.test", 80);
  EXPECT_EQ((*p)->port, 3128);
  EXPECT_EQ((*p)->userinfo, "u:p");
  // HTTPS_PROXY gives no port, and the parsed port is 80.
  EXPECT_EQ((*ProxyForTarget(true, "api.test", 443))->port, 80);
}

TEST(DialerTest, TLSVerifiesPeerAndHostName) {
  ProxyEnv env;
  auto [good, goodCA] = wstest::MakeCert("localhost");
  auto [wrong, wrongCA] = wstest::MakeCert("wrong.test");
  auto echo = [](WSConn& c, const Upgrade& u, WSTestServer& s) { (void)wstest::ReadAll(c, u, s); };
  WSTestServer goodSrv(echo, nullptr, good);
  WSTestServer wrongSrv(echo, nullptr, wrong);
  std::string goodURL = "wss://localhost:" + std::to_string(goodSrv.Port()) + "/ws";
  std::string wrongURL = "wss://localhost:" + std::to_string(wrongSrv.Port()) + "/ws";
  DialerOptions trustGood, trustWrong;
  trustGood.CAFile = goodCA;
  trustWrong.CAFile = wrongCA;
  struct Case {
    std::string name, url;
    DialerOptions opts;
    bool ok;
  };
  // The default options do not trust the test CA, and the wrong server's certificate is for
  // another host name. Both fail with an error that names the certificate.
  for (const auto& c : {Case{"trusted", goodURL, trustGood, true}, Case{"untrusted", goodURL, DialerOptions{}, false},
                        Case{"wrong host name", wrongURL, trustWrong, false}}) {
    auto conn = NewDialer(c.opts)->DialContext(base::Background(), c.url, {});
    EXPECT_EQ(conn.has_value(), c.ok) << c.name << ": " << (conn ? "" : conn.error().Message());
    if (!c.ok && !conn) {
      EXPECT_NE(conn.error().Message().find("certificate"), std::string::npos) << c.name;
    }
    if (conn) {
      // A trusted connection is also run through a Conn and cancelled without error.
      auto cc = NewConn(base::Background(), *conn, NewQueue(), nullptr);
      cc->Cancel();
      EXPECT_TRUE(cc->Wait());
    }
  }
  // The failed TLS handshakes never get as far as a WebSocket upgrade request.
  EXPECT_EQ(wrongSrv.Requests().size(), 0u);
  ::unlink(goodCA.c_str());
  ::unlink(wrongCA.c_str());
}

TEST(DialerTest, HandshakeLimitCancellationAndLocalAddress) {
  ProxyEnv env;
  // A listener that accepts and never answers, so the handshake stalls.
  RawListener mute("");
  DialerOptions o;
  o.HandshakeTimeout = 200ms;
  std::string muteURL = "ws://127.0.0.1:" + std::to_string(mute.Port()) + "/";
  auto c = NewDialer(o)->DialContext(base::Background(), muteURL, {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsTimeout(c.error())) << c.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels the dial context after 100 ms, while the dial still waits on the mute listener.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  c = NewDialer()->DialContext(ctx, muteURL, {});
  t.join();
  ASSERT_FALSE(c);
  // Cancellation surfaces as base::Canceled.
  EXPECT_TRUE(base::Is(c.error(), base::Canceled())) << c.error().Message();

  WSTestServer srv([](WSConn& c, const Upgrade& u, WSTestServer& s) { (void)wstest::ReadAll(c, u, s); });
  DialerOptions local;
  local.LocalAddress = "127.0.0.2";
  ASSERT_TRUE(NewDialer(local)->DialContext(base::Background(), srv.URL(), {}));
  ASSERT_TRUE(srv.WaitForRequests(1, 5s));
  // The server sees the connection come from the chosen local address.
  EXPECT_EQ(srv.Requests()[0].remoteAddr.rfind("127.0.0.2:", 0), 0u) << srv.Requests()[0].remoteAddr;
  local.LocalAddress = "192.0.2.1";  // not on this machine
  c = NewDialer(local)->DialContext(base::Background(), srv.URL(), {});
  ASSERT_FALSE(c);
  // Binding to an address that is not on the machine fails, and the error says bind.
  EXPECT_NE(c.error().Message().find("bind"), std::string::npos) << c.error().Message();
}

}  // namespace
}  // namespace streamhop::websocket
