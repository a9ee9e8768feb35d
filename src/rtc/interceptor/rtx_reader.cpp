/*
 * Turns a received retransmission stream back into repairs of its track. A task started for each
 * stream reads every packet through the interceptor chain into a pooled buffer.
 * RewriteRetransmission restores the original header in place, and the result is offered to the
 * track with a release callback that returns the buffer to the pool. One process-wide pool serves
 * every task. A failed read or a refused offer ends the task; empty reads and packets that cannot
 * be rewritten are skipped, and their buffers go back at once.
 */
#include "rtc/interceptor/rtx_reader.h"

#include <cstring>
#include <vector>

#include "base/lock.h"
#include "base/task.h"

namespace streamhop::rtc::interceptor {

namespace {

constexpr size_t kReadSize = 2048;  // above any packet the stack receives

// Read buffers shared by every reading task; a buffer comes back after the track's read.
class BufferPool {
 public:
  std::vector<uint8_t> Get() {
    base::LockGuard g(mu_);
    // An empty pool allocates a fresh buffer, so Get never waits for a buffer to come back.
    if (free_.empty()) return std::vector<uint8_t>(kReadSize);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::vector<uint8_t> b) {
    // Only full-size buffers are kept, so every buffer Get returns is kReadSize long. The 4096 cap
    // bounds the memory held by idle buffers; extra buffers are freed.
    if (b.size() != kReadSize) return;
    base::LockGuard g(mu_);
    if (free_.size() < 4096) free_.push_back(std::move(b));
  }

 private:
  base::PlainMutex mu_;
  std::vector<std::vector<uint8_t>> free_ GUARDED_BY(mu_);
};

std::shared_ptr<BufferPool> Pool() {
  // A function-local static is created once, even with concurrent first callers, and every caller
  // shares ownership of it.
  static auto p = std::make_shared<BufferPool>();
  return p;
}

}  // namespace

std::optional<size_t> RewriteRetransmission(std::span<uint8_t> p, uint8_t payloadType, uint32_t ssrc,
                                            Attributes& attrs) {
  const size_t n = p.size();
  if (n < 12) return std::nullopt;
  // The fixed header is 12 bytes plus 4 per CSRC, with the count in the low four bits of byte 0;
  // for example 0x82 gives 12 + 2 * 4 = 20.
  size_t hl = 12 + 4 * static_cast<size_t>(p[0] & 0x0F);
  if (hl > n) return std::nullopt;
  if (p[0] & 0x10) {
    if (n < hl + 4) return std::nullopt;
    // The extension starts with a 4-byte header whose bytes 2 and 3 give its body length in 32-bit
    // words; a length of 1 adds 4 * (1 + 1) = 8 bytes.
    hl += 4 * (1 + static_cast<size_t>((p[hl + 2] << 8) | p[hl + 3]));
    if (hl > n) return std::nullopt;
  }
  size_t pad = (p[0] & 0x20) ? p[n - 1] : 0;
  // Signed arithmetic makes padding longer than the rest of the packet give a negative count
  // instead of wrapping. Fewer than 2 bytes leaves no room for the original sequence number.
  if (static_cast<int64_t>(n) - static_cast<int64_t>(hl) - static_cast<int64_t>(pad) < 2) return std::nullopt;

  // Records the retransmission's own payload type, sequence number and SSRC before the header is
  // overwritten.
  attrs.Set(kRtxPayloadTypeAttr, static_cast<uint8_t>(p[1] & 0x7F));
  attrs.Set(kRtxSequenceNumberAttr, static_cast<uint16_t>((p[2] << 8) | p[3]));
  attrs.Set(kRtxSSRCAttr,
            static_cast<uint32_t>((uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11]));

  // Keeps the marker bit and replaces only the 7-bit payload type.
  p[1] = static_cast<uint8_t>((p[1] & 0x80) | (payloadType & 0x7F));
  // The original sequence number is the first two payload bytes, so it must be copied before the
  // memmove overwrites them.
  p[2] = p[hl];
  p[3] = p[hl + 1];
  p[8] = static_cast<uint8_t>(ssrc >> 24);
  p[9] = static_cast<uint8_t>(ssrc >> 16);
  p[10] = static_cast<uint8_t>(ssrc >> 8);
  p[11] = static_cast<uint8_t>(ssrc);
  // Shifts the payload and any padding left over those two bytes. The padding count stays in the
  // last byte, so the shorter packet remains well formed.
  std::memmove(p.data() + hl, p.data() + hl + 2, n - hl - 2);
  return n - 2;
}

void StartRepairStreamReader(RTPReaderPtr reader, RepairTarget target) {
  base::Go([reader = std::move(reader), target = std::move(target), pool = Pool()] {
    for (;;) {
      auto buf = pool->Get();
      Attributes attrs;
      auto n = reader->Read(buf, attrs);
      // A failed read ends the task, and the buffer goes back to the pool first.
      if (!n) {
        pool->Put(std::move(buf));
        return;
      }
      if (*n == 0) {
        pool->Put(std::move(buf));
        continue;
      }
      auto len = RewriteRetransmission(std::span<uint8_t>(buf.data(), *n), target.payloadType, target.ssrc, attrs);
      if (!len) {
        pool->Put(std::move(buf));
        continue;
      }
      // The release callback holds the pool only weakly; if the pool is gone, the buffer is simply
      // freed.
      std::weak_ptr<BufferPool> wp = pool;
      RepairedPacket r{std::move(buf), *len, std::move(attrs), [wp](std::vector<uint8_t> b) {
                         if (auto p = wp.lock()) p->Put(std::move(b));
                       }};
      // The packet and its buffer now belong to the offer. False means the track is closed, and
      // the task ends.
      if (!target.offer(std::move(r))) return;
    }
  });
}

}  // namespace streamhop::rtc::interceptor
