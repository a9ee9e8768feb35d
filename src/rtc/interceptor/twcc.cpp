/*
 * Records, for each received RTP packet that carries the transport-wide sequence extension, its
 * unwrapped sequence number and arrival time, and turns the collected arrivals into
 * TransportLayerCC feedback on a timer. BindRemoteStream wraps a stream's reader so that each read
 * calls Record. BindRTCPWriter starts a ticker whose callback calls BuildFeedback and writes any
 * packet it produces. Record and BuildFeedback share arrivals_, next_base_ and the unwrapper under
 * mu_.
 */
#include "rtc/interceptor/twcc.h"

#include "rtc/rtcp/twcc.h"
#include "rtc/rtp/view.h"

namespace streamhop::rtc::interceptor {

uint32_t RandomSSRC();

namespace {
class RecordingReader : public RTPReader {
 public:
  RecordingReader(std::shared_ptr<TWCCReceiverInterceptor> owner, uint8_t ext_id, uint32_t ssrc, RTPReaderPtr next)
      : owner_(std::move(owner)), ext_id_(ext_id), ssrc_(ssrc), next_(std::move(next)) {}
  // Reads through first, then inspects the header; a packet that fails to parse or lacks the
  // extension passes on unchanged and unrecorded.
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) override {
    auto n = next_->Read(buf, attrs);
    if (!n) return n;
    auto v = rtp::ParseHeaderView(std::span<const uint8_t>(buf.data(), *n));
    if (v) {
      // The first two extension bytes are the big-endian sequence number, e.g. bytes 0xFF 0xFE
      // give 65534; any further bytes are ignored.
      if (auto e = v->GetExtension(ext_id_); e && e->size() >= 2)
        owner_->Record(ssrc_, static_cast<uint16_t>(((*e)[0] << 8) | (*e)[1]), owner_->NowUs());
    }
    return n;
  }

 private:
  std::shared_ptr<TWCCReceiverInterceptor> owner_;
  uint8_t ext_id_;
  uint32_t ssrc_;
  RTPReaderPtr next_;
};
}  // namespace

TWCCReceiverInterceptor::TWCCReceiverInterceptor(TWCCOptions opts)
    : opts_(std::move(opts)), clock_(base::OrRealClock(opts_.clock)), sender_ssrc_(RandomSSRC()) {}

int64_t TWCCReceiverInterceptor::NowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock_->Now().time_since_epoch()).count();
}

RTCPWriterPtr TWCCReceiverInterceptor::BindRTCPWriter(RTCPWriterPtr writer) {
  // Ticks with nothing new send nothing, and a failed write is dropped, because BuildFeedback has
  // already cleared those arrivals.
  ticker_.Start(opts_.interval, [this, writer] {
    auto fb = BuildFeedback();
    if (fb.empty()) return;
    Attributes a;
    (void)writer->Write(fb, a);
  });
  return writer;
}

RTPReaderPtr TWCCReceiverInterceptor::BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) {
  int id = info.HeaderExtensionID(kTransportCCURI);
  // A stream whose negotiated id is missing or does not fit in one byte keeps its reader
  // unwrapped.
  if (id <= 0 || id > 255) return reader;
  // shared_from_this requires the interceptor to be owned by a shared_ptr; each wrapper then keeps
  // it alive.
  return std::make_shared<RecordingReader>(shared_from_this(), static_cast<uint8_t>(id), info.ssrc, std::move(reader));
}

base::Status TWCCReceiverInterceptor::Close() {
  ticker_.Stop();
  return {};
}

void TWCCReceiverInterceptor::Record(uint32_t media_ssrc, uint16_t seq, int64_t arrival_us) {
  base::LockGuard g(mu_);
  // Only the latest SSRC is kept, so the feedback names whichever stream recorded last.
  media_ssrc_ = media_ssrc;
  bool first = !unwrapper_.Started();
  int64_t u = unwrapper_.Unwrap(seq);
  // The first packet ever seen opens the window.
  if (first) next_base_ = u;
  if (u < next_base_) return;  // already reported as lost: too late to tell
  // emplace keeps the first arrival time of a duplicate.
  arrivals_.emplace(u, arrival_us);
}

std::vector<rtcp::PacketPtr> TWCCReceiverInterceptor::BuildFeedback() {
  base::LockGuard g(mu_);
  std::vector<rtcp::PacketPtr> out;
  while (!arrivals_.empty()) {
    int64_t last = arrivals_.rbegin()->first;
    // Example: with next_base_ 10 and newest 5010, the span is 5001 statuses, so the base moves to
    // 2963 and older arrivals are erased.
    if (last - next_base_ + 1 > kMaxStatuses) {
      // A long gap: report only the newest span.
      next_base_ = last - kMaxStatuses + 1;
      arrivals_.erase(arrivals_.begin(), arrivals_.lower_bound(next_base_));
    }
    int64_t base = next_base_;
    // Slots with no arrival stay empty and become not-received statuses.
    std::vector<std::optional<int64_t>> arr(static_cast<size_t>(last - base + 1));
    for (auto& [seq, t] : arrivals_) arr[static_cast<size_t>(seq - base)] = t;
    // Only the low 16 bits of the base are sent; fb_count_ is 8 bits and wraps after 255.
    auto fb = rtcp::TransportLayerCC::Build(sender_ssrc_, media_ssrc_, static_cast<uint16_t>(base), fb_count_, arr);
    if (!fb) {
      // Arrivals too far apart for one packet: drop the oldest and try again.
      arrivals_.erase(arrivals_.begin());
      if (!arrivals_.empty()) next_base_ = arrivals_.begin()->first;
      continue;
    }
    fb_count_++;
    out.push_back(std::make_shared<rtcp::TransportLayerCC>(std::move(*fb)));
    arrivals_.clear();
    // Everything up to last now counts as reported, so Record drops any later packet below it.
    next_base_ = last + 1;
    break;
  }
  return out;
}

std::shared_ptr<Factory> NewTWCCReceiverInterceptor(TWCCOptions opts) {
  // The factory ignores its string argument and makes a fresh interceptor with a copy of opts on
  // each call.
  return std::make_shared<FuncFactory>([opts](const std::string&) -> base::Result<InterceptorPtr> {
    return std::make_shared<TWCCReceiverInterceptor>(opts);
  });
}

}  // namespace streamhop::rtc::interceptor
