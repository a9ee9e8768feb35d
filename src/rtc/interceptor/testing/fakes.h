// Fakes of the chain's readers and writers for interceptor tests.
#pragma once

#include <deque>
#include <vector>

#include "base/lock.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/rtcp/compound.h"
#include "rtc/rtp/packet.h"

namespace streamhop::rtc::interceptor::testing {

// Records every packet written to it.
class RecordingRTPWriter : public RTPWriter {
 public:
  // Copies the payload, so the caller's buffer can be reused, and reports the payload size as
  // written.
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> payload, Attributes&) override {
    base::LockGuard g(mu);
    packets.push_back({h, std::vector<uint8_t>(payload.begin(), payload.end())});
    return payload.size();
  }
  std::vector<rtp::Packet> Take() {
    base::LockGuard g(mu);
    // Returns everything recorded so far and starts a new, empty record.
    return std::exchange(packets, {});
  }
  base::PlainMutex mu;
  std::vector<rtp::Packet> packets GUARDED_BY(mu);
};

class RecordingRTCPWriter : public RTCPWriter {
 public:
  base::Result<size_t> Write(const std::vector<rtcp::PacketPtr>& p, Attributes&) override {
    base::LockGuard g(mu);
    for (auto& x : p) packets.push_back(x);
    // Reports the marshalled size of the batch as the bytes written.
    return rtcp::MarshalSize(p);
  }
  std::vector<rtcp::PacketPtr> Take() {
    base::LockGuard g(mu);
    return std::exchange(packets, {});
  }
  size_t Count() {
    base::LockGuard g(mu);
    return packets.size();
  }
  base::PlainMutex mu;
  std::vector<rtcp::PacketPtr> packets GUARDED_BY(mu);
};

// Hands out queued packets (marshalled) and then end of stream.
class ScriptedReader : public RTPReader, public RTCPReader {
 public:
  void Add(std::vector<uint8_t> p) {
    base::LockGuard g(mu);
    q.push_back(std::move(p));
  }
  void AddRTP(const rtp::Header& h, std::vector<uint8_t> payload) {
    rtp::Packet p{h, std::move(payload), 0};
    Add(*p.Marshal());
  }
  void AddRTCP(const std::vector<rtcp::PacketPtr>& p) { Add(*rtcp::Marshal(p)); }
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes&) override {
    base::LockGuard g(mu);
    // An empty queue reads as end of stream, which ends Drain and any repair stream task reading
    // from it.
    if (q.empty()) return base::Fail(base::EndOfStream());
    auto p = std::move(q.front());
    q.pop_front();
    // A packet too big for the buffer is already dequeued, so it is lost and this read fails.
    if (p.size() > buf.size()) return base::Fail("short buffer");
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  base::PlainMutex mu;
  std::deque<std::vector<uint8_t>> q GUARDED_BY(mu);
};

// Reads until the reader fails; returns how many packets came through.
template <class R>
int Drain(R& r) {
  // One buffer, large enough for every packet the tests queue, is reused for all reads.
  std::vector<uint8_t> buf(2048);
  int n = 0;
  for (;;) {
    Attributes a;
    if (!r.Read(buf, a)) return n;
    n++;
  }
}

// Fills only the SSRC, sequence number, timestamp and payload type; everything else keeps its
// default value.
inline rtp::Header RTPHeader(uint32_t ssrc, uint16_t seq, uint32_t ts, uint8_t pt = 111) {
  rtp::Header h;
  h.ssrc = ssrc;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.payloadType = pt;
  return h;
}

}  // namespace streamhop::rtc::interceptor::testing
