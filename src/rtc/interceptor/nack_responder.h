// Answers generic NACKs (RFC 4585) by resending the original packets. Every sending stream
// that the filter accepts keeps its recent packets; a resend goes to the writer the stream
// was bound with, so it passes the interceptors below this one again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/interceptor/interceptor.h"
#include "rtc/rtp/header.h"

namespace streamhop::rtc::interceptor {

struct NackResponderOptions {
  // Packets kept per stream; a power of two from 1 to 32768.
  uint16_t size = 1024;
  // Streams answered; by default those that negotiated "nack" feedback.
  std::function<bool(const StreamInfo&)> stream_filter;
};

// A filter that accepts every stream, whatever its negotiated feedback.
bool AllStreams(const StreamInfo&);

class NackResponderInterceptor : public Interceptor,
                                 public StatsContributor,
                                 public std::enable_shared_from_this<NackResponderInterceptor> {
 public:
  explicit NackResponderInterceptor(NackResponderOptions opts);

  RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) override;
  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  // "retransmittedPacketsSent", "retransmittedBytesSent" of the stream.
  void PopulateOutboundRTP(uint32_t ssrc, base::json::Json& entry) override;

  // Resends what it holds of the named packets of one stream; returns how many it resent.
  size_t Resend(uint32_t ssrc, std::span<const uint16_t> seqs);

  struct Stored {
    bool used = false;
    rtp::Header header;
    std::vector<uint8_t> payload;
  };
  struct Stream {
    std::mutex mu;
    std::vector<Stored> ring;
    RTPWriterPtr next;
    uint64_t resent_packets = 0, resent_bytes = 0;
  };
  void OnRTCP(std::span<const uint8_t> compound);

 private:
  NackResponderOptions opts_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
};

// Fails like the options it is given: an invalid size is refused at creation.
std::shared_ptr<Factory> NewNackResponderInterceptor(NackResponderOptions opts = {});

}  // namespace streamhop::rtc::interceptor
