// RTP/RTCP interceptors: each one wraps the readers and writers of a peer connection's streams.
// A chain is built from a registry's factories; the first factory added makes the interceptor
// nearest the network in both directions (it wraps the network writer and reader directly).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rtc/rtcp/packet.h"
#include "rtc/rtp/header.h"
#include "rtc/sdp/rtcp_feedback.h"

namespace streamhop::rtc::interceptor {

// A read of a received stream given up because a repair reached the track's repair queue while
// it waited: nothing was read. An interceptor that reads a stream ahead on a task of its own
// passes it on, so the application's read ends too and takes the repair.
const base::Error& ErrRepairWaiting();

// Per-packet values that travel with a packet through the chain.
class Attributes {
 public:
  void Set(const std::string& key, std::any v) { values_[key] = std::move(v); }
  const std::any* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  template <class T>
  const T* GetAs(const std::string& key) const {
    auto* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  void Clear() { values_.clear(); }

 private:
  std::map<std::string, std::any> values_;
};

struct RTPHeaderExtension {
  std::string uri;
  int id = 0;
};

// One stream as interceptors see it.
struct StreamInfo {
  std::string id;
  std::string mid;
  std::string rid;
  uint32_t ssrc = 0;
  uint32_t ssrc_rtx = 0;  // 0 when the stream has no retransmission stream
  uint8_t payload_type = 0;
  uint8_t payload_type_rtx = 0;
  std::string mime_type;
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<sdp::RtcpFeedback> rtcp_feedback;
  std::vector<RTPHeaderExtension> rtp_header_extensions;

  bool HasFeedback(const std::string& type, const std::string& parameter = "") const {
    for (const auto& f : rtcp_feedback)
      if (f.type == type && f.parameter == parameter) return true;
    return false;
  }
  int HeaderExtensionID(const std::string& uri) const {
    for (const auto& e : rtp_header_extensions)
      if (e.uri == uri) return e.id;
    return 0;
  }
};

// Writes one outgoing RTP packet (header and payload); returns the bytes handed on.
class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  virtual base::Result<size_t> Write(const rtp::Header& header, std::span<const uint8_t> payload,
                                     Attributes& attrs) = 0;
};

// Reads one incoming RTP packet (marshalled) into buf; returns its length.
class RTPReader {
 public:
  virtual ~RTPReader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) = 0;
};

class RTCPWriter {
 public:
  virtual ~RTCPWriter() = default;
  virtual base::Result<size_t> Write(const std::vector<rtcp::PacketPtr>& packets, Attributes& attrs) = 0;
};

// Reads one incoming compound RTCP packet (marshalled) into buf.
class RTCPReader {
 public:
  virtual ~RTCPReader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) = 0;
};

using RTPWriterPtr = std::shared_ptr<RTPWriter>;
using RTPReaderPtr = std::shared_ptr<RTPReader>;
using RTCPWriterPtr = std::shared_ptr<RTCPWriter>;
using RTCPReaderPtr = std::shared_ptr<RTCPReader>;

// Every hook defaults to passing its argument through.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // The reader of all incoming RTCP of the connection.
  virtual RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) { return reader; }
  // The writer for RTCP the interceptor itself generates.
  virtual RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) { return writer; }
  virtual RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) { return writer; }
  virtual void UnbindLocalStream(const StreamInfo& info) {}
  virtual RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) { return reader; }
  virtual void UnbindRemoteStream(const StreamInfo& info) {}
  virtual base::Status Close() { return {}; }
};
using InterceptorPtr = std::shared_ptr<Interceptor>;

// What the statistics report knows of a received stream when it asks the interceptors.
struct InboundRTPStream {
  uint32_t ssrc = 0;
  uint32_t rtx_ssrc = 0;                // 0 when the track has no retransmission stream
  uint64_t rtx_dropped_queue_full = 0;  // repairs the track's reader had no room for
};

// Optional interface of an interceptor: adds or replaces fields of the statistics report's
// inbound-rtp and outbound-rtp entries after the peer connection filled its own.
class StatsContributor {
 public:
  virtual ~StatsContributor() = default;
  virtual void PopulateInboundRTP(const InboundRTPStream& stream, base::json::Json& entry) {}
  virtual void PopulateOutboundRTP(uint32_t ssrc, base::json::Json& entry) {}
};

class Factory {
 public:
  virtual ~Factory() = default;
  // id names the peer connection the interceptor is made for.
  virtual base::Result<InterceptorPtr> NewInterceptor(const std::string& id) = 0;
};
using FactoryPtr = std::shared_ptr<Factory>;

// A factory from a function.
class FuncFactory : public Factory {
 public:
  explicit FuncFactory(std::function<base::Result<InterceptorPtr>(const std::string&)> fn) : fn_(std::move(fn)) {}
  base::Result<InterceptorPtr> NewInterceptor(const std::string& id) override { return fn_(id); }

 private:
  std::function<base::Result<InterceptorPtr>(const std::string&)> fn_;
};

// The interceptors of one connection, in registration order (first = nearest the network).
class Chain : public Interceptor {
 public:
  explicit Chain(std::vector<InterceptorPtr> items) : items_(std::move(items)) {}
  RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) override;
  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  // Closes every interceptor, nearest the application first; returns the failures joined.
  base::Status Close() override;
  const std::vector<InterceptorPtr>& Items() const { return items_; }
  // Asks every interceptor that is a StatsContributor, in registration order.
  void PopulateInboundRTP(const InboundRTPStream& stream, base::json::Json& entry) const;
  void PopulateOutboundRTP(uint32_t ssrc, base::json::Json& entry) const;

 private:
  std::vector<InterceptorPtr> items_;
};

class Registry {
 public:
  void Add(FactoryPtr f) { factories_.push_back(std::move(f)); }
  // A chain with one interceptor from each factory, in the order added.
  base::Result<std::shared_ptr<Chain>> Build(const std::string& id) const;
  size_t Size() const { return factories_.size(); }

 private:
  std::vector<FactoryPtr> factories_;
};

}  // namespace streamhop::rtc::interceptor
