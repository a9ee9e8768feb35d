#include "rtc/dtls/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/lock.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/testing/wait.h"

namespace streamhop::rtc::dtls {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// Records state callbacks and lets the test wait for one.
class Recorder {
 public:
  void Add(State s) {
    base::LockGuard g(mu_);
    states_.push_back(s);
    cv_.notify_all();
  }
  bool WaitFor(State s, std::chrono::milliseconds timeout = kWait) {
    base::UniqueLock lk(mu_);
    return cv_.wait_for(lk, timeout,
                        [&]() REQUIRES(mu_) { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }
  // Waits until the transport connected or failed; true when it connected.
  bool WaitConnectedOrFailed(std::chrono::milliseconds timeout = kWait) {
    base::UniqueLock lk(mu_);
    cv_.wait_for(lk, timeout, [&]() REQUIRES(mu_) { return Has(State::kConnected) || Has(State::kFailed); });
    return Has(State::kConnected);
  }
  std::vector<State> States() {
    base::LockGuard g(mu_);
    return states_;
  }

 private:
  bool Has(State s) const REQUIRES(mu_) { return std::find(states_.begin(), states_.end(), s) != states_.end(); }
  base::PlainMutex mu_;
  base::CondVar cv_;
  std::vector<State> states_ GUARDED_BY(mu_);
};

// One direction of an in-memory path: datagrams reach the target in order, on a thread of
// their own, unless the drop filter discards them. A reshape function turns each sent datagram
// into the ones that travel (the drop filter sees those, with the sent datagram's index).
class Wire {
 public:
  using DropFunc = std::function<bool(int index, std::span<const uint8_t>)>;
  using ReshapeFunc = std::function<std::vector<std::vector<uint8_t>>(std::span<const uint8_t>)>;
  Wire() : q_(4096), th_([this] { Run(); }) {}
  ~Wire() { Stop(); }
  void SetTarget(const std::shared_ptr<Transport>& t) {
    base::LockGuard g(mu_);
    target_ = t;
  }
  void SetDrop(DropFunc f) {
    base::LockGuard g(mu_);
    drop_ = std::move(f);
  }
  void SetReshape(ReshapeFunc f) {
    base::LockGuard g(mu_);
    reshape_ = std::move(f);
  }
  void Send(std::span<const uint8_t> d) {
    DropFunc drop;
    int index;
    std::vector<std::vector<uint8_t>> travel;
    {
      base::LockGuard g(mu_);
      index = static_cast<int>(sent_.size());
      sent_.emplace_back(d.begin(), d.end());
      drop = drop_;
      if (reshape_) travel = reshape_(d);
      else travel.emplace_back(d.begin(), d.end());
    }
    for (auto& t : travel)
      if (!drop || !drop(index, t)) q_.TryPush(std::move(t));
  }
  std::vector<std::vector<uint8_t>> Sent() {
    base::LockGuard g(mu_);
    return sent_;
  }
  void Stop() {
    q_.Close();
    if (th_.joinable()) th_.join();
  }

 private:
  void Run() {
    for (;;) {
      auto d = q_.Pop(base::Background());
      if (!d) return;
      std::shared_ptr<Transport> t;
      {
        base::LockGuard g(mu_);
        t = target_.lock();
      }
      if (t) t->HandleDatagram(*d);
    }
  }
  base::PlainMutex mu_;
  std::weak_ptr<Transport> target_ GUARDED_BY(mu_);
  DropFunc drop_ GUARDED_BY(mu_);
  ReshapeFunc reshape_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> sent_ GUARDED_BY(mu_);
  base::Queue<std::vector<uint8_t>> q_;
  std::thread th_;
};

struct Peer {
  std::shared_ptr<const Certificate> cert;
  std::shared_ptr<Wire> out = std::make_shared<Wire>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<Transport> t;
};

TransportOptions Fast() {
  TransportOptions o;
  o.initial_retransmit = 20ms;
  o.max_retransmit = 80ms;
  return o;
}

// Forwards to the system scheduler and counts, to show the owner's scheduler is the one used;
// once the test sets a time, that is the time it tells.
class CountingScheduler : public TimerScheduler {
 public:
  uint64_t Schedule(base::Duration delay, std::function<void()> fn) override {
    ++scheduled;
    return SystemTimerScheduler()->Schedule(delay, std::move(fn));
  }
  void Cancel(uint64_t id) override { SystemTimerScheduler()->Cancel(id); }
  base::Clock::time_point Now() override {
    int64_t s = seconds.load();
    return s < 0 ? base::Clock::now() : base::Clock::time_point(std::chrono::seconds(s));
  }
  base::Clock::time_point Set(int64_t s) {
    seconds.store(s);
    return Now();
  }
  std::atomic<int> scheduled{0};
  std::atomic<int64_t> seconds{-1};
};

// Two transports back to back.
class Pair {
 public:
  Pair(TransportOptions oa = Fast(), TransportOptions ob = Fast()) {
    Init(a, std::move(oa));
    Init(b, std::move(ob));
    a.out->SetTarget(b.t);
    b.out->SetTarget(a.t);
  }
  ~Pair() {
    if (a.t) a.t->Close();
    if (b.t) b.t->Close();
    a.out->Stop();
    b.out->Stop();
  }
  void ExchangeFingerprints() {
    a.t->SetRemoteFingerprints({b.cert->GetFingerprint()});
    b.t->SetRemoteFingerprints({a.cert->GetFingerprint()});
  }
  void Start(Role role_a) {
    ASSERT_TRUE(a.t->Start(role_a));
    ASSERT_TRUE(b.t->Start(role_a == Role::kClient ? Role::kServer : Role::kClient));
  }
  Peer a, b;

 private:
  static void Init(Peer& p, TransportOptions o) {
    auto c = Certificate::Generate();
    ASSERT_TRUE(c);
    p.cert = *c;
    auto t = Transport::Create(
        p.cert, [w = p.out](std::span<const uint8_t> d) { w->Send(d); }, std::move(o));
    ASSERT_TRUE(t) << t.error().Message();
    p.t = *t;
    p.t->OnStateChange([r = p.rec](State s) { r->Add(s); });
  }
};

void ExpectCrosswiseKeys(Transport& x, Transport& y, SrtpProfile profile) {
  auto kx = x.GetSrtpKeyingMaterial();
  auto ky = y.GetSrtpKeyingMaterial();
  ASSERT_TRUE(kx) << kx.error().Message();
  ASSERT_TRUE(ky) << ky.error().Message();
  EXPECT_EQ(kx->profile, profile);
  EXPECT_EQ(ky->profile, profile);
  EXPECT_EQ(x.SelectedSrtpProfile(), profile);
  size_t salt = profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14;
  EXPECT_EQ(kx->local_key.size(), 16u);
  EXPECT_EQ(kx->remote_key.size(), 16u);
  EXPECT_EQ(kx->local_salt.size(), salt);
  EXPECT_EQ(kx->remote_salt.size(), salt);
  EXPECT_EQ(kx->local_key, ky->remote_key);
  EXPECT_EQ(kx->local_salt, ky->remote_salt);
  EXPECT_EQ(kx->remote_key, ky->local_key);
  EXPECT_EQ(kx->remote_salt, ky->local_salt);
  EXPECT_NE(kx->local_key, kx->remote_key);
  EXPECT_NE(kx->local_salt, kx->remote_salt);
}

TEST(Transport, HandshakeAcrossRolesAndProfiles) {
  using P = SrtpProfile;
  struct Case {
    const char* name;
    Role role_a;
    std::vector<P> a, b;
    P want;
  } cases[] = {
      {"default a client",
       Role::kClient,
       {P::kAeadAes128Gcm, P::kAes128CmHmacSha1_80},
       {P::kAeadAes128Gcm, P::kAes128CmHmacSha1_80},
       P::kAeadAes128Gcm},
      {"default a server",
       Role::kServer,
       {P::kAeadAes128Gcm, P::kAes128CmHmacSha1_80},
       {P::kAeadAes128Gcm, P::kAes128CmHmacSha1_80},
       P::kAeadAes128Gcm},
      {"cm only client",
       Role::kClient,
       {P::kAes128CmHmacSha1_80},
       {P::kAeadAes128Gcm, P::kAes128CmHmacSha1_80},
       P::kAes128CmHmacSha1_80},
      {"cm only server",
       Role::kServer,
       {P::kAes128CmHmacSha1_80},
       {P::kAeadAes128Gcm, P::kAes128CmHmacSha1_80},
       P::kAes128CmHmacSha1_80},
      // The server's order decides.
      {"server prefers cm",
       Role::kServer,
       {P::kAes128CmHmacSha1_80, P::kAeadAes128Gcm},
       {P::kAeadAes128Gcm, P::kAes128CmHmacSha1_80},
       P::kAes128CmHmacSha1_80},
      {"server prefers gcm",
       Role::kServer,
       {P::kAeadAes128Gcm, P::kAes128CmHmacSha1_80},
       {P::kAes128CmHmacSha1_80, P::kAeadAes128Gcm},
       P::kAeadAes128Gcm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions oa = Fast(), ob = Fast();
    oa.srtp_profiles = c.a;
    ob.srtp_profiles = c.b;
    Pair p(oa, ob);
    p.ExchangeFingerprints();
    p.Start(c.role_a);
    ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected)) << (p.a.t->GetError() ? p.a.t->GetError()->Message() : "");
    ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected)) << (p.b.t->GetError() ? p.b.t->GetError()->Message() : "");
    EXPECT_EQ(p.a.rec->States(), (std::vector<State>{State::kConnecting, State::kConnected}));
    EXPECT_EQ(p.b.rec->States(), (std::vector<State>{State::kConnecting, State::kConnected}));
    EXPECT_EQ(p.a.t->GetRole(), c.role_a);
    ExpectCrosswiseKeys(*p.a.t, *p.b.t, c.want);
    EXPECT_EQ(p.a.t->RemoteCertificateDer(), p.b.cert->Der());
    EXPECT_EQ(p.b.t->RemoteCertificateDer(), p.a.cert->Der());
  }
}

TEST(Transport, KeysDifferPerHandshake) {
  Pair p1, p2;
  p1.ExchangeFingerprints();
  p2.ExchangeFingerprints();
  p1.Start(Role::kClient);
  p2.Start(Role::kServer);
  ASSERT_TRUE(p1.a.rec->WaitFor(State::kConnected) && p1.b.rec->WaitFor(State::kConnected));
  ASSERT_TRUE(p2.a.rec->WaitFor(State::kConnected) && p2.b.rec->WaitFor(State::kConnected));
  EXPECT_NE(p1.a.t->GetSrtpKeyingMaterial()->local_key, p2.a.t->GetSrtpKeyingMaterial()->local_key);
}

TEST(Transport, SmallMtuFragmentsHandshake) {
  TransportOptions o = Fast();
  o.mtu = 300;
  Pair p(o, o);
  p.ExchangeFingerprints();
  p.Start(Role::kClient);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected));
  ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected));
  size_t largest = 0;
  for (auto* w : {p.a.out.get(), p.b.out.get()})
    for (auto& d : w->Sent()) largest = std::max(largest, d.size());
  EXPECT_LE(largest, 300u);
  EXPECT_GT(largest, 200u);
  ExpectCrosswiseKeys(*p.a.t, *p.b.t, SrtpProfile::kAeadAes128Gcm);
}

TEST(Transport, DefaultMtuBoundsDatagrams) {
  Pair p;
  p.ExchangeFingerprints();
  p.Start(Role::kServer);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected));
  ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected));
  for (auto* w : {p.a.out.get(), p.b.out.get()})
    for (auto& d : w->Sent()) {
      EXPECT_LE(d.size(), 1200u);
      ASSERT_FALSE(d.empty());
      EXPECT_TRUE(d[0] >= 20 && d[0] <= 63);  // what the ICE layer demultiplexes as DTLS
    }
}

TEST(Transport, RemoteFingerprintAfterHandshakeCompletesIt) {
  Pair p;
  p.a.t->SetRemoteFingerprints({p.b.cert->GetFingerprint()});
  p.Start(Role::kClient);
  // b (server) finishes the DTLS handshake but holds back until it can check a's certificate.
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.b.t->GetState(), State::kConnecting);
  EXPECT_FALSE(p.b.t->GetSrtpKeyingMaterial());
  EXPECT_FALSE(p.b.t->SelectedSrtpProfile());
  p.b.t->SetRemoteFingerprints({p.a.cert->GetFingerprint()});
  ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected));
  ExpectCrosswiseKeys(*p.a.t, *p.b.t, SrtpProfile::kAeadAes128Gcm);
}

TEST(Transport, AnyMatchingFingerprintOfSeveralIsAccepted) {
  Pair p;
  auto sha512 = p.b.cert->ComputeFingerprint("sha-512");
  ASSERT_TRUE(sha512);
  Fingerprint lower = *sha512;
  for (char& ch : lower.value) ch = static_cast<char>(tolower(ch));
  p.a.t->SetRemoteFingerprints({{"sha-999", "AA:BB"}, {"sha-256", "00:11"}, lower});
  p.b.t->SetRemoteFingerprints({*p.a.cert->ComputeFingerprint("sha-1")});
  p.Start(Role::kClient);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected));
  ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected));
}

TEST(Transport, FingerprintMismatchFails) {
  struct Case {
    const char* name;
    Role role_a;
    bool early;  // before the handshake, or once it is done
  } cases[] = {
      {"client, early", Role::kClient, true},
      {"server, early", Role::kServer, true},
      {"client, late", Role::kClient, false},
      {"server, late", Role::kServer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto other = Certificate::Generate();
    ASSERT_TRUE(other);
    p.b.t->SetRemoteFingerprints({p.a.cert->GetFingerprint()});
    if (c.early) p.a.t->SetRemoteFingerprints({(*other)->GetFingerprint()});
    p.Start(c.role_a);
    if (!c.early) {
      ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected));
      p.a.t->SetRemoteFingerprints({(*other)->GetFingerprint()});
    }
    ASSERT_TRUE(p.a.rec->WaitFor(State::kFailed));
    EXPECT_EQ(p.a.rec->States(), (std::vector<State>{State::kConnecting, State::kFailed}));
    auto err = p.a.t->GetError();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, FingerprintMismatch())) << err->Message();
    EXPECT_NE(err->Message().find("fingerprint mismatch"), std::string::npos) << err->Message();
    EXPECT_NE(err->Message().find(p.b.cert->GetFingerprint().value), std::string::npos) << err->Message();
    EXPECT_FALSE(p.a.t->GetSrtpKeyingMaterial());
    EXPECT_TRUE(p.a.t->RemoteCertificateDer().empty());
    if (c.early) {
      // The rejecting side alerts the other, which fails too instead of hanging.
      ASSERT_TRUE(p.b.rec->WaitFor(State::kFailed));
      EXPECT_NE(p.b.t->GetError()->Message().find("alert"), std::string::npos) << p.b.t->GetError()->Message();
    }
  }
}

TEST(Transport, NoCommonSrtpProfileFails) {
  TransportOptions oa = Fast(), ob = Fast();
  oa.srtp_profiles = {SrtpProfile::kAes128CmHmacSha1_80};
  ob.srtp_profiles = {SrtpProfile::kAeadAes128Gcm};
  Pair p(oa, ob);
  p.ExchangeFingerprints();
  p.Start(Role::kClient);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kFailed));
  ASSERT_TRUE(p.b.rec->WaitFor(State::kFailed));
  EXPECT_NE(p.a.t->GetError()->Message().find("no SRTP profile"), std::string::npos) << p.a.t->GetError()->Message();
}

TEST(Transport, LostFlightsAreRetransmitted) {
  // Index of the datagram dropped on each side (a is client): a's ClientHello, b's first
  // server flight, a's second flight (Certificate … Finished), b's last flight.
  struct Case {
    const char* name;
    int drop_a, drop_b;
  } cases[] = {
      {"client hello", 0, -1},
      {"server hello flight", -1, 0},
      {"client finished flight", 1, -1},
      {"server finished flight", -1, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto first_only = [](int which) -> Wire::DropFunc {
      auto done = std::make_shared<std::atomic<bool>>(false);
      return [which, done](int index, std::span<const uint8_t> d) {
        if (which == -1 || done->load()) return false;
        // -2: the first record of the change_cipher_spec type (20) starts the last flight.
        bool hit = which >= 0 ? index == which : d[0] == 20;
        if (hit) done->store(true);
        return hit;
      };
    };
    p.a.out->SetDrop(first_only(c.drop_a));
    p.b.out->SetDrop(first_only(c.drop_b));
    p.ExchangeFingerprints();
    p.Start(Role::kClient);
    ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected, 5s)) << (p.a.t->GetError() ? p.a.t->GetError()->Message() : "");
    ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected, 5s)) << (p.b.t->GetError() ? p.b.t->GetError()->Message() : "");
    ExpectCrosswiseKeys(*p.a.t, *p.b.t, SrtpProfile::kAeadAes128Gcm);
  }
}

// One DTLS record of a datagram, by its header.
struct Record {
  uint8_t type = 0;
  uint16_t epoch = 0;
  int message = -1;  // a plaintext handshake record's message type
  std::vector<uint8_t> bytes;
  bool Ccs() const { return type == 20; }
  bool Finished() const { return type == 22 && epoch > 0; }  // the one encrypted handshake message
  bool Message(int m) const { return type == 22 && epoch == 0 && message == m; }
  // What a retransmission of the same record has in common with the first one.
  std::string Identity() const {
    if (type == 22 && epoch == 0 && bytes.size() >= 25)  // message_seq and fragment_offset
      return "hs " + std::to_string((bytes[17] << 8) | bytes[18]) + "/" +
             std::to_string((bytes[19] << 16) | (bytes[20] << 8) | bytes[21]);
    if (Ccs() || Finished()) return std::to_string(type) + " epoch " + std::to_string(epoch);
    return "";
  }
};

std::vector<Record> Records(std::span<const uint8_t> d) {
  std::vector<Record> out;
  size_t off = 0;
  while (off + 13 <= d.size()) {
    size_t len = (d[off + 11] << 8) | d[off + 12];
    if (off + 13 + len > d.size()) break;
    Record r;
    r.type = d[off];
    r.epoch = static_cast<uint16_t>((d[off + 3] << 8) | d[off + 4]);
    if (r.type == 22 && r.epoch == 0 && len > 0) r.message = d[off + 13];
    r.bytes.assign(d.begin() + static_cast<long>(off), d.begin() + static_cast<long>(off + 13 + len));
    out.push_back(std::move(r));
    off += 13 + len;
  }
  return out;
}

// Makes one of ours send like a peer that resends a flight byte for byte (werift): every record
// in a datagram of its own, and a record sent before exactly as it went the first time, its
// record number included (OpenSSL numbers every copy anew).
Wire::ReshapeFunc ByteForByte() {
  auto first = std::make_shared<std::map<std::string, std::vector<uint8_t>>>();
  return [first](std::span<const uint8_t> d) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& r : Records(d)) {
      std::string id = r.Identity();
      if (id.empty()) out.push_back(std::move(r.bytes));
      else out.push_back(first->emplace(id, std::move(r.bytes)).first->second);
    }
    return out;
  };
}

// Drops the first travelling datagram with a record that matches.
Wire::DropFunc DropFirst(std::function<bool(const Record&)> match) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [match = std::move(match), done](int, std::span<const uint8_t> d) {
    auto rs = Records(d);
    if (done->load() || std::none_of(rs.begin(), rs.end(), match)) return false;
    done->store(true);
    return true;
  };
}

std::string Why(Transport& t) {
  return std::string(ToString(t.GetState())) + (t.GetError() ? ": " + t.GetError()->Message() : "");
}

TEST(Transport, CompletesWithPeerResendingFlightsByteForByte) {
  // a is ours; b sends as werift does. One record is lost once, on the way given.
  struct Case {
    const char* name;
    Role role_a;
    bool from_peer;  // lost on the way to a, else on the way from a
    std::function<bool(const Record&)> lost;
  } cases[] = {
      {"client hello", Role::kServer, true, [](const Record& r) { return r.Message(1); }},
      // The server then takes the ChangeCipherSpec too early, drops it, and must take its copy.
      {"client certificate", Role::kServer, true, [](const Record& r) { return r.Message(11); }},
      {"client key exchange", Role::kServer, true, [](const Record& r) { return r.Message(16); }},
      {"client certificate verify", Role::kServer, true, [](const Record& r) { return r.Message(15); }},
      {"client change cipher spec", Role::kServer, true, [](const Record& r) { return r.Ccs(); }},
      {"client finished", Role::kServer, true, [](const Record& r) { return r.Finished(); }},
      // The client then resends its Finished with the number the server has seen.
      {"our last flight", Role::kServer, false, [](const Record& r) { return r.Ccs(); }},
      {"server hello", Role::kClient, true, [](const Record& r) { return r.Message(2); }},
      {"server key exchange", Role::kClient, true, [](const Record& r) { return r.Message(12); }},
      {"server change cipher spec", Role::kClient, true, [](const Record& r) { return r.Ccs(); }},
      {"server finished", Role::kClient, true, [](const Record& r) { return r.Finished(); }},
      {"our certificate flight", Role::kClient, false, [](const Record& r) { return r.Message(11); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.b.out->SetReshape(ByteForByte());
    (c.from_peer ? p.b.out : p.a.out)->SetDrop(DropFirst(c.lost));
    p.ExchangeFingerprints();
    p.Start(c.role_a);
    EXPECT_TRUE(p.a.rec->WaitConnectedOrFailed()) << Why(*p.a.t);
    EXPECT_TRUE(p.b.rec->WaitConnectedOrFailed()) << Why(*p.b.t);
    if (p.a.t->GetState() == State::kConnected && p.b.t->GetState() == State::kConnected)
      ExpectCrosswiseKeys(*p.a.t, *p.b.t, SrtpProfile::kAeadAes128Gcm);
  }
}

TEST(Transport, PeersRepeatedLastFlightIsAnsweredOnceEach) {
  // a (server) finishes on b's first flight and its answer is lost. Copies of b's flight then
  // reach a, two at once, then one a while later. OpenSSL answers each copy numbered anew; we
  // answer a byte-for-byte copy (split a record per datagram) once for all its datagrams, and
  // once per first retransmission interval; never both.
  struct Case {
    const char* name;
    bool byte_for_byte;
    int answers;
  } cases[] = {{"numbered anew", false, 3}, {"byte for byte", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<CountingScheduler>();
    TransportOptions o = Fast();
    o.timers = time;
    Pair p(o, Fast());
    auto has_finished = [](std::span<const uint8_t> d) {
      auto rs = Records(d);
      return std::any_of(rs.begin(), rs.end(), [](const Record& r) { return r.Finished(); });
    };
    // Only b's first flight with a Finished gets through; none of a's answers do.
    auto passed = std::make_shared<std::atomic<bool>>(false);
    p.b.out->SetDrop([=](int, std::span<const uint8_t> d) {
      if (passed->load()) return true;
      if (has_finished(d)) passed->store(true);
      return false;
    });
    p.a.out->SetDrop([has_finished](int, std::span<const uint8_t> d) { return has_finished(d); });
    p.ExchangeFingerprints();
    time->Set(1);
    p.Start(Role::kServer);
    ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected)) << Why(*p.a.t);
    // b's flights: the first, then those it resent on its timer, numbered anew.
    std::vector<std::vector<uint8_t>> flights;
    ASSERT_TRUE(base::testing::WaitUntil([&] {
      flights.clear();
      for (auto& d : p.b.out->Sent())
        if (has_finished(d)) flights.push_back(d);
      return flights.size() >= 4;
    }));
    std::vector<std::vector<std::vector<uint8_t>>> copies;  // each copy: its datagrams
    for (int i = 1; i <= 3; ++i) {
      if (c.byte_for_byte) copies.push_back(ByteForByte()(flights.front()));
      else copies.push_back({flights[static_cast<size_t>(i)]});
    }
    auto answers = [&] {
      int n = 0;
      for (auto& d : p.a.out->Sent()) n += has_finished(d) ? 1 : 0;
      return n - 1;  // the first went out when a finished
    };
    // a has no timer running and b's wire to it is shut: a answers on this thread.
    uint32_t resent = p.a.t->GetHandshakeProgress().retransmissions;
    const int64_t at[] = {10, 10, 20};
    for (size_t i = 0; i < copies.size(); ++i) {
      time->Set(at[i]);
      for (auto& d : copies[i]) p.a.t->HandleDatagram(d);
    }
    EXPECT_EQ(answers(), c.answers);
    EXPECT_EQ(p.a.t->GetHandshakeProgress().retransmissions - resent, static_cast<uint32_t>(c.answers));
  }
}

TEST(Transport, ResentFlightTravelsInOneDatagram) {
  // a's flight (Certificate ... Finished) is lost once; OpenSSL resends it a message at a time,
  // and the copy still goes out in one datagram, as the original did. b resends nothing
  // meanwhile.
  TransportOptions slow = Fast();
  slow.initial_retransmit = 2s;
  slow.max_retransmit = 2s;
  Pair p(Fast(), slow);
  p.a.out->SetDrop(DropFirst([](const Record& r) { return r.Message(11); }));
  p.ExchangeFingerprints();
  p.Start(Role::kClient);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected)) << Why(*p.a.t);
  int flights = 0;
  for (auto& d : p.a.out->Sent()) {
    auto rs = Records(d);
    auto cert = std::find_if(rs.begin(), rs.end(), [](const Record& r) { return r.Message(11); });
    if (cert == rs.end()) continue;
    ++flights;
    // Certificate, ClientKeyExchange, CertificateVerify, ChangeCipherSpec, Finished.
    ASSERT_GE(rs.end() - cert, 5);
    EXPECT_TRUE(cert[1].Message(16) && cert[2].Message(15) && cert[3].Ccs() && cert[4].Finished());
    EXPECT_LE(d.size(), 1200u);
  }
  EXPECT_GE(flights, 2);
}

TEST(Transport, OwnerSuppliedTimerDrivesRetransmission) {
  auto timers = std::make_shared<CountingScheduler>();
  TransportOptions o = Fast();
  o.timers = timers;
  Pair p(o, o);
  p.a.out->SetDrop([](int index, std::span<const uint8_t>) { return index == 0; });
  p.ExchangeFingerprints();
  p.Start(Role::kClient);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected, 5s));
  EXPECT_GE(timers->scheduled.load(), 2);
}

TEST(Transport, HandshakeProgressTellsStuckFromSlow) {
  auto time = std::make_shared<CountingScheduler>();
  TransportOptions o = Fast();
  o.timers = time;
  Pair p(o, o);
  using P = HandshakeProgress;
  auto progress = [](Peer& x) { return x.t->GetHandshakeProgress(); };
  EXPECT_FALSE(progress(p.a).done || progress(p.a).last_peer_record || progress(p.a).last_advance);
  // b (server) answers a's ClientHello into the void: a keeps resending it, b gets nothing new.
  auto t1 = time->Set(1);
  p.b.out->SetDrop([](int, std::span<const uint8_t>) { return true; });
  p.ExchangeFingerprints();
  p.Start(Role::kClient);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return progress(p.b).last_peer_record == t1; }));
  EXPECT_EQ(progress(p.b).last_advance, t1);
  auto t2 = time->Set(2);
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return progress(p.b).last_peer_record == t2 && progress(p.b).retransmissions >= 1; }));
  P stuck = progress(p.b);
  EXPECT_EQ(stuck.last_advance, t1);  // the peer is there, the handshake stands still
  EXPECT_FALSE(stuck.done);
  P waiting = progress(p.a);
  EXPECT_FALSE(waiting.last_peer_record);  // nothing from b ever arrived
  EXPECT_EQ(waiting.last_advance, t1);
  EXPECT_GE(waiting.retransmissions, 1u);
  // The path heals: both finish now.
  auto t3 = time->Set(3);
  p.b.out->SetDrop(nullptr);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected)) << Why(*p.a.t);
  ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected)) << Why(*p.b.t);
  for (Peer* x : {&p.a, &p.b}) {
    P done = progress(*x);
    EXPECT_TRUE(done.done);
    EXPECT_EQ(done.last_advance, t3);
    EXPECT_EQ(done.last_peer_record, t3);
  }
}

TEST(Transport, ClientHelloIsRepeatedUntilAnswered) {
  Pair p;
  p.a.out->SetDrop([](int index, std::span<const uint8_t>) { return index < 3; });
  p.ExchangeFingerprints();
  p.Start(Role::kClient);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected, 5s));
  auto sent = p.a.out->Sent();
  ASSERT_GE(sent.size(), 4u);
  // Retransmissions resend the same ClientHello (handshake type 1 at offset 13).
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i][0], 22);
    EXPECT_EQ(sent[i][13], 1);
  }
}

TEST(Transport, HandshakeTimesOutWithoutPeer) {
  TransportOptions o;
  o.initial_retransmit = 20ms;
  o.max_retransmit = 40ms;
  Pair p(o, o);
  p.a.out->SetDrop([](int, std::span<const uint8_t>) { return true; });
  p.ExchangeFingerprints();
  p.Start(Role::kClient);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kFailed, 5s));
  EXPECT_NE(p.a.t->GetError()->Message().find("timed out"), std::string::npos) << p.a.t->GetError()->Message();
  size_t sent = p.a.out->Sent().size();
  EXPECT_GE(sent, 10u);
  // Nothing more goes out once failed.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.a.out->Sent().size(), sent);
  // The server waits for a client that never comes; it has no timer of its own.
  EXPECT_EQ(p.b.t->GetState(), State::kConnecting);
}

TEST(Transport, RetransmitTimerBacksOff) {
  TransportOptions o;
  o.initial_retransmit = 30ms;
  o.max_retransmit = 120ms;
  Pair p(o, o);
  std::mutex mu;
  std::vector<base::Clock::time_point> at;
  p.a.out->SetDrop([&](int, std::span<const uint8_t>) {
    std::lock_guard g(mu);
    at.push_back(base::Clock::now());
    return true;
  });
  auto started = base::Clock::now();
  p.Start(Role::kClient);
  auto sends = [&] {
    std::lock_guard g(mu);
    return at.size();
  };
  for (int i = 0; i < 500 && sends() < 5; i++) std::this_thread::sleep_for(10ms);
  p.a.t->Close();
  std::lock_guard g(mu);
  ASSERT_GE(at.size(), 5u);
  auto since_start = [&](int i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - started).count();
  };
  auto gap = [&](int i) { return std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count(); };
  // Retransmissions after 30, 60, 120, 120 ms, each timer started when the previous flight
  // was written. A datagram is seen here when it is delivered, which a busy machine can put
  // off, so lower bounds count from Start: each timer may fire up to 15 ms early (OpenSSL),
  // and only ever later than that.
  EXPECT_GE(since_start(1), 30 - 16);
  EXPECT_GE(since_start(2), 90 - 2 * 16);
  EXPECT_GE(since_start(3), 210 - 3 * 16);
  EXPECT_GE(since_start(4), 330 - 4 * 16);
  EXPECT_LT(gap(3), 400);
}

TEST(Transport, DatagramsBeforeStartAreKept) {
  Pair p;
  p.ExchangeFingerprints();
  // The client starts first; its ClientHello reaches b before b knows its role.
  ASSERT_TRUE(p.a.t->Start(Role::kClient));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(p.b.t->GetState(), State::kNew);
  ASSERT_TRUE(p.b.t->Start(Role::kServer));
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected));
  ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected));
  EXPECT_FALSE(p.b.t->Start(Role::kServer));
}

TEST(Transport, CloseSendsCloseNotifyAndPeerCloses) {
  Pair p;
  p.ExchangeFingerprints();
  p.Start(Role::kClient);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected));
  ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected));
  size_t before = p.a.out->Sent().size();
  p.a.t->Close();
  EXPECT_EQ(p.a.t->GetState(), State::kClosed);
  // The thread that reported kConnected may still be delivering for a: then the alert and the
  // closed callback (in that order) go out from it just after Close returns.
  ASSERT_TRUE(p.a.rec->WaitFor(State::kClosed));
  auto sent = p.a.out->Sent();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back()[0], 21);  // alert record
  ASSERT_TRUE(p.b.rec->WaitFor(State::kClosed));
  EXPECT_EQ(p.b.rec->States(), (std::vector<State>{State::kConnecting, State::kConnected, State::kClosed}));
  EXPECT_EQ(p.a.rec->States(), (std::vector<State>{State::kConnecting, State::kConnected, State::kClosed}));
  EXPECT_FALSE(p.b.t->GetError());
  // Idempotent; nothing after closed.
  p.a.t->Close();
  p.a.t->HandleDatagram(sent.front());
  EXPECT_EQ(p.a.out->Sent().size(), before + 1);
  EXPECT_EQ(p.a.rec->States().size(), 3u);
}

TEST(Transport, CloseBeforeStartSendsNothing) {
  Pair p;
  p.a.t->Close();
  EXPECT_EQ(p.a.t->GetState(), State::kClosed);
  EXPECT_TRUE(p.a.out->Sent().empty());
  EXPECT_EQ(p.a.rec->States(), (std::vector<State>{State::kClosed}));
  EXPECT_FALSE(p.a.t->Start(Role::kClient));
}

TEST(Transport, GarbageIsIgnored) {
  Pair p;
  p.ExchangeFingerprints();
  ASSERT_TRUE(p.b.t->Start(Role::kServer));
  std::vector<uint8_t> junk(100, 0x17);
  p.b.t->HandleDatagram(junk);
  p.b.t->HandleDatagram(std::span<const uint8_t>());
  p.b.t->HandleDatagram(std::span<const uint8_t>(junk.data(), 5));
  junk[0] = 22;
  p.b.t->HandleDatagram(junk);
  ASSERT_TRUE(p.a.t->Start(Role::kClient));
  ASSERT_TRUE(p.a.rec->WaitFor(State::kConnected))
      << ToString(p.a.t->GetState()) << " " << (p.a.t->GetError() ? p.a.t->GetError()->Message() : "");
  ASSERT_TRUE(p.b.rec->WaitFor(State::kConnected))
      << ToString(p.b.t->GetState()) << " " << (p.b.t->GetError() ? p.b.t->GetError()->Message() : "");
}

TEST(Transport, CallbacksMayCallBackIn) {
  // A state callback that closes the transport must not deadlock.
  Pair p;
  p.ExchangeFingerprints();
  std::weak_ptr<Transport> weak = p.a.t;
  auto rec = p.a.rec;
  p.a.t->OnStateChange([weak, rec](State s) {
    rec->Add(s);
    if (s == State::kConnected)
      if (auto t = weak.lock()) {
        EXPECT_TRUE(t->GetSrtpKeyingMaterial());
        t->Close();
      }
  });
  p.Start(Role::kClient);
  ASSERT_TRUE(p.a.rec->WaitFor(State::kClosed));
  ASSERT_TRUE(p.b.rec->WaitFor(State::kClosed));
  EXPECT_EQ(p.a.rec->States(), (std::vector<State>{State::kConnecting, State::kConnected, State::kClosed}));
}

TEST(Transport, ConcurrentCloseDuringHandshake) {
  // Close from the test thread while the wire threads and the timer drive the handshake.
  for (int i = 0; i < 30; ++i) {
    Pair p;
    p.ExchangeFingerprints();
    p.Start(i % 2 ? Role::kClient : Role::kServer);
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 10)));
    p.a.t->Close();
    ASSERT_TRUE(p.a.rec->WaitFor(State::kClosed));
    EXPECT_EQ(p.a.rec->States().back(), State::kClosed);
  }
}

TEST(Transport, CreateRejectsBadOptions) {
  auto cert = Certificate::Generate();
  ASSERT_TRUE(cert);
  auto send = [](std::span<const uint8_t>) {};
  TransportOptions none;
  none.srtp_profiles.clear();
  EXPECT_FALSE(Transport::Create(*cert, send, none));
  TransportOptions tiny;
  tiny.mtu = 100;
  EXPECT_FALSE(Transport::Create(*cert, send, tiny));
  TransportOptions spin;
  spin.initial_retransmit = 5ms;
  EXPECT_FALSE(Transport::Create(*cert, send, spin));
  EXPECT_FALSE(Transport::Create(nullptr, send));
  EXPECT_FALSE(Transport::Create(*cert, nullptr));
  EXPECT_TRUE(Transport::Create(*cert, send));
}

}  // namespace
}  // namespace streamhop::rtc::dtls
