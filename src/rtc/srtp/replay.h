// Receive-side index bookkeeping: the sliding replay window and RTP rollover-counter
// estimation (RFC 3711 §3.3.1, Appendix A).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace streamhop::rtc::srtp::detail {

class ReplayWindow {
 public:
  // bits: a multiple of 64.
  explicit ReplayWindow(size_t bits) : words_(bits / 64, 0) {}

  // False for an index already accepted or older than the window.
  bool Check(uint64_t index) const;
  // Records an authenticated index.
  void Add(uint64_t index);
  std::optional<uint64_t> Highest() const { return any_ ? std::optional(highest_) : std::nullopt; }

 private:
  size_t Bits() const { return words_.size() * 64; }
  void ShiftOlder(uint64_t by);

  std::vector<uint64_t> words_;  // bit k: highest_ - k accepted
  uint64_t highest_ = 0;
  bool any_ = false;
};

// The ROC and highest sequence number of one RTP stream, and the index a new sequence number
// most likely has.
struct RocState {
  bool started = false;
  uint32_t roc = 0;
  uint16_t s_l = 0;

  // The 48-bit index for seq, or nullopt when it would fall before ROC 0 or past ROC 2^32-1.
  std::optional<uint64_t> Estimate(uint16_t seq) const;
  // Takes an accepted index into account.
  void Update(uint64_t index);
};

}  // namespace streamhop::rtc::srtp::detail
