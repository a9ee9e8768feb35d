#include "rtc/interceptor/delayer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/testing/log.h"
#include "base/testing/wait.h"
#include "rtc/interceptor/testing/fakes.h"

using namespace streamhop;
using namespace streamhop::rtc::interceptor;
using streamhop::base::testing::WaitUntil;
using namespace std::chrono_literals;
namespace icpt = streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Writes with their arrival times.
struct TimedWriter : icpt::RTPWriter {
  base::PlainMutex mu;
  std::vector<std::pair<uint16_t, Clock::time_point>> got GUARDED_BY(mu);
  base::Result<size_t> Write(const rtc::rtp::Header& h, std::span<const uint8_t> p, icpt::Attributes&) override {
    base::LockGuard g(mu);
    got.emplace_back(h.sequenceNumber, Clock::now());
    return p.size();
  }
  size_t Size() {
    base::LockGuard g(mu);
    return got.size();
  }
};

// A blocking reader: packets, errors, and end of stream once closed.
struct QueueReader : icpt::RTPReader {
  base::Queue<base::Result<std::vector<uint8_t>>> q{100000};
  base::PlainMutex mu;
  std::set<std::thread::id> threads GUARDED_BY(mu);
  std::set<std::thread::id> readers() {
    base::LockGuard g(mu);
    return threads;
  }
  base::Result<size_t> Read(std::span<uint8_t> buf, icpt::Attributes& a) override {
    {
      base::LockGuard g(mu);
      threads.insert(std::this_thread::get_id());
    }
    auto p = q.Pop(base::Background());
    if (!p) return base::Fail(base::EndOfStream());
    if (!*p) return base::Fail(p->error());
    if ((*p)->size() > buf.size()) return base::Fail("buffer too small for packet");
    std::copy((*p)->begin(), (*p)->end(), buf.begin());
    a.Set("n", (*p)->size());
    return (*p)->size();
  }
  void Packet(uint16_t seq, size_t payload = 10) {
    rtc::rtp::Packet p{fakes::RTPHeader(1, seq, 0), std::vector<uint8_t>(payload), 0};
    q.TryPush(*p.Marshal());
  }
};

struct Fixture {
  std::shared_ptr<base::testing::CaptureHandler> log = std::make_shared<base::testing::CaptureHandler>();
  std::shared_ptr<PacketDelayerDelay> delay = NewPacketDelayerDelay(0ns);
  std::shared_ptr<PacketDelayerInterceptor> d;
  explicit Fixture(base::Duration warn = 1s) {
    PacketDelayerOptions o;
    o.warnInterval = warn;
    o.logger = base::log::Logger(log);
    d = std::dynamic_pointer_cast<PacketDelayerInterceptor>(
        *NewPacketDelayerInterceptor(base::Background(), delay, o)->NewInterceptor("pc"));
  }
  ~Fixture() {
    d->Close();
    d->Wait();
  }
};

}  // namespace

TEST(PacketDelayerTest, OutgoingDelayAndZeroOvertakes) {
  Fixture f;
  auto sink = std::make_shared<TimedWriter>();
  auto w = f.d->BindLocalStream({}, sink);
  std::vector<uint8_t> p{1};
  icpt::Attributes a;
  ASSERT_TRUE(w->Write(fakes::RTPHeader(1, 1, 0), p, a));
  EXPECT_EQ(sink->Size(), 1u) << "delay 0: written at once on the caller's task";

  f.delay->Set(60ms);
  auto t0 = Clock::now();
  ASSERT_TRUE(w->Write(fakes::RTPHeader(1, 2, 0), p, a));
  f.delay->Set(0ns);  // already queued: keeps its time
  ASSERT_TRUE(w->Write(fakes::RTPHeader(1, 3, 0), p, a));
  ASSERT_TRUE(WaitUntil([&] { return sink->Size() == 3; }));
  base::LockGuard g(sink->mu);
  EXPECT_EQ(sink->got[1].first, 3) << "the undelayed packet overtakes";
  EXPECT_EQ(sink->got[2].first, 2);
  EXPECT_GE(sink->got[2].second - t0, 60ms);
}

TEST(PacketDelayerTest, OutgoingQueueFullDropsWithRateLimitedWarnings) {
  Fixture f(1h);
  auto sink = std::make_shared<TimedWriter>();
  auto w = f.d->BindLocalStream({}, sink);
  f.delay->Set(500ms);
  std::vector<uint8_t> p{1, 2, 3};
  icpt::Attributes a;
  for (int i = 0; i < 1100; i++) {
    auto r = w->Write(fakes::RTPHeader(1, static_cast<uint16_t>(i), 0), p, a);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3u);
    if (i == 0) {
      ASSERT_TRUE(WaitUntil([&] { return f.d->wg.Running() > 0; }));
    }
  }
  // About 99 drops (1100 less 1000 queued, less the one the task may hold): one line so far.
  EXPECT_EQ(f.log->WithMessage("Packet buffer full, dropping packet").size(), 1u);
  EXPECT_EQ(sink->Size(), 0u);
  // After close, writes fail; only a packet whose wait had begun is still sent.
  ASSERT_TRUE(f.d->Close());
  f.d->Wait();
  auto r = w->Write(fakes::RTPHeader(1, 5000, 0), p, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "writer closed");
  EXPECT_LE(sink->Size(), 1u);
}

TEST(PacketDelayerTest, IncomingDelayLargePacketsAndErrors) {
  Fixture f;
  f.delay->Set(40ms);
  auto below = std::make_shared<QueueReader>();
  auto r = f.d->BindRemoteStream({}, below);
  std::vector<uint8_t> buf(4000);
  auto t0 = Clock::now();
  below->Packet(1);
  icpt::Attributes a;
  auto n = r->Read(buf, a);
  ASSERT_TRUE(n);
  EXPECT_GE(Clock::now() - t0, 40ms);
  ASSERT_NE(a.GetAs<size_t>("n"), nullptr) << "the attributes of the reader below come along";

  // Read ahead: a packet larger than a 1500-byte buffer comes through, a failed read below is
  // passed over, and a caller buffer too small for a packet refuses it and the path goes on.
  f.delay->Set(1ms);
  below->Packet(2, 3000);
  below->q.TryPush(base::Fail("transient"));
  below->Packet(3);
  for (uint16_t want : {2, 3}) {
    icpt::Attributes a2;
    auto m = r->Read(buf, a2);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((buf[2] << 8) | buf[3], want);
  }
  below->Packet(4, 200);
  below->Packet(5);
  std::vector<uint8_t> tiny(50);
  EXPECT_FALSE(r->Read(tiny, a));
  ASSERT_TRUE(r->Read(buf, a));
  EXPECT_EQ(buf[3], 5);

  // End of stream below: what is queued comes out, then "packet channel closed".
  below->Packet(6);
  below->q.Close();
  ASSERT_TRUE(r->Read(buf, a));
  auto end = r->Read(buf, a);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "packet channel closed");
  EXPECT_TRUE(base::Is(end.error(), base::Closed())) << "the reader above knows its stream ended";
}

// At delay 0 the delayer is out of the path: the caller's read is the read below, on the
// caller's thread, into the caller's buffer, with no task of its own.
TEST(PacketDelayerTest, IncomingAtZeroReadsStraightThrough) {
  Fixture f;
  auto below = std::make_shared<QueueReader>();
  auto r = f.d->BindRemoteStream({}, below);
  std::vector<uint8_t> buf(1500);
  icpt::Attributes a;
  below->Packet(1);
  ASSERT_TRUE(r->Read(buf, a));
  ASSERT_NE(a.GetAs<size_t>("n"), nullptr);
  EXPECT_EQ(below->readers(), std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(f.d->wg.Running(), 0);

  // What fails below fails the caller's read, and the path goes on.
  below->q.TryPush(base::Fail("transient"));
  below->Packet(2, 2000);
  below->Packet(3);
  auto failed = r->Read(buf, a);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "transient");
  EXPECT_FALSE(r->Read(buf, a)) << "does not fit the caller's buffer";
  ASSERT_TRUE(r->Read(buf, a));
  EXPECT_EQ(buf[3], 3);

  // A repair waiting above ends the read as it is, so the track takes the repair.
  below->q.TryPush(base::Fail(icpt::ErrRepairWaiting()));
  auto repair = r->Read(buf, a);
  ASSERT_FALSE(repair);
  EXPECT_TRUE(base::Is(repair.error(), icpt::ErrRepairWaiting()));

  // The stream's end below ends the path, for this read and every later one.
  below->q.Close();
  for (int i = 0; i < 2; i++) {
    auto end = r->Read(buf, a);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Message(), "packet channel closed");
    EXPECT_TRUE(base::Is(end.error(), base::Closed()));
  }
  EXPECT_EQ(f.d->wg.Running(), 0);
}

// Fault injection switched on and off while packets flow: every packet comes up once, in order,
// and while a delay is set each one is held back by it.
TEST(PacketDelayerTest, IncomingDelaySwitchedAtRunTimeKeepsOrder) {
  Fixture f;
  auto below = std::make_shared<QueueReader>();
  auto r = f.d->BindRemoteStream({}, below);
  constexpr uint16_t kPackets = 600;
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (uint16_t i = 0; i < kPackets; i++) {
      below->Packet(i);
      if (i % 4 == 0) std::this_thread::sleep_for(100us);
    }
    fed = true;
  });
  std::thread toggler([&] {
    for (int i = 0; !fed; i++) {
      f.delay->Set(i % 2 ? 3ms : 0ns);
      std::this_thread::sleep_for(2ms);
    }
    f.delay->Set(0ns);
  });
  std::vector<uint16_t> got;
  std::vector<uint8_t> buf(1500);
  while (got.size() < kPackets) {
    icpt::Attributes a;
    auto n = r->Read(buf, a);
    ASSERT_TRUE(n) << n.error().Message();
    got.push_back(static_cast<uint16_t>((buf[2] << 8) | buf[3]));
  }
  feeder.join();
  toggler.join();
  for (uint16_t i = 0; i < kPackets; i++) ASSERT_EQ(got[i], i);
  EXPECT_EQ(f.log->WithMessage("Inbound packet buffer full, dropping packet").size(), 0u);

  // Delayed again after a run at 0: held back by the new delay.
  f.delay->Set(30ms);
  auto t0 = Clock::now();
  below->Packet(kPackets);
  icpt::Attributes last;
  ASSERT_TRUE(r->Read(buf, last));
  EXPECT_GE(Clock::now() - t0, 30ms);
  EXPECT_EQ((buf[2] << 8) | buf[3], kPackets);
  below->q.Close();
}

TEST(PacketDelayerTest, IncomingQueueFullAndCloseReleasesReader) {
  Fixture f(1h);
  f.delay->Set(10s);
  auto below = std::make_shared<QueueReader>();
  auto r = f.d->BindRemoteStream({}, below);
  for (int i = 0; i < 10100; i++) below->Packet(static_cast<uint16_t>(i));
  ASSERT_TRUE(WaitUntil([&] { return below->q.Size() == 0; }));
  EXPECT_EQ(f.log->WithMessage("Inbound packet buffer full, dropping packet").size(), 1u);

  // A reader blocked on an empty queue is released by close.
  auto below2 = std::make_shared<QueueReader>();
  auto r2 = f.d->BindRemoteStream({}, below2);
  std::atomic<bool> done{false};
  std::string err;
  bool closedKind = false;
  std::thread t([&] {
    std::vector<uint8_t> buf(1500);
    icpt::Attributes a;
    auto n = r2->Read(buf, a);
    if (!n) {
      err = n.error().Message();
      closedKind = base::Is(n.error(), base::Closed());
    }
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  ASSERT_TRUE(f.d->Close());
  t.join();
  EXPECT_EQ(err, "reader closed");
  EXPECT_TRUE(closedKind);
  below->q.Close();
  below2->q.Close();
}
