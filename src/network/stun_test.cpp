/*
 * Tests for DefaultSTUNClient, first with a fake dialer whose connections answer each written
 * Binding request at once according to a Mode, then with real sockets against a loopback responder
 * thread. The fake records dials, writes, reads, deadlines, transaction IDs and closes, so tests
 * check the error text of each failure, the server order, that sockets are closed on every return
 * and the deadline set. The last test runs two lookups as tasks on one worker to show that a read
 * waiting on a silent server parks its task.
 */
#include "network/stun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include "base/sync.h"
#include "base/task.h"
#include "constants/constants.h"
#include "rtc/stun/attributes.h"

namespace streamhop::network {
namespace {

using rtc::net::Addr;
using namespace std::chrono_literals;

// One server behaviour per value: a proper answer, an answer with only MAPPED-ADDRESS, no answer,
// a changed transaction ID, an error response with or without an address, bytes that are not STUN,
// and an IPv6 mapped address.
enum class Mode { kAnswer, kLegacy, kSilent, kWrongTxid, kError, kErrorWithAddress, kGarbage, kIPv6 };

// The bytes a STUN server would send back for req.
std::vector<uint8_t> answerFor(Mode mode, const rtc::stun::Message& req, const Addr& mapped) {
  using namespace rtc::stun;
  // Dereferences the build result, so every message below must build.
  auto bytes = [](const base::Result<Message>& m) {
    auto raw = m->Raw();
    return std::vector<uint8_t>(raw.begin(), raw.end());
  };
  switch (mode) {
    case Mode::kAnswer:
      // Echoes the request's transaction ID, so the client's match check passes.
      return bytes(
          Build({kBindingSuccess, WithTransactionId(req.Transaction()), XorMappedAddress{mapped}, Fingerprint{}}));
    case Mode::kIPv6:
      return bytes(Build({kBindingSuccess, WithTransactionId(req.Transaction()),
                          XorMappedAddress{*Addr::Parse("2001:db8::7", 4000)}}));
    case Mode::kLegacy:
      return bytes(Build({kBindingSuccess, WithTransactionId(req.Transaction()), MappedAddress{mapped}}));
    // Flipping all bits of the first byte makes this ID always differ from the request's.
    case Mode::kWrongTxid: {
      TransactionId other = req.Transaction();
      other[0] ^= 0xff;
      return bytes(Build({kBindingSuccess, WithTransactionId(other), XorMappedAddress{mapped}}));
    }
    // The client reports this type as "0x0111" through hex16.
    case Mode::kError:
      return bytes(Build({kBindingError, WithTransactionId(req.Transaction()), ErrorCode{400, "Bad Request"}}));
    case Mode::kErrorWithAddress:
      return bytes(Build({kBindingError, WithTransactionId(req.Transaction()), ErrorCode{400, "Bad Request"},
                          XorMappedAddress{mapped}}));
    case Mode::kGarbage:
      return {0xde, 0xad, 0xbe, 0xef};
    // An empty vector means nothing is queued, so the following read finds an empty inbox.
    case Mode::kSilent:
      break;
  }
  return {};
}

// A connected socket that answers each written request according to its mode.
class fakeConn : public udpConn {
 public:
  explicit fakeConn(Mode mode) : mode_(mode) {}
  base::Status Close() override {
    closed = true;
    return {};
  }
  // readError wins over queued data; an empty inbox gives the timeout error at once instead of
  // waiting, and a datagram longer than buf is cut like a real one.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    reads++;
    if (readError) return base::Fail(*readError);
    if (inbox_.empty()) return base::Fail(rtc::net::ErrTimeout());
    auto d = inbox_.front();
    inbox_.pop_front();
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    return n;
  }
  // The deadline is recorded even when deadlineError makes the call fail.
  base::Status SetDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    deadline = t;
    if (deadlineError) return base::Fail(*deadlineError);
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    writes++;
    if (writeError) return base::Fail(*writeError);
    auto req = rtc::stun::Message::Decode(data);
    EXPECT_TRUE(req);
    // An undecodable request has already failed the test; reporting it as written keeps the client
    // going.
    if (!req) return data.size();
    EXPECT_EQ(req->Type(), rtc::stun::kBindingRequest);
    txids.push_back(req->Transaction());
    auto a = answerFor(mode_, *req, *Addr::Parse("203.0.113.9", 50123));
    if (!a.empty()) inbox_.push_back(a);
    return data.size();
  }

  Mode mode_;
  std::deque<std::vector<uint8_t>> inbox_;
  std::optional<std::string> readError, writeError, deadlineError;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::vector<rtc::stun::TransactionId> txids;
  int reads = 0, writes = 0;
  bool closed = false;
};

// Records every dial, including failed ones, as network, local and remote strings, and gives the
// next Mode to each new connection, kAnswer once the queue is empty.
class fakeDialer : public udpDialer {
 public:
  base::Result<std::shared_ptr<udpConn>> DialUDP(const std::string& network, const Addr& local,
                                                 const Addr& remote) override {
    dials.push_back({network, local.String(), remote.String()});
    if (failDial) return base::Fail("bind: cannot assign requested address");
    Mode m = modes.empty() ? Mode::kAnswer : modes.front();
    if (!modes.empty()) modes.pop_front();
    auto c = std::make_shared<fakeConn>(m);
    // Runs before the client sees the connection, so injected errors are in place for its first
    // call.
    if (setup) setup(*c);
    // Kept alive here so a test can still inspect a connection after the client has closed and
    // released it.
    conns.push_back(c);
    return std::shared_ptr<udpConn>(c);
  }
  std::deque<Mode> modes;
  bool failDial = false;
  std::function<void(fakeConn&)> setup;
  std::vector<std::vector<std::string>> dials;
  std::vector<std::shared_ptr<fakeConn>> conns;
};

class failingBuilder : public stunPackage {
 public:
  base::Result<rtc::stun::Message> Build(std::span<const rtc::stun::Setter>) override {
    return base::Fail("crypto/rand: entropy source exhausted");
  }
};

IP ip(const std::string& s) { return *IP::Parse(s); }

// Dialer and servers come first so options in more can override them.
std::shared_ptr<DefaultSTUNClient> client(std::shared_ptr<fakeDialer> d, std::vector<std::string> servers,
                                          std::vector<DefaultSTUNClientOption> more = {}) {
  std::vector<DefaultSTUNClientOption> opts{WithUDPDialer(d), WithSTUNServers(std::move(servers))};
  for (auto& o : more) opts.push_back(o);
  return NewDefaultSTUNClient(opts);
}

TEST(STUNClientTest, DefaultsAreTheSharedConstants) {
  ASSERT_EQ(constants::STUNServers.size(), 1u);
  EXPECT_EQ(constants::STUNServers[0].rfind("stun:", 0), 0u);
  EXPECT_EQ(constants::STUNServers[0].substr(constants::STUNServers[0].size() - 5), ":3478");
  EXPECT_EQ(constants::STUNTimeout, 5s);
}

// Each case drives stunQuery directly against one fake connection; failures compare the start of
// the message, because wrapped errors carry the inner text after the prefix.
TEST(STUNClientTest, OneExchangeOutcomes) {
  struct Case {
    const char* what;
    Mode mode;
    std::function<void(fakeConn&)> setup;
    std::string want;  // the address, or the error text
    bool ok;
  } cases[] = {
      {"answer", Mode::kAnswer, nullptr, "203.0.113.9", true},
      {"only MAPPED-ADDRESS", Mode::kLegacy, nullptr, "failed to get XOR-MAPPED-ADDRESS", false},
      {"wrong transaction id", Mode::kWrongTxid, nullptr, "STUN response transaction ID mismatch", false},
      {"error response", Mode::kError, nullptr, "unexpected STUN response type 0x0111", false},
      {"error response with an address", Mode::kErrorWithAddress, nullptr, "unexpected STUN response type 0x0111",
       false},
      {"not STUN", Mode::kGarbage, nullptr, "failed to decode STUN response", false},
      {"no answer", Mode::kSilent, nullptr, "failed to read STUN response: i/o timeout", false},
      {"send fails", Mode::kAnswer, [](fakeConn& c) { c.writeError = "write: network is unreachable"; },
       "failed to send STUN request: write: network is unreachable", false},
      {"read fails", Mode::kAnswer, [](fakeConn& c) { c.readError = "read: connection refused"; },
       "failed to read STUN response: read: connection refused", false},
      {"deadline fails", Mode::kAnswer, [](fakeConn& c) { c.deadlineError = "bad file descriptor"; },
       "failed to set STUN connection deadline: bad file descriptor", false},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<fakeDialer>();
    d->modes = {c.mode};
    d->setup = c.setup;
    auto cl = client(d, {});
    // A numeric host, so resolving needs no name service.
    auto r = cl->stunQuery(base::Background(), "127.0.0.1:3478", *Addr::Parse("10.200.1.2", 0));
    ASSERT_EQ(d->conns.size(), 1u) << c.what;
    auto& conn = *d->conns[0];
    EXPECT_TRUE(conn.closed) << c.what << ": socket closed on every way out";
    EXPECT_LE(conn.writes, 1) << c.what;
    // After a bad reply the client gives up on that server instead of reading again.
    EXPECT_LE(conn.reads, 1) << c.what << ": one read only";
    if (c.ok) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(r->String(), c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.what << ": " << r.error().Message();
    }
  }
}

// Two lookups give two dials, and the first request on each must have a different transaction ID.
TEST(STUNClientTest, FreshTransactionIdPerRequest) {
  auto d = std::make_shared<fakeDialer>();
  auto cl = client(d, {"127.0.0.1:3478"});
  ASSERT_TRUE(cl->GetPublicIP(base::Background(), ip("10.200.1.2")));
  ASSERT_TRUE(cl->GetPublicIP(base::Background(), ip("10.200.1.2")));
  ASSERT_EQ(d->conns.size(), 2u);
  EXPECT_NE(d->conns[0]->txids.at(0), d->conns[1]->txids.at(0));
}

// Modes go one per dial: the silent first server times out, the second's wrong ID is rejected, the
// third answers and the fourth is never dialled.
TEST(STUNClientTest, ServersInOrderWithPrefixRemoved) {
  auto d = std::make_shared<fakeDialer>();
  d->modes = {Mode::kSilent, Mode::kWrongTxid, Mode::kAnswer, Mode::kAnswer};
  auto cl = client(d, {"stun:127.0.0.1:3478", "127.0.0.2:3479", "stun:127.0.0.3:19302", "127.0.0.4:1"});
  auto r = cl->GetPublicIP(base::Background(), ip("10.200.1.2"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->String(), "203.0.113.9");
  ASSERT_EQ(d->dials.size(), 3u) << "stops at the first answer";
  // Shows the "stun:" prefix removed and the local address sent with port 0.
  EXPECT_EQ(d->dials[0], (std::vector<std::string>{"udp4", "10.200.1.2:0", "127.0.0.1:3478"}));
  EXPECT_EQ(d->dials[1], (std::vector<std::string>{"udp4", "10.200.1.2:0", "127.0.0.2:3479"}));
  EXPECT_EQ(d->dials[2], (std::vector<std::string>{"udp4", "10.200.1.2:0", "127.0.0.3:19302"}));
}

// Every case ends with the same generic message: an empty list tries nothing, the two bad server
// strings fail in parsing or resolution, and a failed dial discards its detail.
TEST(STUNClientTest, EveryServerFailing) {
  struct Case {
    const char* what;
    std::vector<std::string> servers;
    bool failDial;
  } cases[] = {
      {"empty list", {}, false},
      {"missing port", {"stun:127.0.0.1"}, false},
      {"bad port", {"127.0.0.1:99999"}, false},
      {"dial fails", {"127.0.0.1:3478"}, true},
      {"only the scheme stripped once", {"stun:stun:127.0.0.1:3478"}, false},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<fakeDialer>();
    d->failDial = c.failDial;
    auto r = client(d, c.servers)->GetPublicIP(base::Background(), ip("10.200.1.2"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), "failed to discover public IP using STUN servers") << c.what;
  }
  // Called directly, stunQuery keeps the detail that GetPublicIP drops.
  auto d = std::make_shared<fakeDialer>();
  d->failDial = true;
  auto r = client(d, {})->stunQuery(base::Background(), "127.0.0.1:3478", *Addr::Parse("10.200.1.2", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to connect to STUN server 127.0.0.1:3478 from 10.200.1.2: bind: cannot assign requested address");
  r = client(d, {})->stunQuery(base::Background(), "127.0.0.1", *Addr::Parse("10.200.1.2", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to resolve STUN server 127.0.0.1: ", 0), 0u) << r.error().Message();
}

TEST(STUNClientTest, BadLocalAddressAndBuildFailure) {
  auto d = std::make_shared<fakeDialer>();
  // An empty and an IPv6 local address must both be refused before any dial, so dials stays empty.
  for (const char* local : {"", "2001:db8::1"}) {
    auto r = client(d, {"127.0.0.1:3478"})->GetPublicIP(base::Background(), ip(local));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("failed to resolve local address", 0), 0u) << r.error().Message();
  }
  EXPECT_TRUE(d->dials.empty());
  // The build fails after the dial, so the socket exists, must be closed and has no write.
  auto cl = NewDefaultSTUNClient({WithUDPDialer(d), WithSTUNPackage(std::make_shared<failingBuilder>())});
  auto r = cl->stunQuery(base::Background(), "127.0.0.1:3478", *Addr::Parse("10.200.1.2", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to build STUN request: crypto/rand: entropy source exhausted");
  EXPECT_TRUE(d->conns.back()->closed);
  EXPECT_EQ(d->conns.back()->writes, 0);
}

// With no caller deadline the socket gets the 5 s exchange limit, so the value lies between 5 s
// after the start and 5 s after the return.
TEST(STUNClientTest, DeadlineIsTheExchangeLimitOrTheCallersEarlierOne) {
  auto d = std::make_shared<fakeDialer>();
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(client(d, {"127.0.0.1:3478"})->GetPublicIP(base::Background(), ip("10.200.1.2")));
  auto dl = d->conns.back()->deadline;
  ASSERT_TRUE(dl);
  EXPECT_GE(*dl, before + 5s);
  EXPECT_LE(*dl, std::chrono::steady_clock::now() + 5s);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
  ASSERT_TRUE(client(d, {"127.0.0.1:3478"})->GetPublicIP(ctx, ip("10.200.1.2")));
  // The caller's 1 s deadline is earlier than 5 s, so it becomes the socket's deadline unchanged.
  EXPECT_EQ(*d->conns.back()->deadline, *ctx->Deadline());
  cancel();

  ASSERT_TRUE(
      client(d, {"127.0.0.1:3478"}, {WithSTUNTimeout(200ms)})->GetPublicIP(base::Background(), ip("10.200.1.2")));
  EXPECT_LE(*d->conns.back()->deadline, std::chrono::steady_clock::now() + 200ms);
}

// A STUN server on a loopback port, with the same modes as the test network's responder. Before
// answering it sends a stray datagram from another port, which the connected socket must drop.
class loopbackResponder {
 public:
  // Two loopback sockets on system-chosen ports: sock_ is the server, stray_ answers from a
  // different port.
  explicit loopbackResponder(Mode mode) : mode_(mode) {
    sock_ = *rtc::net::UDPConn::Listen(*Addr::Parse("127.0.0.1", 0));
    stray_ = *rtc::net::UDPConn::Listen(*Addr::Parse("127.0.0.1", 0));
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(1500);
      for (;;) {
        Addr from;
        auto n = sock_->ReadFrom(buf, from);
        // ReadFrom fails once the destructor closes sock_, which ends the thread.
        if (!n) return;
        auto req = rtc::stun::Message::Decode(std::span<const uint8_t>(buf.data(), *n));
        if (!req) continue;
        sources.push_back(from.String());
        // The stray answer is a valid reply with the right transaction ID but another mapped
        // address, so it is only ignored if the client's socket drops datagrams from other ports.
        stray_->WriteTo(answerFor(Mode::kAnswer, *req, *Addr::Parse("198.51.100.1", 1)), from);
        // The mapped address is the request's source, so a successful lookup returns the client's
        // own address.
        auto a = answerFor(mode_, *req, from);
        if (!a.empty()) sock_->WriteTo(a, from);
      }
    });
  }
  // Closing first unblocks ReadFrom, so join does not hang.
  ~loopbackResponder() {
    sock_->Close();
    thread_.join();
  }
  // The "stun:" prefix exercises the client's stripping with a real server.
  std::string server() const { return "stun:127.0.0.1:" + std::to_string(sock_->LocalAddr().Port()); }
  std::vector<std::string> sources;

 private:
  Mode mode_;
  std::shared_ptr<rtc::net::UDPConn> sock_, stray_;
  std::thread thread_;
};

TEST(STUNClientTest, RealSocketsOnLoopback) {
  {
    loopbackResponder srv(Mode::kAnswer);
    auto cl = NewDefaultSTUNClient({WithSTUNServers({srv.server()}), WithSTUNTimeout(2s)});
    auto r = cl->GetPublicIP(base::Background(), ip("127.0.0.1"));
    ASSERT_TRUE(r) << r.error().Message();
    // The responder maps the source, so the public address equals the loopback address the socket
    // was bound to.
    EXPECT_EQ(r->String(), "127.0.0.1");
    ASSERT_EQ(srv.sources.size(), 1u);
    EXPECT_EQ(srv.sources[0].rfind("127.0.0.1:", 0), 0u) << "sent from the path's own address";
  }
  {
    loopbackResponder srv(Mode::kSilent);
    auto cl = NewDefaultSTUNClient({WithSTUNServers({srv.server()}), WithSTUNTimeout(300ms)});
    auto start = std::chrono::steady_clock::now();
    auto r = cl->GetPublicIP(base::Background(), ip("127.0.0.1"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << "the stray answer from another port is not read";
    EXPECT_EQ(r.error().Message(), "failed to discover public IP using STUN servers");
    // The 300 ms limit bounds the wait from both sides: it does not end early, and not long after.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
  {
    // The caller's context ending does not cut a started exchange short: it runs to its deadline.
    loopbackResponder srv(Mode::kSilent);
    auto cl = NewDefaultSTUNClient({WithSTUNServers({srv.server()}), WithSTUNTimeout(300ms)});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancels the caller's context 50 ms into the exchange; the call must still take about the
    // full 300 ms.
    std::thread t([&, c = cancel] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cl->GetPublicIP(ctx, ip("127.0.0.1")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    t.join();
  }
}

// Lookups from tasks of one worker: one waiting on a silent server parks its task, so another
// on the same worker completes meanwhile.
TEST(STUNClientTest, WaitingLookupsShareOneWorker) {
  // The silent server keeps the slow lookup waiting for its whole 1 s; the answering one replies
  // at once.
  loopbackResponder silent(Mode::kSilent), answering(Mode::kAnswer);
  auto slowClient = NewDefaultSTUNClient({WithSTUNServers({silent.server()}), WithSTUNTimeout(1s)});
  auto quickClient = NewDefaultSTUNClient({WithSTUNServers({answering.server()}), WithSTUNTimeout(5s)});
  std::atomic<bool> slowEnded{false}, slowEndedFirst{false};
  std::optional<base::Result<IP>> quick;
  base::Event slowDone, quickDone;
  // Both tasks go to the same worker, so the quick one can only run while the slow one is parked.
  base::Worker& w = base::NextWorker();
  base::GoOn(w, [&] {
    (void)slowClient->GetPublicIP(base::Background(), ip("127.0.0.1"));
    slowEnded = true;
    slowDone.Set();
  });
  base::GoOn(w, [&] {
    quick.emplace(quickClient->GetPublicIP(base::Background(), ip("127.0.0.1")));
    slowEndedFirst = slowEnded.load();
    quickDone.Set();
  });
  ASSERT_TRUE(quickDone.Wait(base::Background(), 10s));
  ASSERT_TRUE(slowDone.Wait(base::Background(), 10s));
  ASSERT_TRUE(*quick) << quick->error().Message();
  EXPECT_EQ((*quick)->String(), "127.0.0.1");
  // The quick lookup finished while the slow one was still waiting, so the waiting read did not
  // hold the worker.
  EXPECT_FALSE(slowEndedFirst.load()) << "the silent lookup held the worker";
}

}  // namespace
}  // namespace streamhop::network
