#include "receivelog/receivelog.h"

#include <algorithm>
#include <mutex>

namespace streamhop::receivelog {

std::unique_ptr<ReceiveLog> NewReceiveLog() { return std::make_unique<ReceiveLog>(); }

bool ReceiveLog::GetAndAdd(uint16_t seq) {
  std::lock_guard lk(m_);
  if (get(seq)) return true;
  add(seq);
  return false;
}

// Received: within the half window behind the newest number (the newest included) and its
// bit set. A number exactly half the space away shares the newest's bit and counts as new.
bool ReceiveLog::get(uint16_t seq) const {
  uint16_t behind = static_cast<uint16_t>(end_ - seq);
  if (behind >= uint16SizeHalf) return false;
  return getReceived(seq);
}

bool ReceiveLog::getReceived(uint16_t seq) const {
  uint32_t pos = seq % logSize;
  return (packets_[pos / 64] >> (pos % 64)) & 1;
}

void ReceiveLog::setReceived(uint16_t seq) {
  uint32_t pos = seq % logSize;
  packets_[pos / 64] |= uint64_t{1} << (pos % 64);
}

// Clears count (< logSize) bits from seq upwards, a word at a time where it can.
void ReceiveLog::clearRange(uint16_t seq, uint32_t count) {
  uint32_t pos = seq % logSize;
  while (count > 0) {
    uint32_t bit = pos % 64;
    uint32_t n = std::min<uint32_t>(64 - bit, count);
    uint64_t mask = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << bit;
    packets_[pos / 64] &= ~mask;
    pos = (pos + n) % logSize;
    count -= n;
  }
}

void ReceiveLog::add(uint16_t seq) {
  if (!started_) {
    setReceived(seq);
    end_ = seq;
    started_ = true;
    return;
  }
  uint16_t ahead = static_cast<uint16_t>(seq - end_);
  if (ahead != 0 && ahead < uint16SizeHalf) {
    // Numbers skipped over may still hold bits from a lap ago.
    clearRange(static_cast<uint16_t>(end_ + 1), ahead - 1u);
    end_ = seq;
  }
  setReceived(seq);
}

}  // namespace streamhop::receivelog
