// Which sequence numbers of one received stream have arrived, as a bitmap over the newest
// `size` numbers, with the consecutive run and any open forward jump. The NACK generator asks
// it what is missing; the multi-path merge asks it whether a copy came first (a log of the
// full 32768 numbers, where no step forward is ever a jump).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lock.h"

namespace streamhop::rtc::rtp {

enum class RepairClass { kIgnored = 0, kRepaired = 1, kDuplicate = 2, kLate = 3 };

class ReceiveLog {
 public:
  // Half the 16-bit space: a number further behind the newest counts as newer.
  static constexpr uint16_t kMaxSize = 32768;

  // size: a power of two from 64 to 32768; ErrInvalidSize otherwise.
  static base::Result<std::unique_ptr<ReceiveLog>> New(uint16_t size);
  static bool ValidSize(uint16_t size);
  static std::string AllowedSizes();  // "[64 128 ... 32768]"
  // A size that is not allowed is a programming error here (std::invalid_argument).
  explicit ReceiveLog(uint16_t size = kMaxSize);
  ReceiveLog(const ReceiveLog&) = delete;
  ReceiveLog& operator=(const ReceiveLog&) = delete;

  // True when seq had arrived; otherwise records it and answers false, in one step.
  bool GetAndAdd(uint16_t seq);
  void Add(uint16_t seq);
  bool Get(uint16_t seq) const;
  // Whether seq is one of the size - 1 numbers just before an open jump's end.
  bool InJump(uint16_t seq) const;
  // Every number after the consecutive run up to end - skipLastN that has not arrived,
  // oldest first, appended to out.
  void MissingSeqNumbers(uint16_t skipLastN, std::vector<uint16_t>& out) const;
  // Classifies a retransmission of seq, then records seq as arrived.
  RepairClass AddRepair(uint16_t seq);

  uint16_t Size() const { return size_; }
  uint16_t End() const;
  uint16_t LastConsecutive() const;

 private:
  void addLocked(uint16_t seq) REQUIRES(m_);
  bool getLocked(uint16_t seq) const REQUIRES(m_);
  uint32_t pos(uint16_t seq) const { return seq & mask_; }
  bool bit(uint16_t seq) const REQUIRES(m_) { return (packets_[pos(seq) / 64] >> (seq % 64)) & 1; }
  void setBit(uint16_t seq) REQUIRES(m_) { packets_[pos(seq) / 64] |= uint64_t{1} << (seq % 64); }
  void clearRange(uint16_t from, uint32_t count) REQUIRES(m_);
  void fixLastConsecutive() REQUIRES(m_);

  // Fixed at construction.
  uint16_t size_;
  uint16_t mask_;
  // One writer per packet and a reader per tick: a plain mutex is cheaper than a shared one.
  mutable base::PlainMutex m_;
  std::vector<uint64_t> packets_ GUARDED_BY(m_);
  uint16_t end_ GUARDED_BY(m_) = 0;
  bool started_ GUARDED_BY(m_) = false;
  uint16_t lastConsecutive_ GUARDED_BY(m_) = 0;
  uint16_t jumpEnd_ GUARDED_BY(m_) = 0;
  bool jumped_ GUARDED_BY(m_) = false;
};

}  // namespace streamhop::rtc::rtp
