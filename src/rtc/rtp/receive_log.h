// Which sequence numbers of one received media stream have arrived, as a bitmap over the
// newest `size` numbers, with the consecutive run and any open forward jump.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace streamhop::stackext {

const base::Error& ErrInvalidSize();  // "invalid buffer size"

enum class RepairClass { kIgnored = 0, kRepaired = 1, kDuplicate = 2, kLate = 3 };

class NackReceiveLog {
 public:
  // size: a power of two from 64 to 32768.
  static base::Result<std::unique_ptr<NackReceiveLog>> New(uint16_t size);
  static bool ValidSize(uint16_t size);
  static std::string AllowedSizes();  // "[64 128 ... 32768]"

  void add(uint16_t seq);
  bool get(uint16_t seq) const;
  bool inJump(uint16_t seq) const;
  // Every number after lastConsecutive up to end - skipLastN that has not arrived, oldest
  // first, appended to out.
  void missingSeqNumbers(uint16_t skipLastN, std::vector<uint16_t>& out) const;
  // Classifies a retransmission of seq, then records seq as arrived.
  RepairClass addRepair(uint16_t seq);

  uint16_t Size() const { return size_; }
  uint16_t End() const;
  uint16_t LastConsecutive() const;

 private:
  explicit NackReceiveLog(uint16_t size) : packets_(size / 64), size_(size) {}
  void addLocked(uint16_t seq);
  bool getLocked(uint16_t seq) const;
  bool bit(uint16_t seq) const { return (packets_[(seq % size_) / 64] >> (seq % 64)) & 1; }
  void setBit(uint16_t seq) { packets_[(seq % size_) / 64] |= uint64_t{1} << (seq % 64); }
  void clearBit(uint16_t seq) { packets_[(seq % size_) / 64] &= ~(uint64_t{1} << (seq % 64)); }
  void fixLastConsecutive();

  std::vector<uint64_t> packets_;
  uint16_t size_;
  uint16_t end_ = 0;
  bool started_ = false;
  uint16_t lastConsecutive_ = 0;
  uint16_t jumpEnd_ = 0;
  bool jumped_ = false;
  mutable std::shared_mutex m_;
};

}  // namespace streamhop::stackext
