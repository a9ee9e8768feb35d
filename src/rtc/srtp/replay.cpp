/*
 * Tracks which SRTP packet indices were already seen and estimates the 48-bit index of each
 * sequence number. ReplayWindow keeps a bitmap where bit d marks highest_ - d as seen. RocState
 * guesses the ROC from the highest sequence number so far and only moves forward.
 */
#include "rtc/srtp/replay.h"

#include <algorithm>

namespace streamhop::rtc::srtp::detail {

bool ReplayWindow::Check(uint64_t index) const {
  // Indices newer than the highest, or any index before the first Add, are always accepted; Check
  // records nothing.
  if (!any_ || index > highest_) return true;
  const uint64_t delta = highest_ - index;
  if (delta >= Bits()) return false;
  return ((words_[delta / 64] >> (delta % 64)) & 1) == 0;
}

void ReplayWindow::ShiftOlder(uint64_t by) {
  if (by >= Bits()) {
    std::fill(words_.begin(), words_.end(), 0);
    return;
  }
  const size_t w = by / 64, b = by % 64;
  // Runs from the top word down so each source word is read before it is overwritten; e.g. by 70
  // gives w 1, b 6, and word i takes word i-1 shifted by 6 plus the top 6 bits of word i-2.
  for (size_t i = words_.size(); i-- > 0;) {
    uint64_t v = 0;
    if (i >= w) {
      v = words_[i - w] << b;
      if (b != 0 && i >= w + 1) v |= words_[i - w - 1] >> (64 - b);
    }
    words_[i] = v;
  }
}

void ReplayWindow::Add(uint64_t index) {
  if (!any_) {
    any_ = true;
    highest_ = index;
    std::fill(words_.begin(), words_.end(), 0);
    words_[0] = 1;
    return;
  }
  if (index > highest_) {
    ShiftOlder(index - highest_);
    highest_ = index;
    words_[0] |= 1;
    return;
  }
  const uint64_t delta = highest_ - index;
  // Indices older than the window are dropped without a mark.
  if (delta < Bits()) words_[delta / 64] |= uint64_t{1} << (delta % 64);
}

std::optional<uint64_t> RocState::Estimate(uint16_t seq) const {
  if (!started) return seq;
  int64_t v = roc;
  // A sequence number far above s_l belongs to the previous ROC, and one far below a high s_l to
  // the next; e.g. s_l 65530, seq 3 gives roc+1.
  if (s_l < 32768) {
    if (static_cast<int>(seq) - static_cast<int>(s_l) > 32768) v = static_cast<int64_t>(roc) - 1;
  } else {
    if (static_cast<int>(s_l) - 32768 > static_cast<int>(seq)) v = static_cast<int64_t>(roc) + 1;
  }
  // Fails when roc-1 would go below zero or roc+1 past 32 bits.
  if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
  return (static_cast<uint64_t>(v) << 16) | seq;
}

void RocState::Update(uint64_t index) {
  const uint64_t current = (static_cast<uint64_t>(roc) << 16) | s_l;
  // Only a newer index moves the state, so late packets never pull the ROC back.
  if (!started || index > current) {
    started = true;
    roc = static_cast<uint32_t>(index >> 16);
    s_l = static_cast<uint16_t>(index);
  }
}

}  // namespace streamhop::rtc::srtp::detail
