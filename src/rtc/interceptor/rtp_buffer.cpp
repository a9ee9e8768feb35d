/*
 * Provides reference-counted packet copies and a fixed ring that stores them by sequence number.
 * PacketFactoryCopy fills each RetainablePacket from pooled header and payload storage, and the
 * packet's last Release hands that storage back to the pools. RTPBuffer holds one reference per
 * stored packet in slot seq % size and tracks the newest sequence number with 16-bit wraparound.
 * Get hands out an extra reference that the caller must release.
 */
#include "rtc/interceptor/rtp_buffer.h"

#include <cstring>

#include "rtc/rtp/errors.h"

namespace streamhop::rtc::interceptor {

const base::Error& errPacketReleased() {
  static const base::Error e("could not retain packet, already released");
  return e;
}

RetainablePacket::RetainablePacket(OnRelease on_release, std::unique_ptr<rtc::rtp::Header> header,
                                   std::unique_ptr<std::vector<uint8_t>> buffer, size_t payload_len, uint16_t seq)
    : onRelease_(std::move(on_release)), header_(std::move(header)), buffer_(std::move(buffer)), sequenceNumber_(seq) {
  // Without a buffer, as for an empty payload, payload_ stays an empty span.
  if (buffer_) payload_ = std::span<const uint8_t>(buffer_->data(), payload_len);
}

base::Status RetainablePacket::Retain() {
  base::LockGuard g(countMu_);
  // A count of zero means the storage is already gone, so a released packet cannot be revived.
  if (count_ <= 0) return base::Fail(errPacketReleased());
  count_++;
  return {};
}

void RetainablePacket::Release() {
  base::LockGuard g(countMu_);
  // Releases past zero are ignored.
  if (count_ <= 0) return;
  if (--count_ == 0) {
    // The callback runs under countMu_ and takes the storage; the resets then clear whatever the
    // callback left behind.
    if (onRelease_) onRelease_(std::move(header_), std::move(buffer_));
    header_.reset();
    buffer_.reset();
    payload_ = {};
  }
}

base::Result<RetainablePacketPtr> PacketFactoryCopy::NewPacket(const rtc::rtp::Header& header,
                                                               std::span<const uint8_t> payload) {
  // The limit is the fixed size of the pooled buffers: 1460 bytes are accepted and 1461 fail.
  if (payload.size() > maxPayloadLen) return base::Fail("short buffer");
  std::unique_ptr<rtc::rtp::Header> h;
  std::unique_ptr<std::vector<uint8_t>> buf;
  {
    base::LockGuard g(pools_->mu);
    if (!pools_->headerPool.empty()) {
      h = std::move(pools_->headerPool.back());
      pools_->headerPool.pop_back();
    }
    // An empty payload takes no buffer from the pool and gets none allocated.
    if (!payload.empty() && !pools_->payloadPool.empty()) {
      buf = std::move(pools_->payloadPool.back());
      pools_->payloadPool.pop_back();
    }
  }
  if (!h) h = std::make_unique<rtc::rtp::Header>();
  *h = header;  // deep: CSRCs and extension payloads are vectors of their own
  if (!payload.empty()) {
    // New buffers are always maxPayloadLen bytes, so any pooled buffer fits any later payload.
    if (!buf) buf = std::make_unique<std::vector<uint8_t>>(maxPayloadLen);
    std::memcpy(buf->data(), payload.data(), payload.size());
  }
  // The callback holds only a weak reference: once the pools are gone, released storage is freed
  // rather than returned.
  std::weak_ptr<Pools> pools = pools_;
  auto onRelease = [pools](std::unique_ptr<rtc::rtp::Header> h, std::unique_ptr<std::vector<uint8_t>> b) {
    auto p = pools.lock();
    if (!p) return;
    base::LockGuard g(p->mu);
    if (h) p->headerPool.push_back(std::move(h));
    if (b) p->payloadPool.push_back(std::move(b));
  };
  return std::make_shared<RetainablePacket>(std::move(onRelease), std::move(h), std::move(buf), payload.size(),
                                            header.sequenceNumber);
}

std::shared_ptr<PacketFactoryCopy> NewPacketFactoryCopy() { return std::make_shared<PacketFactoryCopy>(); }

base::Result<std::unique_ptr<RTPBuffer>> RTPBuffer::New(uint16_t size) {
  // size & (size - 1) clears the lowest set bit, which leaves zero only when a single bit is set.
  // Zero itself is excluded separately.
  bool ok = size != 0 && (size & (size - 1)) == 0;
  if (!ok) {
    std::string allowed = "[";
    for (int k = 0; k <= 15; k++) allowed += (k ? " " : "") + std::to_string(1 << k);
    allowed += "]";
    return base::Fail(base::Error::WrapWithMessage(
        "invalid buffer size: " + std::to_string(size) + " is not a valid size, allowed sizes: " + allowed,
        rtp::ErrInvalidSize()));
  }
  return std::unique_ptr<RTPBuffer>(new RTPBuffer(size));
}

RTPBuffer::~RTPBuffer() {
  for (auto& p : packets_)
    if (p) p->Release();
}

void RTPBuffer::Add(RetainablePacketPtr packet) {
  uint16_t seq = packet->SequenceNumber();
  if (!started_) {
    packets_[seq % size_] = std::move(packet);
    highestAdded_ = seq;
    started_ = true;
    return;
  }
  // diff is the forward distance from the newest number, modulo 2^16. Below 0x8000 counts as
  // newer: with newest 65535, adding 2 gives diff 3.
  uint16_t diff = static_cast<uint16_t>(seq - highestAdded_);
  if (diff == 0) {
    packet->Release();  // keep the copy already held
    return;
  }
  // Older packets skip this block and leave highestAdded_ unchanged.
  if (diff < 0x8000) {
    // Newer: empty every slot strictly between the old newest and this one.
    for (uint16_t i = static_cast<uint16_t>(highestAdded_ + 1); i != seq; ++i) {
      auto& slot = packets_[i % size_];
      if (slot) {
        slot->Release();
        slot.reset();
      }
      // A long jump has emptied every slot after one full round.
      if (static_cast<uint16_t>(i - highestAdded_) >= size_) break;
    }
    highestAdded_ = seq;
  }
  // Any copy already in the slot, such as one from a full round earlier, is released and replaced.
  auto& slot = packets_[seq % size_];
  if (slot) slot->Release();
  slot = std::move(packet);
}

RetainablePacketPtr RTPBuffer::Get(uint16_t seq) {
  // Only numbers from highestAdded_ - size + 1 up to highestAdded_ qualify. With newest 2 and size
  // 8, seq 3 gives diff 65535 and seq 65530 gives diff 8, and both return null.
  uint16_t diff = static_cast<uint16_t>(highestAdded_ - seq);
  if (!started_ || diff >= 0x8000 || diff >= size_) return nullptr;
  auto& slot = packets_[seq % size_];
  // The slot may hold a different number that maps to the same index.
  if (!slot || slot->SequenceNumber() != seq) return nullptr;
  if (!slot->Retain()) return nullptr;
  return slot;
}

}  // namespace streamhop::rtc::interceptor
