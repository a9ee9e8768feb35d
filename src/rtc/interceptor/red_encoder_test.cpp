/*
 * Tests the RED block header layout and the encoder end to end. Encoder binds one interceptor to
 * SSRC 0xAABB with original type 111 and RED type 63, writes through it into a recording sink, and
 * captures log lines through Lines. Each Write must produce exactly one outgoing packet. The cases
 * cover block contents, the fallback to the original packet at the field limits, rate-limited
 * warnings, duplicate and resent sequence numbers, payloads too big to store, and header
 * extensions.
 */
#include "rtc/interceptor/red_encoder.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/testing/clock.h"
#include "rtc/interceptor/testing/fakes.h"

using namespace streamhop;
using namespace streamhop::rtc::interceptor;
namespace icpt = streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;
using streamhop::rtc::rtp::Header;

namespace {

// Captures the stack logger's lines.
struct Lines : icpt::LoggerFactory, icpt::LeveledLogger {
  base::PlainMutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  // The aliasing shared_ptr points at this without owning it, so the Lines object must outlive
  // every logger it hands out.
  icpt::LeveledLoggerPtr NewLogger(std::string_view) override {
    return std::shared_ptr<icpt::LeveledLogger>(std::shared_ptr<icpt::LeveledLogger>{}, this);
  }
  bool Enabled(icpt::LogLevel) const override { return true; }
  void Log(icpt::LogLevel, std::string_view m) override {
    base::LockGuard g(mu);
    lines.emplace_back(m);
  }
  std::vector<std::string> Got() {
    base::LockGuard g(mu);
    return lines;
  }
};

struct Encoder {
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<fakes::RecordingRTPWriter> sink = std::make_shared<fakes::RecordingRTPWriter>();
  icpt::RTPWriterPtr w;
  explicit Encoder(std::optional<base::Duration> logInterval = std::nullopt) {
    // The interceptor takes its logger from the default factory in its constructor, so the factory
    // is installed only around NewInterceptor and reset afterwards.
    icpt::SetDefaultLoggerFactory(lines);
    auto i = NewRedundantAudioEncoderInterceptor(63)->NewInterceptor("pc");
    icpt::SetDefaultLoggerFactory(nullptr);
    // logInterval must be set before BindLocalStream, because each stream's limiters are created
    // there with the current value.
    if (logInterval) dynamic_cast<RedundantAudioEncoderInterceptor&>(**i).logInterval = *logInterval;
    icpt::StreamInfo info;
    info.ssrc = 0xAABB;
    info.payload_type = 111;
    w = (*i)->BindLocalStream(info, sink);
  }
  rtc::rtp::Packet Write(uint16_t seq, uint32_t ts, std::vector<uint8_t> payload, uint32_t ssrc = 0xAABB) {
    icpt::Attributes a;
    auto r = w->Write(fakes::RTPHeader(ssrc, seq, ts, 111), payload, a);
    EXPECT_TRUE(r);
    // Take drains the sink, so each call checks only the packet from this write.
    auto got = sink->Take();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? rtc::rtp::Packet{} : got[0];
  }
};

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(RedHeaderTest, Layout) {
  uint8_t b[4];
  // 960 and 33 give 0xEF (0x80 | 111), 0x0F (960 >> 6), 0x00 and 0x21. The maximal offset 0x3FFF
  // and length 1023 set every bit of the last three bytes.
  ASSERT_TRUE(MarshalRedHeader({true, 111, 960, 33}, b, 4));
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xEF, 0x0F, 0x00, 0x21}));
  ASSERT_TRUE(MarshalRedHeader({true, 111, 0x3FFF, 1023}, b, 4));
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xEF, 0xFF, 0xFF, 0xFF}));
  ASSERT_EQ(*MarshalRedHeader({false, 111, 0, 0}, b, 1), 1u);
  EXPECT_EQ(b[0], 111);
  struct Case {
    redHeader h;
    uint8_t* buf;
    size_t len;
    const char* err;
  } cases[] = {
      {{true, 1, 0, 0}, nullptr, 4, "buffer cannot be nil"},
      {{true, 1, 0, 0}, b, 3, "buffer too short for redundant block header"},
      {{false, 1, 0, 0}, b, 0, "buffer too short for primary block header"},
      {{true, 1, 0x4000, 0}, b, 4, "timestamp offset exceeds 14-bit limit"},
      {{true, 1, 0, 1024}, b, 4, "block length exceeds 10-bit limit"},
  };
  // Each case is one step past a limit, or a buffer that is missing or too short, and must fail
  // with its own message.
  for (const auto& c : cases) {
    auto r = MarshalRedHeader(c.h, c.buf, c.len);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(RedEncoderTest, Blocks) {
  Encoder e;
  auto p1 = Bytes(33, 1), p2 = Bytes(40, 2);
  // No earlier packet is buffered, so the first packet is still RED but holds only the one-byte
  // primary header 111 before its payload.
  auto first = e.Write(100, 48000, p1);
  EXPECT_EQ(first.header.payloadType, 63);
  EXPECT_EQ(first.payload, Cat({111}, p1)) << "first packet: primary header only";

  auto second = e.Write(101, 48960, p2);
  EXPECT_EQ(second.header.payloadType, 63);
  EXPECT_EQ(second.header.sequenceNumber, 101);
  EXPECT_EQ(second.header.timestamp, 48960u);
  EXPECT_EQ(second.header.ssrc, 0xAABBu);
  // The 960-tick offset and 33-byte length of packet 100 give block header EF 0F 00 21, then
  // primary header 111, then packet 100's payload, then this packet's.
  EXPECT_EQ(second.payload, Cat(Cat({0xEF, 0x0F, 0x00, 33, 111}, p1), p2));

  // 102 never written: 103 carries nothing.
  EXPECT_EQ(e.Write(103, 50880, p1).payload, Cat({111}, p1));
  // Another SSRC passes untouched.
  auto other = e.Write(104, 0, p2, 0x1111);
  // This SSRC was never bound, so its type and payload are untouched.
  EXPECT_EQ(other.header.payloadType, 111);
  EXPECT_EQ(other.payload, p2);
  EXPECT_TRUE(e.lines->Got().empty());
}

TEST(RedEncoderTest, LimitsSendTheOriginal) {
  struct Case {
    const char* name;
    size_t prev_len;
    uint32_t ts_step;
    bool encoded;  // carries the previous payload
    const char* warning;
  } cases[] = {
      {"1023-byte previous payload", 1023, 960, true, nullptr},
      {"1024-byte previous payload", 1024, 960, false,
       "failed to build RED packet: redundant packet payload exceeds 10-bit limit, sending original packet"},
      {"offset 16383", 10, 16383, true, nullptr},
      {"offset 16384", 10, 16384, false,
       "failed to build RED packet: timestamp offset exceeds 14-bit limit, sending original packet"},
      {"timestamp going backwards", 10, static_cast<uint32_t>(-960), false,
       "failed to build RED packet: timestamp offset exceeds 14-bit limit, sending original packet"},
  };
  // Each case uses a fresh encoder, so only its own packets are buffered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder e;
    auto prev = Bytes(c.prev_len, 7);
    e.Write(1, 100000, prev);
    auto cur = Bytes(20, 8);
    // In the backwards case the step is 2^32 - 960, so the current timestamp lands 960 below the
    // previous one and the offset wraps above 0x3FFF.
    auto got = e.Write(2, 100000 + c.ts_step, cur);
    if (c.encoded) {
      EXPECT_EQ(got.header.payloadType, 63);
      // A 4-byte block header, a 1-byte primary header, then both payloads.
      EXPECT_EQ(got.payload.size(), 4 + 1 + prev.size() + cur.size());
      EXPECT_TRUE(e.lines->Got().empty());
    } else {
      EXPECT_EQ(got.header.payloadType, 111);
      EXPECT_EQ(got.payload, cur);
      ASSERT_EQ(e.lines->Got().size(), 1u);
      EXPECT_EQ(e.lines->Got()[0], c.warning);
      // The unencoded packet was still stored: the next one carries it.
      auto next = e.Write(3, 100000 + c.ts_step + 960, Bytes(5, 9));
      // The third packet carries the 20-byte fallback packet, not the oversized or out-of-range
      // one before it.
      EXPECT_EQ(next.payload.size(), 4 + 1 + cur.size() + 5);
    }
  }
}

// A stream whose every packet fails to encode warns once per interval, not once per packet; a
// later line says how many failures it stands for.
TEST(RedEncoderTest, RepeatedFailuresWarnOncePerInterval) {
  Encoder e(std::chrono::hours(1));
  // Packet 0 has nothing before it and is encoded. Each of the 49 later packets fails on the
  // 1024-byte payload before it, yet the one-hour interval lets only the first warning through.
  for (uint16_t i = 0; i < 50; i++) e.Write(i, 960u * i, Bytes(1024, 7));
  ASSERT_EQ(e.lines->Got().size(), 1u);
  EXPECT_EQ(e.lines->Got()[0],
            "failed to build RED packet: redundant packet payload exceeds 10-bit limit, sending original packet");

  Lines out;
  auto clock = base::testing::FakeClock::New();
  base::LogLimiter limiter(std::chrono::seconds(1), clock);
  // Thirty calls 100 ms apart span three seconds of the fake clock against a one-second limiter.
  for (int i = 0; i < 30; i++, clock->Advance(std::chrono::milliseconds(100)))
    LogLimited(out, LogLevel::kWarn, limiter, "bad");
  EXPECT_EQ(out.Got(), (std::vector<std::string>{"bad", "bad count=10", "bad count=10"}));
}

TEST(RedEncoderTest, StoreEdgeCases) {
  Encoder e;
  // Same sequence number again: sent, but the first copy stays.
  e.Write(10, 0, Bytes(3, 0xA));
  // The buffer keeps the first copy of 10, so the repeat is encoded but its payload never enters
  // the store.
  EXPECT_EQ(e.Write(10, 0, Bytes(3, 0xB)).header.payloadType, 63);
  EXPECT_EQ(e.Write(11, 960, Bytes(2, 0xC)).payload,
            Cat(Cat({0xEF, 0x0F, 0x00, 3, 111}, Bytes(3, 0xA)), Bytes(2, 0xC)));
  e.Write(12, 1920, Bytes(2, 0xD));
  // A resend of 11 is encoded again with 10 and replaces the stored 11.
  EXPECT_EQ(e.Write(11, 960, Bytes(4, 0xE)).payload,
            Cat(Cat({0xEF, 0x0F, 0x00, 3, 111}, Bytes(3, 0xA)), Bytes(4, 0xE)));
  // The resend of 11 replaced the stored copy, so packet 12 now carries the 4-byte 0xE payload.
  EXPECT_EQ(e.Write(12, 1920, Bytes(1, 0xF)).payload,
            Cat(Cat({0xEF, 0x0F, 0x00, 4, 111}, Bytes(4, 0xE)), Bytes(1, 0xF)));

  // 1461 bytes: sent as RED, not stored; the next packet goes without redundancy.
  auto big = e.Write(20, 5000, Bytes(1461, 1));
  // 1461 bytes exceed the 1460-byte copy limit of PacketFactoryCopy, but the primary block has no
  // length limit, so the RED packet of 1 + 1461 bytes still goes out.
  EXPECT_EQ(big.header.payloadType, 63);
  EXPECT_EQ(big.payload.size(), 1462u);
  ASSERT_EQ(e.lines->Got().size(), 1u);
  EXPECT_EQ(e.lines->Got()[0], "failed to create packet for buffer: short buffer");
  // Packet 20 was never stored, so 21 holds only the primary header.
  EXPECT_EQ(e.Write(21, 5960, Bytes(2, 2)).payload, Cat({111}, Bytes(2, 2)));
}

TEST(RedEncoderTest, ExtensionsAreDroppedButTheFlagStays) {
  Encoder e;
  auto h = fakes::RTPHeader(0xAABB, 1, 0, 111);
  uint8_t mid[] = {'0'};
  // SetExtension adds one extension element with one byte of data.
  ASSERT_TRUE(h.SetExtension(1, mid));
  icpt::Attributes a;
  std::vector<uint8_t> payload{1, 2, 3};
  ASSERT_TRUE(e.w->Write(h, payload, a));
  auto got = e.sink->Take().at(0);
  EXPECT_TRUE(got.header.extension);
  EXPECT_TRUE(got.header.extensions.empty());
  auto wire = *got.header.Marshal();
  // 12 fixed bytes plus a 4-byte extension header of zero length, since the RED header keeps the
  // flag but none of the elements.
  ASSERT_EQ(wire.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 12, wire.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
}
