// The packet store of the redundant audio encoder: reference-counted packet copies made from
// pooled storage, kept in a ring indexed by sequence number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/lock.h"
#include "rtc/rtp/header.h"

namespace streamhop::rtc::interceptor {

const base::Error& errPacketReleased();  // "could not retain packet, already released"

class RetainablePacket {
 public:
  using OnRelease = std::function<void(std::unique_ptr<rtp::Header>, std::unique_ptr<std::vector<uint8_t>>)>;
  RetainablePacket(OnRelease on_release, std::unique_ptr<rtp::Header> header,
                   std::unique_ptr<std::vector<uint8_t>> buffer, size_t payload_len, uint16_t seq);

  base::Status Retain();
  // The last release hands the storage back and clears header and payload.
  void Release();
  // Valid while a reference is held.
  const rtp::Header* Header() const { return header_.get(); }
  std::span<const uint8_t> Payload() const { return payload_; }
  uint16_t SequenceNumber() const { return sequenceNumber_; }

 private:
  OnRelease onRelease_;
  base::PlainMutex countMu_;
  int count_ GUARDED_BY(countMu_) = 1;
  // Cleared only by the last release, so whoever holds a reference reads them without the lock.
  std::unique_ptr<rtp::Header> header_;
  std::unique_ptr<std::vector<uint8_t>> buffer_;
  std::span<const uint8_t> payload_;
  uint16_t sequenceNumber_;
};
using RetainablePacketPtr = std::shared_ptr<RetainablePacket>;

class PacketFactory {
 public:
  virtual ~PacketFactory() = default;
  virtual base::Result<RetainablePacketPtr> NewPacket(const rtp::Header& header, std::span<const uint8_t> payload) = 0;
};

// Deep copies into pooled header records and 1460-byte payload buffers.
class PacketFactoryCopy : public PacketFactory, public std::enable_shared_from_this<PacketFactoryCopy> {
 public:
  static constexpr size_t maxPayloadLen = 1460;
  base::Result<RetainablePacketPtr> NewPacket(const rtp::Header& header, std::span<const uint8_t> payload) override;

 private:
  struct Pools {
    base::PlainMutex mu;
    std::vector<std::unique_ptr<rtp::Header>> headerPool GUARDED_BY(mu);
    std::vector<std::unique_ptr<std::vector<uint8_t>>> payloadPool GUARDED_BY(mu);
  };
  std::shared_ptr<Pools> pools_ = std::make_shared<Pools>();
};
std::shared_ptr<PacketFactoryCopy> NewPacketFactoryCopy();

class RTPBuffer {
 public:
  // size: 2^k for k from 0 to 15; rtp::ErrInvalidSize otherwise.
  static base::Result<std::unique_ptr<RTPBuffer>> New(uint16_t size);
  ~RTPBuffer();
  // Takes over the store's reference of packet.
  void Add(RetainablePacketPtr packet);
  // The packet retained once more (the caller releases it), or null.
  RetainablePacketPtr Get(uint16_t sequenceNumber);
  uint16_t Size() const { return size_; }

 private:
  explicit RTPBuffer(uint16_t size) : packets_(size), size_(size) {}
  std::vector<RetainablePacketPtr> packets_;
  uint16_t size_;
  uint16_t highestAdded_ = 0;
  bool started_ = false;
};
inline base::Result<std::unique_ptr<RTPBuffer>> NewRTPBuffer(uint16_t size) { return RTPBuffer::New(size); }

}  // namespace streamhop::rtc::interceptor
