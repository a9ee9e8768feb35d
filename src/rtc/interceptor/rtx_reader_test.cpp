/*
 * Tests the in-place rewrite of retransmissions and the reading task built on it. Rtx builds a
 * packet on the retransmission SSRC with payload type 99, timestamp 5555, and a payload that
 * starts with the big-endian original sequence number. The rewrite tests check the restored
 * header, the attributes that keep the retransmission's own fields, and that CSRCs, extensions and
 * padding survive. The drop cases cover every early return. The task test drives
 * StartRepairStreamReader from a scripted reader until the target refuses an offer.
 */
#include "rtc/interceptor/rtx_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "rtc/interceptor/testing/fakes.h"

using namespace streamhop;
using namespace streamhop::rtc::interceptor;
using namespace std::chrono_literals;
namespace icpt = streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;

namespace {

constexpr uint32_t kTrackSSRC = 0x01020304, kRtxSSRC = 0x0A0B0C0D;

std::vector<uint8_t> Rtx(uint16_t own_seq, uint16_t osn, std::vector<uint8_t> payload, bool marker = false) {
  // The retransmission's own sequence number goes in the header; the original one goes in the
  // first two payload bytes.
  auto h = fakes::RTPHeader(kRtxSSRC, own_seq, 5555, 99);
  h.marker = marker;
  std::vector<uint8_t> p{static_cast<uint8_t>(osn >> 8), static_cast<uint8_t>(osn)};
  p.insert(p.end(), payload.begin(), payload.end());
  return *rtc::rtp::Packet{h, p, 0}.Marshal();
}

}  // namespace

TEST(RewriteRetransmissionTest, Rewrites) {
  auto pkt = Rtx(7, 1000, {1, 2, 3, 4}, true);
  icpt::Attributes a;
  // Payload type 98 and kTrackSSRC stand for the repaired track, so every header field that
  // changes can be told apart from the input.
  auto n = RewriteRetransmission(pkt, 98, kTrackSSRC, a);
  ASSERT_TRUE(n);
  auto p = *rtc::rtp::Unmarshal(std::span<const uint8_t>(pkt.data(), *n));
  EXPECT_EQ(p.header.sequenceNumber, 1000);
  EXPECT_EQ(p.header.payloadType, 98);
  EXPECT_EQ(p.header.ssrc, kTrackSSRC);
  EXPECT_EQ(p.header.timestamp, 5555u);
  EXPECT_TRUE(p.header.marker);
  EXPECT_EQ(p.payload, (std::vector<uint8_t>{1, 2, 3, 4}));
  // The attributes carry the retransmission's own values: sequence 7, payload type 99 and its
  // SSRC.
  EXPECT_EQ(*a.GetAs<uint16_t>(kRtxSequenceNumberAttr), 7);
  EXPECT_EQ(*a.GetAs<uint8_t>(kRtxPayloadTypeAttr), 99);
  EXPECT_EQ(*a.GetAs<uint32_t>(kRtxSSRCAttr), kRtxSSRC);

  // CSRCs, extensions and padding stay where they were.
  auto h = fakes::RTPHeader(kRtxSSRC, 8, 1, 99);
  h.csrc = {42};
  uint8_t ext[] = {0xAA, 0xBB, 0xCC};
  ASSERT_TRUE(h.SetExtension(3, ext));
  // The payload bytes 0x00, 0x05 carry original sequence number 5, leaving payload {9, 9},
  // followed by 4 bytes of padding.
  rtc::rtp::Packet padded{h, {0x00, 0x05, 9, 9}, 0};
  padded.paddingSize = 4;
  auto wire = *padded.Marshal();
  icpt::Attributes a2;
  n = RewriteRetransmission(wire, 98, kTrackSSRC, a2);
  ASSERT_TRUE(n);
  auto q = *rtc::rtp::Unmarshal(std::span<const uint8_t>(wire.data(), *n));
  EXPECT_EQ(q.header.sequenceNumber, 5);
  EXPECT_EQ(q.header.csrc, (std::vector<uint32_t>{42}));
  auto got_ext = *q.header.GetExtension(3);
  EXPECT_EQ(std::vector<uint8_t>(got_ext.begin(), got_ext.end()), std::vector<uint8_t>(ext, ext + 3));
  EXPECT_EQ(q.payload, (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(q.paddingSize, 4);
}

TEST(RewriteRetransmissionTest, Drops) {
  // A packet with only 255 bytes of padding, the kind of padding-only probe the rewrite drops.
  rtc::rtp::Packet probe{fakes::RTPHeader(kRtxSSRC, 1, 0, 99), {}, 0};
  probe.paddingSize = 255;
  auto ext_cut = Rtx(1, 2, {1, 2});
  ext_cut[0] |= 0x10;  // an extension header that is not there
  // Cuts the packet right after the 12-byte header, so there are no 4 bytes for the extension
  // header that the flag announces.
  ext_cut.resize(14);
  auto csrc_over = Rtx(1, 2, {});
  // A CSRC count of 15 needs a 72-byte header, far beyond the 14-byte packet.
  csrc_over[0] |= 0x0F;
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"no payload", *rtc::rtp::Packet{fakes::RTPHeader(kRtxSSRC, 1, 0, 99), {}, 0}.Marshal()},
      {"one payload byte", *rtc::rtp::Packet{fakes::RTPHeader(kRtxSSRC, 1, 0, 99), {7}, 0}.Marshal()},
      {"padding only", *probe.Marshal()},
      {"extension cut off", ext_cut},
      {"CSRCs beyond the packet", csrc_over},
      {"shorter than a header", {0x80, 0x63, 0, 1}},
      {"empty", {}},
  };
  for (auto& c : cases) {
    icpt::Attributes a;
    EXPECT_FALSE(RewriteRetransmission(c.pkt, 98, kTrackSSRC, a)) << c.name;
  }
}

// The task hands every rewritten repair over in order, skips what it cannot rewrite, and
// stops at the first offer the track refuses as closed.
TEST(RepairStreamReaderTest, OffersInOrderAndStopsWhenTheTrackCloses) {
  auto rtx = std::make_shared<fakes::ScriptedReader>();
  rtx->Add(Rtx(7, 1000, {5, 6}));
  // One payload byte is too short to hold a sequence number, so the task must skip this packet and
  // continue.
  rtx->Add(*rtc::rtp::Packet{fakes::RTPHeader(kRtxSSRC, 8, 0, 99), {7}, 0}.Marshal());  // too short
  for (uint16_t i = 0; i < 5; i++) rtx->Add(Rtx(static_cast<uint16_t>(9 + i), static_cast<uint16_t>(2000 + i), {1}));
  std::mutex mu;
  std::vector<uint16_t> got;
  std::atomic<bool> done{false};
  // Refusing the third offer must stop the task, so repairs 2002 to 2004 are never offered.
  RepairTarget target{98, kTrackSSRC, [&](RepairedPacket r) {
                        auto p = *rtc::rtp::Unmarshal(std::span<const uint8_t>(r.data.data(), r.size));
                        std::lock_guard g(mu);
                        got.push_back(p.header.sequenceNumber);
                        // Gives the buffer back the way the track would after copying it out.
                        if (r.release) r.release(std::move(r.data));
                        if (got.size() == 3) {
                          done = true;
                          return false;
                        }
                        return true;
                      }};
  StartRepairStreamReader(rtx, std::move(target));
  // Waits up to 2.5 s for the third offer, then 20 ms more so that any offer after the refusal
  // would show up in got.
  for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  std::lock_guard g(mu);
  EXPECT_EQ(got, (std::vector<uint16_t>{1000, 2000, 2001}));
}
