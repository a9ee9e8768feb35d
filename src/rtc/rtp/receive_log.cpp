#include "stackext/receivelog.h"

namespace streamhop::stackext {

const base::Error& ErrInvalidSize() {
  static const base::Error e("invalid buffer size");
  return e;
}

bool NackReceiveLog::ValidSize(uint16_t size) { return size >= 64 && (size & (size - 1)) == 0; }

std::string NackReceiveLog::AllowedSizes() {
  std::string s = "[";
  for (int k = 6; k <= 15; k++) s += (k > 6 ? " " : "") + std::to_string(1 << k);
  return s + "]";
}

base::Result<std::unique_ptr<NackReceiveLog>> NackReceiveLog::New(uint16_t size) {
  if (!ValidSize(size))
    return base::Fail(base::Error::WrapWithMessage("invalid buffer size: " + std::to_string(size) +
                                                       " is not a valid size, allowed sizes: " + AllowedSizes(),
                                                   ErrInvalidSize()));
  return std::unique_ptr<NackReceiveLog>(new NackReceiveLog(size));
}

uint16_t NackReceiveLog::End() const {
  std::shared_lock g(m_);
  return end_;
}

uint16_t NackReceiveLog::LastConsecutive() const {
  std::shared_lock g(m_);
  return lastConsecutive_;
}

void NackReceiveLog::add(uint16_t seq) {
  std::unique_lock g(m_);
  addLocked(seq);
}

void NackReceiveLog::fixLastConsecutive() {
  while (lastConsecutive_ != end_ && bit(static_cast<uint16_t>(lastConsecutive_ + 1))) lastConsecutive_++;
}

void NackReceiveLog::addLocked(uint16_t seq) {
  if (!started_) {
    setBit(seq);
    end_ = lastConsecutive_ = seq;
    started_ = true;
    return;
  }
  uint16_t d = static_cast<uint16_t>(seq - end_);
  if (d == 0) return;
  if (d < 0x8000) {
    if (d > size_) {
      jumpEnd_ = seq;
      jumped_ = true;
    }
    // Forget every number between the old newest and this one (at most one full round).
    uint16_t n = 0;
    for (uint16_t i = static_cast<uint16_t>(end_ + 1); i != seq && n < size_; ++i, ++n) clearBit(i);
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
    if (jumped_ && static_cast<uint16_t>(lastConsecutive_ - jumpEnd_ + 1) < 0x8000) jumped_ = false;
    return;
  }
  if (static_cast<uint16_t>(end_ - seq) >= size_) return;
  if (seq == static_cast<uint16_t>(lastConsecutive_ + 1)) {
    lastConsecutive_ = seq;
    fixLastConsecutive();
  }
  setBit(seq);
}

bool NackReceiveLog::getLocked(uint16_t seq) const {
  uint16_t diff = static_cast<uint16_t>(end_ - seq);
  if (!started_ || diff >= 0x8000 || diff >= size_) return false;
  return bit(seq);
}

bool NackReceiveLog::get(uint16_t seq) const {
  std::shared_lock g(m_);
  return getLocked(seq);
}

bool NackReceiveLog::inJump(uint16_t seq) const {
  std::shared_lock g(m_);
  return jumped_ && static_cast<uint16_t>(jumpEnd_ - seq - 1) < static_cast<uint16_t>(size_ - 1);
}

void NackReceiveLog::missingSeqNumbers(uint16_t skipLastN, std::vector<uint16_t>& out) const {
  std::shared_lock g(m_);
  if (!started_) return;
  uint16_t until = static_cast<uint16_t>(end_ - skipLastN);
  if (static_cast<uint16_t>(until - lastConsecutive_) >= 0x8000) return;
  for (uint16_t i = static_cast<uint16_t>(lastConsecutive_ + 1); i != static_cast<uint16_t>(until + 1); ++i)
    if (!bit(i)) out.push_back(i);
}

RepairClass NackReceiveLog::addRepair(uint16_t seq) {
  std::unique_lock g(m_);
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
  addLocked(seq);
  return c;
}

}  // namespace streamhop::stackext
