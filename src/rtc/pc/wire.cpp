/*
 * Sends RTP and RTCP over the ICE agent after SRTP protection, and ties the DTLS handshake to that
 * send path. When DTLS reports connected, OnDtlsState derives the outgoing and incoming SRTP
 * sessions from the exported keys and stores them in wire->tx and wire->rx. Until tx is set,
 * SendRTP and SendRTCP report success without sending. StartTransportsLocked binds each eligible
 * track sender to the interceptor chain through a NetRTPWriter, then starts the ICE agent on the
 * first call only.
 */
#include "rtc/pc/peer_connection_impl.h"

#include "rtc/rtcp/compound.h"

namespace streamhop::rtc::pc {

using base::Fail;

// The packet is built and protected in one stack buffer. The header is marshaled first, the
// payload is copied after it, and ProtectRtp writes the protected bytes back over the same buffer.
// The return value is the plaintext size (header plus payload). The wire counters use the
// protected size.
base::Result<size_t> Wire::SendRTP(const rtp::Header& h, std::span<const uint8_t> payload) {
  auto s = tx.load();
  if (!s) return payload.size();  // not connected yet: dropped
  uint8_t buf[kMaxPacket];
  auto hn = h.MarshalTo(buf, sizeof buf);
  if (!hn) return Fail(hn.error());
  // Room for srtp::kMaxOverhead is reserved before copying, so ProtectRtp always has space to grow
  // the packet inside buf.
  if (*hn + payload.size() + srtp::kMaxOverhead > sizeof buf) return Fail("rtp packet too large");
  std::copy(payload.begin(), payload.end(), buf + *hn);
  size_t plain = *hn + payload.size();
  auto n = s->ProtectRtp(std::span<const uint8_t>(buf, plain), std::span<uint8_t>(buf, sizeof buf));
  if (!n) return Fail(n.error());
  auto w = agent->Send(std::span<const uint8_t>(buf, *n));
  if (!w) return Fail(w.error());
  packets_sent++;
  bytes_sent += *n;
  return plain;
}

base::Result<size_t> Wire::SendRTCP(const std::vector<rtcp::PacketPtr>& packets) {
  auto s = tx.load();
  // With no session, nothing is sent and zero is returned. Unlike SendRTP, this does not pretend
  // the packets were sent.
  if (!s) return size_t{0};
  uint8_t buf[kMaxPacket * 2];
  // The marshal limit is reduced by kMaxOverhead, so protection can grow the packet in place
  // without overflowing buf.
  auto n = rtcp::MarshalTo(packets, buf, sizeof buf - srtp::kMaxOverhead);
  if (!n) return Fail(n.error());
  auto p = s->ProtectRtcp(std::span<const uint8_t>(buf, *n), std::span<uint8_t>(buf, sizeof buf));
  if (!p) return Fail(p.error());
  auto w = agent->Send(std::span<const uint8_t>(buf, *p));
  if (!w) return Fail(w.error());
  // Only bytes_sent is updated here, so packets_sent counts RTP packets only.
  bytes_sent += *p;
  return *n;
}

base::Result<size_t> NetRTPWriter::Write(const rtp::Header& h, std::span<const uint8_t> payload,
                                         interceptor::Attributes&) {
  auto r = wire_->SendRTP(h, payload);
  // SendRTP also succeeds when it drops a packet because no session exists. Checking tx again
  // keeps those drops out of the sender's counters. Payload bytes and header bytes are counted
  // separately.
  if (r && wire_->tx.load()) {
    sender_->packets_sent_++;
    sender_->bytes_sent_ += payload.size();
    sender_->header_bytes_sent_ += h.MarshalSize();
  }
  return r;
}

base::Result<size_t> NetRTCPWriter::Write(const std::vector<rtcp::PacketPtr>& p, interceptor::Attributes&) {
  return wire_->SendRTCP(p);
}

// Runs under mu and is ignored once the connection is closed. On kConnected it exports the keying
// material. The local key and salt protect outgoing packets, and the remote key and salt handle
// incoming ones. If export or either session creation fails, dtls_state becomes kFailed and no
// sessions are stored, so sends keep being dropped. UpdatePcStateLocked runs for every state that
// is accepted.
void PeerConnection::Impl::OnDtlsState(dtls::State s) {
  base::LockGuard g(mu);
  if (closed) return;
  dtls_state = s;
  if (s == dtls::State::kConnected) {
    auto keys = dtls->GetSrtpKeyingMaterial();
    if (!keys) {
      dtls_state = dtls::State::kFailed;
    } else {
      // The exported profile's numeric value is carried over unchanged as an srtp::Profile.
      auto prof = static_cast<srtp::Profile>(static_cast<uint16_t>(keys->profile));
      auto tx = srtp::Session::Create(prof, keys->local_key, keys->local_salt);
      // The demultiplexer decides which received SSRCs get state, and SRTCP windows are capped
      // with the streams it may keep: a peer's fresh SSRCs cannot grow either.
      srtp::SessionOptions ro;
      ro.keep_rtp_streams_on_request = true;
      // For example, with unknown_ssrc_limit 10 and two transceivers the limit is 10 + 6 + 1 = 17.
      ro.rtcp_stream_limit = settings.unknown_ssrc_limit + 3 * transceivers.size() + 1;
      auto rx = srtp::Session::Create(prof, keys->remote_key, keys->remote_salt, ro);
      if (!tx || !rx) {
        dtls_state = dtls::State::kFailed;
      } else {
        // SendRTP and SendRTCP read these with load() and take no lock. Storing the sessions here
        // is what moves the send path from dropping to sending.
        wire->tx.store(std::make_shared<srtp::Session>(std::move(*tx)));
        wire->rx.store(std::make_shared<srtp::Session>(std::move(*rx)));
      }
    }
  }
  UpdatePcStateLocked();
}

// Skips a sender when it has no track, is already bound, or its transceiver does not send or is
// stopped. A sender whose track codec has no negotiated match is also skipped. Skipped senders
// stay unbound and are tried again on the next call.
void PeerConnection::Impl::BindSendersLocked() {
  for (const auto& t : transceivers) {
    auto s = t->Sender();
    if (!s || !s->track_ || s->bound_ || !Sends(t->Direction()) || t->stopped_) continue;
    // The negotiated codec of the track's format gives the payload type.
    const RTPCodecParameters* codec = nullptr;
    // Mime types are compared case-insensitively and clock rates exactly, and the first match
    // wins. For example, a track with "video/VP8" at 90000 matches a negotiated "video/vp8" at
    // 90000.
    for (const auto& c : t->negotiated_) {
      if (Lower(c.capability.mime_type) == Lower(s->track_->Codec().mime_type) &&
          c.capability.clock_rate == s->track_->Codec().clock_rate) {
        codec = &c;
        break;
      }
    }
    if (!codec) continue;
    auto& info = s->info_;
    info.id = RandomId(12);
    info.mid = t->Mid();
    info.ssrc = s->ssrc_;
    info.payload_type = codec->payload_type;
    SetStreamCodec(info, codec->capability);
    info.rtp_header_extensions = t->extensions_;
    auto writer = chain->BindLocalStream(info, std::make_shared<NetRTPWriter>(wire, s));
    // next_binding only increases, so each binding made here gets a distinct id.
    s->binding_id_ = next_binding++;
    s->bound_ = true;
    TrackLocalStaticRTP::Binding b{.id = s->binding_id_,
                                   .ssrc = s->ssrc_,
                                   .payload_type = codec->payload_type,
                                   .writer = writer,
                                   .mid_extension_id = 0,
                                   .mid = {}};
    // If several entries use the mid URI, the last valid one wins. An id outside 1..255 or an
    // empty mid leaves mid_extension_id at 0 and mid empty.
    for (const auto& e : t->extensions_) {
      if (e.uri == kMidExtension && e.id > 0 && e.id <= 255 && !t->Mid().empty()) {
        b.mid_extension_id = static_cast<uint8_t>(e.id);
        b.mid = t->Mid();
      }
    }
    s->track_->Bind(std::move(b));
  }
}

// Senders are bound on every call, so tracks added later are bound too. The ICE role and start
// happen only once, with the offerer taking the controlling role.
void PeerConnection::Impl::StartTransportsLocked() {
  BindSendersLocked();
  if (transports_started) return;
  transports_started = true;
  wire->agent->SetRole(is_offerer ? ice::Role::kControlling : ice::Role::kControlled);
  wire->agent->Start();
}

}  // namespace streamhop::rtc::pc
