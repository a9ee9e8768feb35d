// Test helper: a golden packet must parse as T, both alone and through the compound parser,
// and be written back byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "rtc/rtcp/compound.h"
#include "base/testing/hex.h"

namespace streamhop::rtc::rtcp::testing {

template <class T>
T ParseGolden(std::string_view hex) {
  const auto in = base::testing::Hex(hex);
  auto p = T::Unmarshal(in);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  if (!p) return T{};
  EXPECT_EQ(p->MarshalSize(), in.size());
  auto out = p->Marshal();
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  if (out) {
    EXPECT_EQ(*out, in);
  }

  auto list = Unmarshal(in);
  EXPECT_TRUE(list) << (list ? "" : list.error().Message());
  if (list) {
    EXPECT_EQ(list->size(), 1u);
    if (!list->empty()) {
      auto typed = std::dynamic_pointer_cast<T>(list->front());
      EXPECT_TRUE(typed) << "compound parser chose another type";
      if (typed) {
        EXPECT_TRUE(*typed == *p);
      }
    }
  }
  return std::move(*p);
}

// Every capacity short of the packet's size is refused, the exact size accepted.
inline void ExpectRoomChecked(const Packet& p) {
  std::vector<uint8_t> buf(p.MarshalSize());
  for (size_t cap = 0; cap < buf.size(); ++cap) {
    auto n = p.MarshalTo(buf.data(), cap);
    EXPECT_FALSE(n) << "cap " << cap;
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrShortBuffer()));
    }
  }
  auto n = p.MarshalTo(buf.data(), buf.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, buf.size());
}

}  // namespace streamhop::rtc::rtcp::testing
