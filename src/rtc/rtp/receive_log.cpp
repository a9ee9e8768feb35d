/*
 * Tracks arrivals in a ring of bits indexed by sequence number modulo size. end_ holds the newest
 * number, lastConsecutive_ the end of the unbroken run, and jumped_ with jumpEnd_ an open forward
 * jump. Every public call takes the mutex and then works through the Locked helpers, so GetAndAdd
 * and AddRepair read and record in one step. Forward moves clear the bits they skip, so bits left
 * from a previous lap are not read as arrivals.
 */
#include "rtc/rtp/receive_log.h"

#include <algorithm>
#include <stdexcept>

#include "rtc/rtp/errors.h"

namespace streamhop::rtc::rtp {

// A power of two has a single bit set, so size & (size - 1) is zero. uint16_t cannot hold 65536,
// so 32768 is the largest size.
bool ReceiveLog::ValidSize(uint16_t size) { return size >= 64 && (size & (size - 1)) == 0; }

std::string ReceiveLog::AllowedSizes() {
  std::string s = "[";
  for (int k = 6; k <= 15; k++) s += (k > 6 ? " " : "") + std::to_string(1 << k);
  return s + "]";
}

base::Result<std::unique_ptr<ReceiveLog>> ReceiveLog::New(uint16_t size) {
  if (!ValidSize(size))
    return base::Fail(base::Error::WrapWithMessage(
        "invalid buffer size: " + std::to_string(size) + " is not a valid size, allowed sizes: " + AllowedSizes(),
        ErrInvalidSize()));
  return std::make_unique<ReceiveLog>(size);
}

ReceiveLog::ReceiveLog(uint16_t size) : size_(size), mask_(static_cast<uint16_t>(size - 1)) {
  if (!ValidSize(size)) throw std::invalid_argument("receive log size " + std::to_string(size));
  // One 64-bit word covers 64 numbers. Because size is a multiple of 64, pos(seq) % 64 equals seq
  // % 64, so bit and setBit address the same bit.
  packets_.resize(size / 64);
}

uint16_t ReceiveLog::End() const {
  base::LockGuard g(m_);
  return end_;
}

uint16_t ReceiveLog::LastConsecutive() const {
  base::LockGuard g(m_);
  return lastConsecutive_;
}

bool ReceiveLog::GetAndAdd(uint16_t seq) {
  base::LockGuard g(m_);
  if (getLocked(seq)) return true;
  addLocked(seq);
  return false;
}

void ReceiveLog::Add(uint16_t seq) {
  base::LockGuard g(m_);
  addLocked(seq);
}

// Clears count (at most size) bits from `from` upwards, a word at a time where it can.
void ReceiveLog::clearRange(uint16_t from, uint32_t count) {
  uint32_t p = pos(from);
  while (count > 0) {
    uint32_t b = p % 64;
    uint32_t n = std::min<uint32_t>(64 - b, count);
    // A full word is masked directly, because shifting a 64-bit value by 64 is undefined.
    uint64_t m = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << b;
    packets_[p / 64] &= ~m;
    // Wraps to the start of the ring; count never exceeds size, so no bit is cleared twice.
    p = (p + n) & mask_;
    count -= n;
  }
}

void ReceiveLog::fixLastConsecutive() {
  while (lastConsecutive_ != end_ && bit(static_cast<uint16_t>(lastConsecutive_ + 1))) lastConsecutive_++;
}

void ReceiveLog::addLocked(uint16_t seq) {
  if (!started_) {
    setBit(seq);
    end_ = lastConsecutive_ = seq;
    started_ = true;
    return;
  }
  // Modular difference: a value below 0x8000 means seq is ahead of end_. Example: end_ 10 and seq
  // 14 give d 4, so 11 to 13 are cleared and 14 is set.
  uint16_t d = static_cast<uint16_t>(seq - end_);
  if (d == 0) return;
  if (d < 0x8000) {
    if (d > size_) {
      jumpEnd_ = seq;
      jumped_ = true;
    }
    // Numbers skipped over may still hold bits from a lap ago (one full round at most).
    clearRange(static_cast<uint16_t>(end_ + 1), std::min<uint32_t>(d - 1u, size_));
    end_ = seq;
    // Set before the run moves forward, so the run can reach this number too; otherwise it
    // would stay one behind and never catch up with in-order packets.
    setBit(seq);
    if (seq == static_cast<uint16_t>(lastConsecutive_ + 1)) {
      lastConsecutive_ = seq;
    } else if (static_cast<uint16_t>(seq - lastConsecutive_) > size_) {
      lastConsecutive_ = static_cast<uint16_t>(seq - size_);
      fixLastConsecutive();
    }
    // The jump closes once the run reaches jumpEnd_ - 1 or beyond.
    if (jumped_ && static_cast<uint16_t>(lastConsecutive_ - jumpEnd_ + 1) < 0x8000) jumped_ = false;
    return;
  }
  // Behind by size or more: outside the log (at 32768 it would share the newest's bit).
  if (static_cast<uint16_t>(end_ - seq) >= size_) return;
  // A late packet can close a gap and let the run extend over bits already set.
  if (seq == static_cast<uint16_t>(lastConsecutive_ + 1)) {
    lastConsecutive_ = seq;
    fixLastConsecutive();
  }
  setBit(seq);
}

bool ReceiveLog::getLocked(uint16_t seq) const {
  uint16_t behind = static_cast<uint16_t>(end_ - seq);
  if (!started_ || behind >= 0x8000 || behind >= size_) return false;
  return bit(seq);
}

bool ReceiveLog::Get(uint16_t seq) const {
  base::LockGuard g(m_);
  return getLocked(seq);
}

bool ReceiveLog::InJump(uint16_t seq) const {
  base::LockGuard g(m_);
  // True for seq from jumpEnd_ - size_ + 1 up to jumpEnd_ - 1.
  return jumped_ && static_cast<uint16_t>(jumpEnd_ - seq - 1) < static_cast<uint16_t>(size_ - 1);
}

void ReceiveLog::MissingSeqNumbers(uint16_t skipLastN, std::vector<uint16_t>& out) const {
  base::LockGuard g(m_);
  if (!started_) return;
  uint16_t until = static_cast<uint16_t>(end_ - skipLastN);
  // Nothing is reported when until is behind the run, and the loop is empty when until equals the
  // run's end. Example: run at 10, end_ 15 and skipLastN 2 check 11 to 13.
  if (static_cast<uint16_t>(until - lastConsecutive_) >= 0x8000) return;
  for (uint16_t i = static_cast<uint16_t>(lastConsecutive_ + 1); i != static_cast<uint16_t>(until + 1); ++i)
    if (!bit(i)) out.push_back(i);
}

RepairClass ReceiveLog::AddRepair(uint16_t seq) {
  base::LockGuard g(m_);
  RepairClass c;
  uint16_t ahead = static_cast<uint16_t>(seq - end_);
  if (!started_ || (ahead != 0 && ahead < 0x8000)) {
    c = RepairClass::kIgnored;
  } else if (static_cast<uint16_t>(end_ - seq) < size_ && bit(seq)) {
    c = RepairClass::kDuplicate;
  } else if (static_cast<uint16_t>(seq - lastConsecutive_ - 1) < static_cast<uint16_t>(end_ - lastConsecutive_)) {
    c = RepairClass::kRepaired;
  } else {
    c = RepairClass::kLate;
  }
  // The number is recorded whatever its class, even when it starts the log or moves end_ forward
  // as an ignored number.
  addLocked(seq);
  return c;
}

}  // namespace streamhop::rtc::rtp
