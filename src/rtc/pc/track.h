// Local and remote tracks, senders, receivers and transceivers.
#pragma once

#include <atomic>
#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/rtx_reader.h"
#include "rtc/pc/types.h"
#include "rtc/rtcp/packet.h"
#include "rtc/rtp/packet.h"

namespace streamhop::rtc::pc {

class PeerConnection;
class RTPTransceiver;

// A local track fed with ready RTP packets. Each write goes to every sender bound to it with
// that sender's SSRC and payload type; sequence number and timestamp are kept.
class TrackLocalStaticRTP {
 public:
  TrackLocalStaticRTP(RTPCodecCapability codec, std::string id, std::string stream_id);
  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return stream_id_; }
  MediaKind Kind() const { return kind_; }
  const RTPCodecCapability& Codec() const { return codec_; }

  // Unbound tracks (not yet negotiated, or not connected) accept and drop writes. Each
  // sender's SSRC, payload type and (when negotiated) MID extension replace the packet's own.
  base::Status WriteRTP(const rtp::Packet& p);
  base::Status WriteRTP(const rtp::Header& h, std::span<const uint8_t> payload);
  // One marshalled RTP packet.
  base::Status Write(std::span<const uint8_t> packet);

  // For the sender.
  struct Binding {
    uint64_t id;
    uint32_t ssrc;
    uint8_t payload_type;
    interceptor::RTPWriterPtr writer;
    // When the MID header extension was negotiated: its id, written with the MID on every
    // packet so the remote can route streams its description did not announce.
    uint8_t mid_extension_id = 0;
    std::string mid;
  };
  void Bind(Binding b);
  void Unbind(uint64_t id);

 private:
  RTPCodecCapability codec_;
  std::string id_, stream_id_;
  MediaKind kind_;
  // Shared across the sends; binding and unbinding wait alone for the sends in flight, parked
  // when on a task.
  base::SharedMutex mu_;
  std::vector<Binding> bindings_ GUARDED_BY(mu_);
};

class TrackRemote;
class RTPReceiver;

using interceptor::ErrRepairWaiting;

// A read of a track whose stream the connection dropped (too many streams its remote
// description did not announce) while no other stream of its receiver took its place.
const base::Error& ErrStreamDropped();

// A retransmission stream bound to a received track, handed to the repair-stream reader
// (SettingEngine::SetRepairStreamReader) once something will consume what it reads.
struct RepairStream {
  interceptor::StreamInfo info;      // SSRC the retransmission SSRC, MIME type "video/rtx"
  interceptor::RTPReaderPtr reader;  // the stream through the interceptor chain
  std::shared_ptr<TrackRemote> track;
};
using RepairStreamReaderFunc = std::function<void(RepairStream)>;

// A remote track: packets of one incoming SSRC, read through the interceptor chain. A receiver
// has one current track at a time; the application holds the first one, and a read of a track
// that another stream of its receiver has replaced (an SFU switching SSRCs) goes on with the
// receiver's current track, so a reader never stays behind on a stream that went quiet.
class TrackRemote {
 public:
  // What the peer connection binds a received stream with.
  struct Params {
    std::string id, stream_id, rid;
    MediaKind kind = MediaKind::kUnknown;
    uint32_t ssrc = 0;
    uint8_t payload_type = 0;
    RTPCodecParameters codec;
    interceptor::RTPReaderPtr reader;  // the stream through the interceptor chain
    uint32_t rtx_ssrc = 0;
    std::shared_ptr<RTPReceiver> receiver;  // none for a track made outside a connection
  };
  TrackRemote() = default;
  explicit TrackRemote(Params p);

  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return stream_id_; }
  const std::string& RID() const { return rid_; }
  MediaKind Kind() const { return kind_; }
  uint32_t SSRC() const { return ssrc_; }
  uint8_t PayloadType() const { return payload_type_; }
  const RTPCodecParameters& Codec() const { return codec_; }

  // Blocks for the next packet of the receiver's current track; base::EndOfStream() once the
  // connection closed. A repaired packet waiting in the repair queue comes first, taken without
  // waiting; one queued while the read waits for media ends the wait.
  base::Result<std::pair<rtp::Packet, interceptor::Attributes>> ReadRTP();
  // The same into a caller buffer (marshalled packet); returns its length.
  base::Result<size_t> Read(std::span<uint8_t> buf, interceptor::Attributes& attrs);

  // The retransmission stream's SSRC, 0 while unknown.
  uint32_t RtxSSRC() const { return rtx_ssrc_.load(); }
  // Rewritten retransmissions dropped because the repair queue was full.
  uint64_t RtxDroppedQueueFull() const { return rtx_dropped_queue_full_.load(); }

  using Repair = interceptor::RepairedPacket;
  enum class OfferResult { kQueued, kClosed, kFull };
  // Queues a repair without waiting; a full queue counts it as dropped.
  OfferResult OfferRepair(Repair r);
  static constexpr size_t kRepairQueueSize = 512;

  // Set up by the peer connection, before the track is handed out.
  std::atomic<uint32_t> rtx_ssrc_{0};
  // Called by the first application read.
  std::function<void()> requestRepairStreamReader_;
  // Ends a read of the stream that waits for media with ErrRepairWaiting (a later one, when
  // none waits now); called for every queued repair.
  std::function<void()> wakeReader_;
  // The receiver whose stream this is, and its lock (the receiver's mu_), which guards the
  // repair binding below. The track holds the receiver weakly: the lock is valid only while
  // the receiver is, and taken through it (RTPReceiver::AssertGuards names it for the analysis).
  const std::weak_ptr<RTPReceiver> receiver_;
  base::PlainMutex* const receiver_mu_ = nullptr;
  // Another stream of the receiver is current: reads go there. Changed under the receiver's
  // lock, together with its current track; a read that waits here is woken.
  std::atomic<bool> superseded_{false};
  // The retransmission stream bound to this track (its track filled in when the reader starts),
  // whether its reader started, and whether it starts before the first application read.
  std::optional<RepairStream> repair_stream_ GUARDED_BY(*receiver_mu_);
  bool repairReaderStarted_ GUARDED_BY(*receiver_mu_) = false;
  bool startRepairReaderImmediately_ GUARDED_BY(*receiver_mu_) = false;

 private:
  friend class PeerConnection;
  friend void maybeStartRepairStreamReader(const std::shared_ptr<TrackRemote>& track,
                                           const RepairStreamReaderFunc& start) REQUIRES(*track->receiver_mu_);
  // Reads end: with end of stream once the connection closed, with ErrStreamDropped when it
  // dropped the stream.
  void close(bool dropped);
  // Reads this track's own stream; moved is set instead when it stops being current.
  base::Result<size_t> readOwn(std::span<uint8_t> buf, interceptor::Attributes& attrs, bool& moved);

  const std::string id_, stream_id_, rid_;
  const MediaKind kind_ = MediaKind::kUnknown;
  const uint32_t ssrc_ = 0;
  const uint8_t payload_type_ = 0;
  const RTPCodecParameters codec_{};
  const interceptor::RTPReaderPtr reader_;
  std::atomic<uint64_t> rtx_dropped_queue_full_{0};
  std::atomic<bool> repairReadRequested_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> dropped_{false};  // see ErrStreamDropped; closed_ is set with it
  base::Queue<Repair> repair_queue_{kRepairQueueSize};
};

// Under the receiver's lock: starts the repair reader once a retransmission stream is bound
// and either the stream is read through interceptors or the application has read the track.
void maybeStartRepairStreamReader(const std::shared_ptr<TrackRemote>& track, const RepairStreamReaderFunc& start)
    REQUIRES(*track->receiver_mu_);

// Reads incoming RTCP for one sender or receiver.
class RTCPSource {
 public:
  RTCPSource() : queue_(256) {}
  base::Result<std::pair<std::vector<rtcp::PacketPtr>, interceptor::Attributes>> ReadRTCP();
  void Deliver(std::vector<rtcp::PacketPtr> p) { queue_.PushDropOldest(std::move(p)); }
  void Close() { queue_.Close(); }

 private:
  base::Queue<std::vector<rtcp::PacketPtr>> queue_;
};

class RTPSender : public RTCPSource {
 public:
  std::shared_ptr<TrackLocalStaticRTP> Track() const { return track_; }
  uint32_t SSRC() const { return ssrc_; }

  // Written under the peer connection's lock (adding a track, binding it), which the analysis
  // cannot name from here.
  std::shared_ptr<TrackLocalStaticRTP> track_;
  uint32_t ssrc_ = 0;
  uint64_t binding_id_ = 0;
  bool bound_ = false;
  interceptor::StreamInfo info_;
  // Counters for statistics (written on the sending path).
  std::atomic<uint64_t> packets_sent_{0}, bytes_sent_{0}, header_bytes_sent_{0};
  std::atomic<uint64_t> nacks_received_{0}, plis_received_{0}, firs_received_{0};
};

class RTPReceiver : public RTCPSource {
 public:
  // The current remote track, once a first packet arrived.
  std::shared_ptr<TrackRemote> Track() const {
    base::LockGuard g(mu_);
    return track_;
  }
  // SSRCs declared for this receiver in the remote description (media, retransmission).
  std::optional<uint32_t> DeclaredSSRC() const {
    base::LockGuard g(mu_);
    return declared_ssrc_;
  }
  std::optional<uint32_t> RtxSSRC() const {
    base::LockGuard g(mu_);
    return rtx_ssrc_;
  }
  // The stream and track ids (msid) the remote description gave this receiver, empty when none.
  std::pair<std::string, std::string> RemoteMsid() const {
    base::LockGuard g(mu_);
    return {remote_stream_id_, remote_track_id_};
  }
  // Retransmission packets (raw, decrypted) that arrived for this receiver's stream.
  base::Queue<std::vector<uint8_t>>& RtxQueue() { return rtx_queue_; }
  // Holding mu_: tells the analysis that it is the lock of the repair binding of track, a track
  // of this receiver (checked in debug builds).
  void AssertGuards(const TrackRemote& track) const REQUIRES(mu_) ASSERT_CAPABILITY(*track.receiver_mu_) {
    assert(track.receiver_mu_ == &mu_);
  }

  mutable base::PlainMutex mu_;
  std::shared_ptr<TrackRemote> track_ GUARDED_BY(mu_);
  std::optional<uint32_t> declared_ssrc_ GUARDED_BY(mu_), rtx_ssrc_ GUARDED_BY(mu_);
  std::string remote_stream_id_ GUARDED_BY(mu_), remote_track_id_ GUARDED_BY(mu_);
  base::Queue<std::vector<uint8_t>> rtx_queue_{1024};
};

class RTPTransceiver {
 public:
  RTPTransceiver() = default;
  RTPTransceiver(std::string mid, MediaKind kind, RTPTransceiverDirection direction, std::shared_ptr<RTPSender> sender,
                 std::shared_ptr<RTPReceiver> receiver)
      : kind_(kind),
        receiver_(std::move(receiver)),
        mid_(std::move(mid)),
        direction_(direction),
        sender_(std::move(sender)) {}

  // Negotiation changes these under the peer connection's lock; readers elsewhere take the
  // transceiver's.
  std::string Mid() const {
    base::LockGuard g(mu_);
    return mid_;
  }
  RTPTransceiverDirection Direction() const {
    base::LockGuard g(mu_);
    return direction_;
  }
  std::shared_ptr<RTPSender> Sender() const {
    base::LockGuard g(mu_);
    return sender_;
  }
  MediaKind Kind() const { return kind_; }
  std::shared_ptr<RTPReceiver> Receiver() const { return receiver_; }
  // Codecs offered or answered for this transceiver, in order; empty = the media engine's.
  base::Status SetCodecPreferences(std::vector<RTPCodecParameters> codecs);
  std::vector<RTPCodecParameters> CodecPreferences() const {
    base::LockGuard g(mu_);
    return prefs_;
  }

  // Set when the transceiver is made, before it is handed out.
  MediaKind kind_ = MediaKind::kUnknown;
  std::shared_ptr<RTPReceiver> receiver_;
  // Negotiated with the remote side, under the peer connection's lock.
  std::vector<RTPCodecParameters> negotiated_;
  std::vector<interceptor::RTPHeaderExtension> extensions_;
  bool stopped_ = false;

 private:
  friend class PeerConnection;
  void setMid(std::string mid) {
    base::LockGuard g(mu_);
    mid_ = std::move(mid);
  }
  void setDirection(RTPTransceiverDirection d) {
    base::LockGuard g(mu_);
    direction_ = d;
  }
  void setSender(std::shared_ptr<RTPSender> s) {
    base::LockGuard g(mu_);
    sender_ = std::move(s);
  }

  mutable base::PlainMutex mu_;
  std::string mid_ GUARDED_BY(mu_);
  RTPTransceiverDirection direction_ GUARDED_BY(mu_) = RTPTransceiverDirection::kSendrecv;
  std::shared_ptr<RTPSender> sender_ GUARDED_BY(mu_);
  std::vector<RTPCodecParameters> prefs_ GUARDED_BY(mu_);
};

}  // namespace streamhop::rtc::pc
