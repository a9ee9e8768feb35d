/*
 * Implements an SRTP/SRTCP session on top of Crypto. Create derives separate keys for RTP and
 * SRTCP and builds a sending and a receiving Crypto for each. Per-SSRC index state lives in two
 * halves, send and recv, each behind its own mutex. On send, an RTP sequence number becomes a
 * 48-bit index through the SSRC's RocState, and SRTCP uses a per-SSRC counter. On receive, the
 * index is estimated and checked against the SSRC's replay window before Crypto authenticates;
 * only then is state created or advanced and the packet counted in Taken.
 */
#include "rtc/srtp/session.h"

#include <unordered_map>

#include "base/lock.h"
#include "rtc/srtp/crypto.h"
#include "rtc/srtp/replay.h"

namespace streamhop::rtc::srtp {

using base::Fail;
using base::Result;
using detail::Crypto;
using detail::ReplayWindow;
using detail::RocState;

// A function-local static gives each error a single object that lives as long as the program, so
// callers can match against it with base::Is.
const base::Error& AuthenticationFailed() {
  static const base::Error e("SRTP authentication failed");
  return e;
}
const base::Error& ReplayDetected() {
  static const base::Error e("SRTP replay check failed");
  return e;
}
const base::Error& MalformedPacket() {
  static const base::Error e("malformed SRTP packet");
  return e;
}

namespace {

// RTP and RTCP header fields are big-endian.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Length of the RTP header (CSRCs and extension included), or 0 when in holds none.
size_t RtpHeaderLength(std::span<const uint8_t> in) {
  // The version sits in the top two bits and must be 2; the low four bits count CSRCs of 4 bytes
  // each, so a first byte of 0x82 gives 12 + 8 = 20.
  if (in.size() < 12 || (in[0] >> 6) != 2) return 0;
  size_t hl = 12 + 4 * static_cast<size_t>(in[0] & 0x0F);
  // With the X bit set, a 4-byte extension header follows whose length field (its bytes 2..3)
  // counts further 32-bit words: length 1 gives 12 + 4 + 4 = 20.
  if (in[0] & 0x10) {
    if (in.size() < hl + 4) return 0;
    hl += 4 + 4 * static_cast<size_t>(Get16(in.data() + hl + 2));
  }
  // A CSRC list or extension running past the end of the packet yields 0, the malformed case.
  return hl <= in.size() ? hl : 0;
}

// Only the minimum length and version 2 are checked; the packet type is not looked at.
bool IsRtcp(std::span<const uint8_t> in) { return in.size() >= 8 && (in[0] >> 6) == 2; }

}  // namespace

struct Session::Impl {
  Profile profile;
  size_t window_bits = 128;
  bool keep_on_request = false;
  size_t rtcp_limit = 0;

  // The newest index a receive stream has taken, for the counts of Received().
  struct Newest {
    uint64_t index = 0;
    bool any = false;
  };
  struct RecvStream {
    RocState roc;
    ReplayWindow window;
    Newest newest;
  };
  struct RecvRtcpStream {
    ReplayWindow window;
    // Compared against rtcp_taken when a new SSRC needs a window and the table is full: the
    // smallest value is evicted.
    uint64_t used = 0;  // when it last took a packet, in packets taken
    Newest newest;
  };

  // The Crypto pointers are set by Create; their EVP contexts are used under the direction's lock.
  struct {
    base::PlainMutex mu;
    std::unique_ptr<Crypto> rtp PT_GUARDED_BY(mu), rtcp PT_GUARDED_BY(mu);
    std::unordered_map<uint32_t, RocState> rtp_streams GUARDED_BY(mu);
    std::unordered_map<uint32_t, uint32_t> rtcp_next_index GUARDED_BY(mu);
  } send;

  struct {
    base::PlainMutex mu;
    std::unique_ptr<Crypto> rtp PT_GUARDED_BY(mu), rtcp PT_GUARDED_BY(mu);
    std::unordered_map<uint32_t, RecvStream> rtp_streams GUARDED_BY(mu);
    std::unordered_map<uint32_t, RecvRtcpStream> rtcp_streams GUARDED_BY(mu);
    uint64_t rtcp_taken GUARDED_BY(mu) = 0;
    Session::Taken taken GUARDED_BY(mu);
  } recv;

  // A packet taken: one received, and as many expected as it moves its stream's newest index
  // on (a jump further than a stream skips is a new run, one packet expected).
  static void Take(Session::Taken& taken, Newest* newest, uint64_t index) {
    taken.received++;
    // A null newest is an SSRC left unkept under keep_rtp_streams_on_request: each of its packets
    // counts as one received and one expected, and nothing is stored.
    if (!newest || !newest->any) {
      taken.expected++;
      if (newest) *newest = {index, true};
      return;
    }
    // A late packet adds to received only, since the earlier advance past it already counted it as
    // expected.
    if (index <= newest->index) return;
    const uint64_t ahead = index - newest->index;
    // Indexes 1000, 1001, 1002, 1005, 1006, 1010 give expected 1+1+1+3+1+4 = 11; a jump from 1010
    // to 30000 is 28990, beyond kMaxRunAdvance, so it adds 1.
    taken.expected += ahead <= kMaxRunAdvance ? ahead : 1;
    newest->index = index;
  }
  static constexpr uint64_t kMaxRunAdvance = 3000;
};

Result<Session> Session::Create(Profile profile, std::span<const uint8_t> master_key,
                                std::span<const uint8_t> master_salt, SessionOptions options) {
  if (profile != Profile::kAes128CmHmacSha1_80 && profile != Profile::kAeadAes128Gcm) {
    return Fail("unsupported SRTP profile");
  }
  if (options.replay_window < 64 || options.replay_window > 1024) return Fail("SRTP replay window out of 64..1024");
  auto impl = std::make_unique<Impl>();
  impl->profile = profile;
  // Rounds up to whole 64-bit words: 100 becomes 128, 1024 stays 1024.
  impl->window_bits = (options.replay_window + 63) / 64 * 64;
  impl->keep_on_request = options.keep_rtp_streams_on_request;
  impl->rtcp_limit = options.rtcp_stream_limit;
  // The rtcp flag selects SRTP or SRTCP key derivation; both Crypto objects of a pass share those
  // keys, and any failure returns before a Session exists.
  for (bool rtcp : {false, true}) {
    auto keys = detail::DeriveSessionKeys(profile, master_key, master_salt, rtcp);
    if (!keys) return Fail(keys.error());
    auto tx = Crypto::Create(profile, *keys, true);
    if (!tx) return Fail(tx.error());
    auto rx = Crypto::Create(profile, *keys, false);
    if (!rx) return Fail(rx.error());
    (rtcp ? impl->send.rtcp : impl->send.rtp) = std::move(*tx);
    (rtcp ? impl->recv.rtcp : impl->recv.rtp) = std::move(*rx);
  }
  return Session(std::move(impl));
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Profile Session::GetProfile() const { return impl_->profile; }

Result<size_t> Session::ProtectRtp(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t hl = RtpHeaderLength(in);
  if (hl == 0) return Fail(MalformedPacket());
  if (out.size() < in.size() + RtpOverhead(impl_->profile)) return Fail("SRTP output buffer too small");
  const uint16_t seq = Get16(in.data() + 2);
  const uint32_t ssrc = Get32(in.data() + 8);
  auto& s = impl_->send;
  base::LockGuard lock(s.mu);
  // operator[] gives a new SSRC a default, not-started RocState, which reads its first sequence
  // number with ROC 0.
  RocState& state = s.rtp_streams[ssrc];
  // Resends of an already-sent sequence number get the same index again.
  auto index = state.Estimate(seq);
  if (!index) return Fail("SRTP index out of range for the stream");
  // The ROC passed on is the upper 32 bits of the 48-bit index.
  auto n = s.rtp->ProtectRtp(in, out.data(), hl, ssrc, static_cast<uint32_t>(*index >> 16), seq);
  // State advances only when protection succeeds, and Update never moves it back, so an older
  // resend leaves it alone.
  if (n) state.Update(*index);
  return n;
}

Result<size_t> Session::UnprotectRtp(std::span<const uint8_t> in, std::span<uint8_t> out, bool* unknown) {
  const size_t hl = RtpHeaderLength(in);
  // The packet must hold at least the header plus the profile's overhead; that also keeps the
  // subtraction below from wrapping.
  if (hl == 0 || in.size() < hl + RtpOverhead(impl_->profile)) return Fail(MalformedPacket());
  if (out.size() < in.size() - RtpOverhead(impl_->profile)) return Fail("SRTP output buffer too small");
  const uint16_t seq = Get16(in.data() + 2);
  const uint32_t ssrc = Get32(in.data() + 8);
  auto& r = impl_->recv;
  base::LockGuard lock(r.mu);
  auto it = r.rtp_streams.find(ssrc);
  // Set before authentication, so it is reported even for a packet that then fails.
  if (unknown) *unknown = it == r.rtp_streams.end();
  // An unknown SSRC gets state only once its first packet authenticates, or once it is kept.
  const RocState fresh;
  const RocState& roc = it != r.rtp_streams.end() ? it->second.roc : fresh;
  auto index = roc.Estimate(seq);
  // An estimate outside the ROC range is reported as a replay.
  if (!index) return Fail(ReplayDetected());
  if (it != r.rtp_streams.end() && !it->second.window.Check(*index)) return Fail(ReplayDetected());
  // Authentication comes before any receive state changes, so a failed or forged packet returns
  // with the stream's ROC, window and counts untouched.
  auto n = r.rtp->UnprotectRtp(in, out.data(), hl, ssrc, static_cast<uint32_t>(*index >> 16), seq);
  if (!n) return n;
  if (it == r.rtp_streams.end()) {
    if (impl_->keep_on_request) {
      // Counted, but no stream is created, so the next packet of this SSRC is again read as the
      // first of its stream.
      Impl::Take(r.taken, nullptr, *index);
      return n;
    }
    it = r.rtp_streams.emplace(ssrc, Impl::RecvStream{RocState{}, ReplayWindow(impl_->window_bits), {}}).first;
  }
  // The ROC, the window and the counts all take the same authenticated index.
  it->second.roc.Update(*index);
  it->second.window.Add(*index);
  Impl::Take(r.taken, &it->second.newest, *index);
  return n;
}

void Session::KeepRtpStream(uint32_t ssrc, uint16_t seq) {
  auto& r = impl_->recv;
  base::LockGuard lock(r.mu);
  auto it = r.rtp_streams.find(ssrc);
  // A kept SSRC without state starts from a fresh RocState, so its sequence number is read with
  // ROC 0 and then marked seen, and a replay of that packet is refused.
  if (it == r.rtp_streams.end()) {
    it = r.rtp_streams.emplace(ssrc, Impl::RecvStream{RocState{}, ReplayWindow(impl_->window_bits), {}}).first;
  }
  auto index = it->second.roc.Estimate(seq);
  // An existing stream whose estimate falls outside the ROC range is left as it was.
  if (!index) return;
  it->second.roc.Update(*index);
  it->second.window.Add(*index);
  // Counted when it was taken; from here on its stream's numbers count from it.
  if (!it->second.newest.any) it->second.newest = {*index, true};
}

void Session::ForgetRtpStream(uint32_t ssrc) {
  auto& r = impl_->recv;
  base::LockGuard lock(r.mu);
  r.rtp_streams.erase(ssrc);
  // The SRTCP window is keyed by the same SSRC, so it is dropped along with the RTP state.
  r.rtcp_streams.erase(ssrc);
}

size_t Session::RtpStreamsKept() const {
  auto& r = impl_->recv;
  base::LockGuard lock(r.mu);
  return r.rtp_streams.size();
}

Session::Taken Session::Received() const {
  auto& r = impl_->recv;
  base::LockGuard lock(r.mu);
  // Returns a copy taken under the lock, so both counts come from the same moment.
  return r.taken;
}

size_t Session::RtcpStreamsKept() const {
  auto& r = impl_->recv;
  base::LockGuard lock(r.mu);
  return r.rtcp_streams.size();
}

Result<size_t> Session::ProtectRtcp(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (!IsRtcp(in)) return Fail(MalformedPacket());
  if (out.size() < in.size() + RtcpOverhead(impl_->profile)) return Fail("SRTCP output buffer too small");
  const uint32_t ssrc = Get32(in.data() + 4);
  auto& s = impl_->send;
  base::LockGuard lock(s.mu);
  // A new SSRC starts at SRTCP index 0.
  uint32_t& next = s.rtcp_next_index[ssrc];
  // The index occupies 31 bits of its trailer word (the top bit is the encryption flag), so
  // protection is refused once it would pass 0x7FFFFFFF.
  if (next > 0x7FFFFFFFu) return Fail("SRTCP index exhausted for the stream");
  auto n = s.rtcp->ProtectRtcp(in, out.data(), ssrc, next);
  // Advanced only on success, so a failed call does not use up an index.
  if (n) ++next;
  return n;
}

Result<size_t> Session::UnprotectRtcp(std::span<const uint8_t> in, std::span<uint8_t> out) {
  auto& r = impl_->recv;
  // Taken before the length checks, which ask the receiving Crypto: one lock a packet either way.
  base::LockGuard lock(r.mu);
  // At least the 8-byte RTCP header plus the trailer the receiving Crypto expects.
  if (!IsRtcp(in) || in.size() < 8 + r.rtcp->RtcpTrailerLength()) return Fail(MalformedPacket());
  if (out.size() < in.size() - r.rtcp->RtcpTrailerLength()) return Fail("SRTCP output buffer too small");
  const uint32_t ssrc = Get32(in.data() + 4);
  // RtcpIndexOffset locates the trailer word from the packet length; its top bit says whether the
  // payload is encrypted and the other 31 bits are the index.
  const uint32_t word = Get32(in.data() + r.rtcp->RtcpIndexOffset(in.size()));
  const bool encrypted = (word & 0x80000000u) != 0;
  const uint32_t index = word & 0x7FFFFFFFu;
  auto it = r.rtcp_streams.find(ssrc);
  if (it != r.rtcp_streams.end() && !it->second.window.Check(index)) return Fail(ReplayDetected());
  auto n = r.rtcp->UnprotectRtcp(in, out.data(), ssrc, index, encrypted);
  if (!n) return n;
  if (it == r.rtcp_streams.end()) {
    // A limit of 0 means no limit; at the limit, the window with the smallest used stamp, the
    // least recently used, makes room for the new one.
    if (impl_->rtcp_limit > 0 && r.rtcp_streams.size() >= impl_->rtcp_limit) {
      // A scan, not an ordered index: the table is small and this runs only for a new SSRC.
      auto oldest = r.rtcp_streams.begin();
      for (auto j = r.rtcp_streams.begin(); j != r.rtcp_streams.end(); ++j)
        if (j->second.used < oldest->second.used) oldest = j;
      r.rtcp_streams.erase(oldest);
    }
    it = r.rtcp_streams.emplace(ssrc, Impl::RecvRtcpStream{ReplayWindow(impl_->window_bits), 0, {}}).first;
  }
  it->second.window.Add(index);
  // The running count of SRTCP packets taken stamps the stream, so a window in steady use always
  // holds a recent stamp.
  it->second.used = ++r.rtcp_taken;
  // SRTCP indexes are counted like RTP ones: indexes 0, 1 and 3 give 3 received and 4 expected.
  Impl::Take(r.taken, &it->second.newest, index);
  return n;
}

}  // namespace streamhop::rtc::srtp
