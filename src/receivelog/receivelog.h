// Which RTP sequence numbers of one MID have already arrived over any path, so that only the
// first copy of each packet is passed on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace streamhop::receivelog {

// Bits in the map; n and n + logSize share a bit.
inline constexpr uint32_t logSize = 32768;
// Half the 16-bit sequence space: the bound of "behind".
inline constexpr uint32_t uint16SizeHalf = 32768;

class ReceiveLog {
 public:
  ReceiveLog() = default;
  ReceiveLog(const ReceiveLog&) = delete;
  ReceiveLog& operator=(const ReceiveLog&) = delete;

  // True when seq was already received; otherwise records it and answers false.
  bool GetAndAdd(uint16_t seq);

 private:
  bool get(uint16_t seq) const;
  bool getReceived(uint16_t seq) const;
  void setReceived(uint16_t seq);
  void add(uint16_t seq);
  void clearRange(uint16_t seq, uint32_t count);

  std::array<uint64_t, logSize / 64> packets_{};
  uint16_t end_ = 0;
  bool started_ = false;
  // Only ever taken exclusively, so a plain mutex (cheaper than a reader-writer lock).
  std::mutex m_;
};

// An empty log: no number recorded yet.
std::unique_ptr<ReceiveLog> NewReceiveLog();

}  // namespace streamhop::receivelog
