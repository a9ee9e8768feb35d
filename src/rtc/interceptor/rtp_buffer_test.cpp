/*
 * Tests buffer size validation, storing and fetching across the 16-bit wrap, and the reference
 * counting and deep copy of pooled packets. Make builds a packet with a chosen sequence number and
 * payload byte through any PacketFactory.
 */
#include "rtc/interceptor/rtp_buffer.h"

#include <gtest/gtest.h>

#include "rtc/rtp/errors.h"

using namespace streamhop;
using namespace streamhop::rtc::interceptor;
using streamhop::rtc::rtp::Header;

namespace {
RetainablePacketPtr Make(PacketFactory& f, uint16_t seq, uint8_t fill = 0, size_t len = 10) {
  Header h;
  h.sequenceNumber = seq;
  std::vector<uint8_t> payload(len, fill);
  auto p = f.NewPacket(h, payload);
  EXPECT_TRUE(p);
  return *p;
}
}  // namespace

TEST(RTPBufferTest, Sizes) {
  // Every power of two from 1 to 32768 is accepted.
  for (int k = 0; k <= 15; k++) EXPECT_TRUE(NewRTPBuffer(static_cast<uint16_t>(1 << k))) << k;
  for (uint16_t bad : {0, 3, 1000, 65535}) {
    auto b = NewRTPBuffer(bad);
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), rtc::rtp::ErrInvalidSize()));
    if (bad == 3) {
      EXPECT_EQ(
          b.error().Message(),
          "invalid buffer size: 3 is not a valid size, allowed sizes: [1 2 4 8 16 32 64 128 256 512 1024 2048 4096 "
          "8192 16384 32768]");
    }
  }
}

TEST(RTPBufferTest, AddAndGet) {
  auto f = NewPacketFactoryCopy();
  auto b = std::move(*NewRTPBuffer(8));
  EXPECT_EQ(b->Get(0), nullptr) << "nothing stored yet";
  // 65534 and 65535 go to slots 6 and 7 of the 8-slot ring.
  b->Add(Make(*f, 65534, 1));
  b->Add(Make(*f, 65535, 2));
  b->Add(Make(*f, 65535, 9));  // same as newest: the first copy stays
  b->Add(Make(*f, 2, 3));      // newer across the wrap: 0 and 1 emptied
  b->Add(Make(*f, 0, 4));      // older: stored, newest stays 2

  struct Case {
    uint16_t seq;
    int fill;  // -1: nothing
  } cases[] = {{65534, 1}, {65535, 2}, {0, 4}, {1, -1}, {2, 3}, {3, -1} /* newer than newest */,
               {65530, -1} /* 8 behind */};
  // Each packet returned by Get carries an extra reference, which is released after the check.
  for (const auto& c : cases) {
    auto p = b->Get(c.seq);
    if (c.fill < 0) {
      EXPECT_EQ(p, nullptr) << c.seq;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.seq;
    EXPECT_EQ(p->Payload()[0], c.fill) << c.seq;
    p->Release();
  }
  // A jump of more than the size empties everything older.
  b->Add(Make(*f, 100, 5));
  // Adding 100 after newest 2 empties the slots for 3 through 10, which covers all eight, so 2 is
  // gone along with every older number.
  EXPECT_EQ(b->Get(2), nullptr);
  ASSERT_NE(b->Get(100), nullptr);
}

TEST(RetainablePacketTest, ReleaseAndDeepCopy) {
  auto f = NewPacketFactoryCopy();
  Header h;
  h.sequenceNumber = 7;
  h.csrc = {1, 2};
  uint8_t ext[] = {9, 9};
  ASSERT_TRUE(h.SetExtension(1, ext));
  std::vector<uint8_t> payload{1, 2, 3};
  auto p = *f->NewPacket(h, payload);
  // Changing the source header and payload after NewPacket must not show in the copy.
  h.extensions[0].payload[0] = 0;
  h.csrc[0] = 5;
  payload[0] = 0;
  EXPECT_EQ(p->Header()->extensions[0].payload[0], 9);
  EXPECT_EQ(p->Header()->csrc[0], 1u);
  EXPECT_EQ(p->Payload()[0], 1);
  // Retain raises the count to 2, so the first Release leaves the data in place and the second
  // clears it.
  ASSERT_TRUE(p->Retain());
  p->Release();
  EXPECT_EQ(p->Payload().size(), 3u);
  p->Release();
  EXPECT_TRUE(p->Payload().empty());
  EXPECT_EQ(p->Header(), nullptr);
  auto r = p->Retain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not retain packet, already released");

  // 1460 bytes is exactly the pooled buffer size.
  EXPECT_TRUE(f->NewPacket(h, std::vector<uint8_t>(1460)));
  auto big = f->NewPacket(h, std::vector<uint8_t>(1461));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "short buffer");
}
