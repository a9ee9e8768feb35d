// The repair-stream reader behind a received track: repairs come before media, a full queue
// drops, and the reader starts only once something reads the track.
#include "rtc/pc/repair_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "rtc/interceptor/testing/fakes.h"
#include "rtc/interceptor/rtx_reader.h"

using namespace streamhop;
using namespace streamhop::rtc::pc;
using namespace std::chrono_literals;
namespace icpt = streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;
using icpt::kRtxSequenceNumberAttr;

namespace {

// The media SSRC the track is built with, and the SSRC the repairs arrive on.
constexpr uint32_t kTrackSSRC = 0x01020304, kRtxSSRC = 0x0A0B0C0D;

// Builds a marshalled retransmission packet on kRtxSSRC with sequence number own_seq, whose
// payload is osn high byte first followed by payload.
std::vector<uint8_t> Rtx(uint16_t own_seq, uint16_t osn, std::vector<uint8_t> payload) {
  auto h = fakes::RTPHeader(kRtxSSRC, own_seq, 5555, 99);
  std::vector<uint8_t> p{static_cast<uint8_t>(osn >> 8), static_cast<uint8_t>(osn)};
  p.insert(p.end(), payload.begin(), payload.end());
  return *rtc::rtp::Packet{h, p, 0}.Marshal();
}

// A remote track reading media from media; without a receiver it has no receiver lock.
std::shared_ptr<rtc::pc::TrackRemote> Track(icpt::RTPReaderPtr media, std::shared_ptr<RTPReceiver> receiver = nullptr) {
  TrackRemote::Params p;
  p.ssrc = kTrackSSRC;
  p.payload_type = 98;
  p.reader = std::move(media);
  p.receiver = std::move(receiver);
  return std::make_shared<TrackRemote>(std::move(p));
}

}  // namespace

TEST(RepairStreamReaderTest, RepairsComeFirstAndAFullQueueDrops) {
  auto media = std::make_shared<fakes::ScriptedReader>();
  media->AddRTP(fakes::RTPHeader(kTrackSSRC, 999, 0, 98), {1});
  auto track = Track(media);
  auto rtx = std::make_shared<fakes::ScriptedReader>();
  // Repair 1000, carried as RTX number 7, is queued first; with the 600 below that makes 601 valid
  // repairs.
  rtx->Add(Rtx(7, 1000, {5, 6}));
  rtx->Add(*rtc::rtp::Packet{fakes::RTPHeader(kRtxSSRC, 8, 0, 99), {7}, 0}.Marshal());  // too short: never returned
  for (int i = 0; i < 600; i++) rtx->Add(Rtx(static_cast<uint16_t>(9 + i), static_cast<uint16_t>(2000 + i), {1, 2}));
  ReadRepairStream({{}, rtx, track});
  // Polls for up to about 2.5 s (500 × 5 ms); 601 repairs against a 512-slot queue leave 89
  // dropped.
  for (int i = 0; i < 500 && track->RtxDroppedQueueFull() < 89; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(track->RtxDroppedQueueFull(), 601u - 512u);

  std::vector<uint8_t> buf(1500);
  icpt::Attributes a;
  // The repair queue is full by now, so this read takes from it before it waits on the media
  // reader.
  auto n = track->Read(buf, a);
  ASSERT_TRUE(n);
  auto p = *rtc::rtp::Unmarshal(std::span<const uint8_t>(buf.data(), *n));
  EXPECT_EQ(p.header.sequenceNumber, 1000) << "the repair before the waiting media packet";
  EXPECT_EQ(p.header.ssrc, kTrackSSRC);
  // The repair carries the track's SSRC and its original sequence number, while the attribute
  // keeps the RTX packet's own number.
  EXPECT_EQ(*a.GetAs<uint16_t>(kRtxSequenceNumberAttr), 7);
  int repairs = 1;
  // Drains reads until media packet 999 appears; 1 + 511 = 512 repairs shows that every queued
  // repair comes before the waiting media.
  for (;;) {
    icpt::Attributes b;
    auto m = track->Read(buf, b);
    ASSERT_TRUE(m);
    auto q = *rtc::rtp::Unmarshal(std::span<const uint8_t>(buf.data(), *m));
    if (q.header.sequenceNumber == 999) break;
    repairs++;
  }
  EXPECT_EQ(repairs, 512);
}

TEST(RepairStreamReaderTest, StartsOnTheFirstReadUnlessImmediate) {
  // Runs once with the reader started by the first read, and once with it started as soon as a
  // stream is bound.
  for (bool immediate : {false, true}) {
    SCOPED_TRACE(immediate);
    auto receiver = std::make_shared<RTPReceiver>();
    auto track = Track(std::make_shared<fakes::ScriptedReader>(), receiver);
    int started = 0;
    rtc::pc::RepairStreamReaderFunc start = [&](rtc::pc::RepairStream s) {
      EXPECT_EQ(s.track, track);
      started++;
    };
    // As the peer connection does it: under the receiver's lock.
    track->requestRepairStreamReader_ = [&] {
      // The first read calls this, taking the receiver lock that maybeStartRepairStreamReader
      // requires.
      base::LockGuard g(receiver->mu_);
      receiver->AssertGuards(*track);
      rtc::pc::maybeStartRepairStreamReader(track, start);
    };
    {
      base::LockGuard g(receiver->mu_);
      receiver->AssertGuards(*track);
      track->startRepairReaderImmediately_ = immediate;
      // With no stream bound, neither mode starts anything.
      rtc::pc::maybeStartRepairStreamReader(track, start);
    }
    EXPECT_EQ(started, 0) << "no stream bound yet";
    {
      base::LockGuard g(receiver->mu_);
      receiver->AssertGuards(*track);
      // Binding starts the reader now only in immediate mode; otherwise it waits for a read.
      track->repair_stream_ = rtc::pc::RepairStream{{}, std::make_shared<fakes::ScriptedReader>(), nullptr};
      rtc::pc::maybeStartRepairStreamReader(track, start);
    }
    EXPECT_EQ(started, immediate ? 1 : 0);
    // The first read sets the read-requested flag and calls the hook, which starts the reader when
    // not immediate; the second read finds the flag already set.
    std::vector<uint8_t> buf(100);
    icpt::Attributes a;
    (void)track->Read(buf, a);
    (void)track->Read(buf, a);
    EXPECT_EQ(started, 1) << "once per binding";
  }
}
