// Extends 16-bit RTP sequence numbers to 64 bits: each number is placed nearest the newest one
// so far (a step of exactly half the space counts as backwards), and the newest never moves
// back. Numbers older than the first one come out below it, negative if need be.
#pragma once

#include <cstdint>

namespace streamhop::rtc::rtp {

class SequenceUnwrapper {
 public:
  int64_t Unwrap(uint16_t seq) {
    if (!started_) {
      started_ = true;
      highest_ = seq;
      return seq;
    }
    int64_t ext = highest_ + static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highest_)));
    if (ext > highest_) highest_ = ext;
    return ext;
  }
  bool Started() const { return started_; }
  // The newest extended number; 0 before the first.
  int64_t Highest() const { return highest_; }

 private:
  int64_t highest_ = 0;
  bool started_ = false;
};

}  // namespace streamhop::rtc::rtp
