/*
 * A local track fans each RTP write out to every bound sender, each with a header copy carrying
 * that sender's SSRC, payload type and MID extension. A remote track serves a read from its
 * bounded repair queue before its media reader, and once superseded it follows its receiver to the
 * current track. OfferRepair fills that queue without blocking and wakes a waiting read.
 * maybeStartRepairStreamReader starts the repair reader at most once, after a stream is bound and
 * either immediate start or a first read asks for it.
 */
#include "rtc/pc/track.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "rtc/rtcp/compound.h"

namespace streamhop::rtc::pc {

// Allocated once and never freed, so every call returns the same object, which stays valid during
// static destruction.
const base::Error& ErrStreamDropped() {
  static const base::Error* e = new base::Error("remote stream dropped");
  return *e;
}

namespace {
// Case-insensitive prefix test: "Video/VP8" lowers to "video/vp8" and gives kVideo; a type with
// neither prefix gives kUnknown.
MediaKind KindOfMime(const std::string& mime) {
  std::string m = mime;
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m.rfind("audio/", 0) == 0) return MediaKind::kAudio;
  if (m.rfind("video/", 0) == 0) return MediaKind::kVideo;
  return MediaKind::kUnknown;
}
}  // namespace

// kind_ is computed from codec_, which works because codec_ is declared, and so initialized,
// before kind_.
TrackLocalStaticRTP::TrackLocalStaticRTP(RTPCodecCapability codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)),
      id_(std::move(id)),
      stream_id_(std::move(stream_id)),
      kind_(KindOfMime(codec_.mime_type)) {}

base::Status TrackLocalStaticRTP::WriteRTP(const rtp::Header& h, std::span<const uint8_t> payload) {
  // Writes share the lock, so several can run at once; Bind and Unbind take it exclusively.
  base::SharedLock g(mu_);
  std::optional<base::Error> first;
  // With no bindings the write succeeds and the packet is dropped; a failing sender does not stop
  // the rest, and only the first error is returned.
  for (const auto& b : bindings_) {
    rtp::Header out = h;
    out.ssrc = b.ssrc;
    out.payloadType = b.payload_type;
    if (b.mid_extension_id != 0) {
      auto mid = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.mid.data()), b.mid.size());
      (void)out.SetExtension(b.mid_extension_id, mid);  // a packet with a foreign extension block keeps it
    }
    interceptor::Attributes attrs;
    auto r = b.writer->Write(out, payload, attrs);
    if (!r && !first) first = r.error();
  }
  if (first) return base::Fail(*first);
  return {};
}

base::Status TrackLocalStaticRTP::WriteRTP(const rtp::Packet& p) { return WriteRTP(p.header, p.payload); }

base::Status TrackLocalStaticRTP::Write(std::span<const uint8_t> packet) {
  auto v = rtp::ParseView(packet);
  if (!v) return base::Fail(v.error());
  return WriteRTP(rtp::Header::FromView(*v), v->payload);
}

void TrackLocalStaticRTP::Bind(Binding b) {
  base::LockGuard g(mu_);
  bindings_.push_back(std::move(b));
}

void TrackLocalStaticRTP::Unbind(uint64_t id) {
  base::LockGuard g(mu_);
  std::erase_if(bindings_, [&](const Binding& b) { return b.id == id; });
}

TrackRemote::TrackRemote(Params p)
    : rtx_ssrc_(p.rtx_ssrc),
      receiver_(p.receiver),
      receiver_mu_(p.receiver ? &p.receiver->mu_ : nullptr),
      id_(std::move(p.id)),
      stream_id_(std::move(p.stream_id)),
      rid_(std::move(p.rid)),
      kind_(p.kind),
      ssrc_(p.ssrc),
      payload_type_(p.payload_type),
      codec_(std::move(p.codec)),
      reader_(std::move(p.reader)) {}

void TrackRemote::close(bool dropped) {
  // dropped_ is set before closed_ and readOwn checks it first, so a dropped stream reads as
  // ErrStreamDropped; the closed queue makes OfferRepair return kClosed.
  if (dropped) dropped_ = true;
  closed_ = true;
  repair_queue_.Close();
}

base::Result<size_t> TrackRemote::Read(std::span<uint8_t> buf, interceptor::Attributes& attrs) {
  for (;;) {
    std::shared_ptr<TrackRemote> current;
    TrackRemote* t = this;
    // Once superseded, the read goes to the receiver's current track; if the receiver or its track
    // is gone, this track is read.
    if (superseded_.load(std::memory_order_acquire)) {
      if (auto r = receiver_.lock()) {
        base::LockGuard g(r->mu_);
        current = r->track_;
      }
      if (current) t = current.get();
    }
    bool moved = false;
    auto n = t->readOwn(buf, attrs, moved);
    // moved means the track just read was superseded during the read, so the receiver's current
    // track is looked up again.
    if (!moved) return n;
  }
}

base::Result<size_t> TrackRemote::readOwn(std::span<uint8_t> buf, interceptor::Attributes& attrs, bool& moved) {
  // A plain load first: the exchange is a locked instruction, and only the first read needs it.
  if (!repairReadRequested_.load(std::memory_order_acquire) && !repairReadRequested_.exchange(true) &&
      requestRepairStreamReader_)
    requestRepairStreamReader_();
  auto away = [&] {
    moved = true;
    return base::Fail(ErrStreamDropped());
  };
  for (;;) {
    if (superseded_.load(std::memory_order_acquire)) return away();
    if (dropped_.load()) return base::Fail(ErrStreamDropped());
    if (closed_.load() || !reader_) return base::Fail(base::EndOfStream());
    if (auto r = repair_queue_.TryPop()) {
      // A repair longer than buf is cut to fit: 1400 bytes into a 1200-byte buffer return 1200.
      size_t n = std::min(r->size, buf.size());
      std::copy(r->data.begin(), r->data.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
      attrs = std::move(r->attrs);
      if (r->release) r->release(std::move(r->data));
      return n;
    }
    auto n = reader_->Read(buf, attrs);
    if (!n && superseded_.load(std::memory_order_acquire)) return away();
    if (!n && dropped_.load()) return base::Fail(ErrStreamDropped());
    // ErrRepairWaiting means wakeReader_ ended the media wait for a queued repair, so the loop
    // goes back to pop it.
    if (n || !base::Is(n.error(), ErrRepairWaiting())) return n;
  }
}

TrackRemote::OfferResult TrackRemote::OfferRepair(Repair r) {
  if (closed_.load() || repair_queue_.IsClosed()) return OfferResult::kClosed;
  if (repair_queue_.TryPush(std::move(r))) {
    if (wakeReader_) wakeReader_();
    return OfferResult::kQueued;
  }
  // A push that failed because the queue was closed meanwhile reports kClosed, so only a truly
  // full queue counts a drop.
  if (repair_queue_.IsClosed()) return OfferResult::kClosed;
  rtx_dropped_queue_full_++;
  return OfferResult::kFull;
}

void maybeStartRepairStreamReader(const std::shared_ptr<TrackRemote>& track, const RepairStreamReaderFunc& start) {
  // repairReaderStarted_ limits the start to once per binding; without a bound stream or a start
  // function nothing happens.
  if (track->repairReaderStarted_ || !track->repair_stream_ || !start) return;
  if (!track->startRepairReaderImmediately_ && !track->repairReadRequested_.load()) return;
  track->repairReaderStarted_ = true;
  RepairStream s = *track->repair_stream_;
  s.track = track;
  start(std::move(s));
}

base::Result<std::pair<rtp::Packet, interceptor::Attributes>> TrackRemote::ReadRTP() {
  // On the reader's own stack: no allocation and no clearing per packet.
  std::array<uint8_t, 1500 + 64> buf;
  interceptor::Attributes attrs;
  auto n = Read(buf, attrs);
  if (!n) return base::Fail(n.error());
  auto p = rtp::Unmarshal(std::span<const uint8_t>(buf.data(), *n));
  if (!p) return base::Fail(p.error());
  return std::make_pair(std::move(*p), std::move(attrs));
}

base::Result<std::pair<std::vector<rtcp::PacketPtr>, interceptor::Attributes>> RTCPSource::ReadRTCP() {
  // Blocks until a batch arrives; any failed pop is end of stream, and the attributes are always
  // empty.
  auto p = queue_.Pop(base::Background());
  if (!p) return base::Fail(base::EndOfStream());
  return std::make_pair(std::move(*p), interceptor::Attributes{});
}

base::Status RTPTransceiver::SetCodecPreferences(std::vector<RTPCodecParameters> codecs) {
  // Every codec is checked before the lock, so one codec of another kind rejects the whole list
  // and leaves the preferences unchanged.
  for (const auto& c : codecs) {
    if (KindOfMime(c.capability.mime_type) != kind_)
      return base::Fail("codec " + c.capability.mime_type + " does not fit the transceiver's kind");
  }
  base::LockGuard g(mu_);
  prefs_ = std::move(codecs);
  return {};
}

}  // namespace streamhop::rtc::pc
