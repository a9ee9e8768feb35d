#include "rtc/pc/peer_connection_impl.h"

#include "rtc/rtcp/compound.h"

namespace streamhop::rtc::pc {

void PeerConnection::Impl::HandleIncoming(std::span<const uint8_t> data) {
  if (data.empty()) return;
  uint8_t b = data[0];
  if (b >= 20 && b <= 63) {
    dtls->HandleDatagram(data);
    return;
  }
  if (b < 128 || b > 191 || data.size() < 2) return;
  auto rx = wire->rx.load();
  if (!rx) return;
  wire->packets_received++;
  wire->bytes_received += data.size();
  uint8_t buf[kMaxPacket];
  if (data.size() > sizeof buf) return;
  uint8_t pt = data[1];
  if (pt >= 192 && pt <= 223) {
    auto n = rx->UnprotectRtcp(data, std::span<uint8_t>(buf, sizeof buf));
    if (!n) return;
    rtcp_in->Push(std::span<const uint8_t>(buf, *n));
    return;
  }
  bool unknown = false;
  auto n = rx->UnprotectRtp(data, std::span<uint8_t>(buf, sizeof buf), &unknown);
  if (!n) return;
  auto plain = std::span<const uint8_t>(buf, *n);
  // SRTP keeps state only for the SSRCs the demultiplexer keeps a stream for.
  if (HandleRTP(plain) && unknown) {
    if (auto v = rtp::ParseHeaderView(plain)) rx->KeepRtpStream(v->ssrc, v->sequenceNumber);
  }
}

// Holding mu: the payload type is one of the section's retransmission formats.
bool PeerConnection::Impl::IsRtxLocked(const RTPTransceiver& t, uint8_t pt) const {
  for (const auto& c : t.negotiated_)
    if (c.payload_type == pt) return Lower(c.capability.mime_type).ends_with("/rtx");
  return false;
}

std::shared_ptr<InboundStream> PeerConnection::Impl::NewStreamLocked(uint32_t ssrc, uint8_t pt,
                                                                     const std::shared_ptr<RTPTransceiver>& t,
                                                                     bool unknown) {
  interceptor::StreamInfo info;
  info.ssrc = ssrc;
  const RTPCodecParameters* codec = nullptr;
  for (const auto& c : t->negotiated_)
    if (c.payload_type == pt) codec = &c;
  if (codec && Lower(codec->capability.mime_type).ends_with("/rtx")) {
    std::shared_ptr<QueueReader> queue;
    interceptor::RTPReaderPtr reader;
    if (settings.repair_stream_reader) {
      // Read through the chain like media, so interceptors see the retransmissions too.
      queue = std::make_shared<QueueReader>(512);
      info.id = RandomId(12);
      info.mid = t->Mid();
      info.payload_type = pt;
      info.mime_type = "video/rtx";
      info.clock_rate = codec->capability.clock_rate;
      info.sdp_fmtp_line = codec->capability.sdp_fmtp_line;
      info.rtp_header_extensions = t->extensions_;
      reader = chain->BindRemoteStream(info, queue);
    }
    auto st = std::shared_ptr<InboundStream>(new InboundStream{.streams_mu = streams_mu,
                                                               .receiver = t->receiver_,
                                                               .transceiver = t,
                                                               .queue = std::move(queue),
                                                               .info = std::move(info),
                                                               .rtx = true,
                                                               .rtx_reader = std::move(reader),
                                                               .unknown = unknown});
    if (settings.repair_stream_reader) BindRepairStreamLocked(*st);
    return st;
  }
  auto queue = QueueReader::Driven(512, wire->agent);
  info.id = RandomId(12);
  info.mid = t->Mid();
  info.payload_type = pt;
  if (codec) {
    SetStreamCodec(info, codec->capability);
    for (const auto& c : t->negotiated_) {
      if (Lower(c.capability.mime_type).ends_with("/rtx") &&
          c.capability.sdp_fmtp_line.find("apt=" + std::to_string(pt)) != std::string::npos)
        info.payload_type_rtx = c.payload_type;
    }
  }
  if (auto rtx = t->receiver_->RtxSSRC(); rtx && t->receiver_->DeclaredSSRC() == ssrc) info.ssrc_rtx = *rtx;
  info.rtp_header_extensions = t->extensions_;
  TrackRemote::Params tp;
  // Through the receiver's lock, as the description writes them.
  auto [remote_stream_id, remote_track_id] = t->receiver_->RemoteMsid();
  tp.id = remote_track_id.empty() ? RandomId(16) : remote_track_id;
  tp.stream_id = remote_stream_id;
  tp.kind = t->kind_;
  tp.ssrc = ssrc;
  tp.payload_type = pt;
  if (codec) tp.codec = *codec;
  tp.reader = chain->BindRemoteStream(info, queue);
  tp.rtx_ssrc = info.ssrc_rtx;
  tp.receiver = t->receiver_;
  // Interceptors read this stream ahead of the application: so can the repair reader.
  const bool readAhead = tp.reader != queue;
  auto track = std::make_shared<TrackRemote>(std::move(tp));
  track->wakeReader_ = [wq = std::weak_ptr<QueueReader>(queue)] {
    if (auto q = wq.lock()) q->Wake();
  };
  if (settings.repair_stream_reader) {
    std::weak_ptr<RTPReceiver> wr = t->receiver_;
    std::weak_ptr<TrackRemote> wt = track;
    auto start = settings.repair_stream_reader;
    track->requestRepairStreamReader_ = [wr, wt, start] {
      auto r = wr.lock();
      auto tr = wt.lock();
      if (!r || !tr) return;
      base::LockGuard g(r->mu_);
      r->AssertGuards(*tr);
      if (!tr->closed_) maybeStartRepairStreamReader(tr, start);
    };
  }
  bool first = false;
  {
    base::LockGuard g(t->receiver_->mu_);
    // The receiver's first stream is its track; a later one waits until its packets make it
    // the current one (FollowLocked).
    if (t->receiver_->track_) {
      track->superseded_ = true;
    } else {
      t->receiver_->track_ = track;
      first = true;
    }
    t->receiver_->AssertGuards(*track);
    if (readAhead) track->startRepairReaderImmediately_ = true;
    maybeStartRepairStreamReader(track, settings.repair_stream_reader);
  }
  auto st = std::shared_ptr<InboundStream>(new InboundStream{.streams_mu = streams_mu,
                                                             .receiver = t->receiver_,
                                                             .transceiver = t,
                                                             .track = track,
                                                             .queue = std::move(queue),
                                                             .info = std::move(info),
                                                             .unknown = unknown,
                                                             .first = first});
  // A retransmission stream that arrived before its media binds now.
  for (auto& [other_ssrc, other] : streams) {
    AssertOwnLocked(*other);
    if (other->rtx && other->receiver == t->receiver_ && other->rtx_reader && !other->rtx_bound)
      BindRepairStreamLocked(*other);
  }
  return st;
}

// Holding streams_mu: gives a retransmission stream to its receiver's track, if it has one.
void PeerConnection::Impl::BindRepairStreamLocked(InboundStream& rtx) {
  auto r = rtx.receiver;
  if (!r) return;
  base::LockGuard g(r->mu_);
  auto track = r->track_;
  if (!track) return;
  r->AssertGuards(*track);
  if (track->rtx_ssrc_.load() == 0) track->rtx_ssrc_ = rtx.info.ssrc;
  track->repair_stream_ = RepairStream{rtx.info, rtx.rtx_reader, nullptr};
  track->repairReaderStarted_ = false;
  AssertOwnLocked(rtx);
  rtx.rtx_bound = true;
  maybeStartRepairStreamReader(track, settings.repair_stream_reader);
}

// Holding mu and streams_mu, before a stream the remote description did not announce is
// added: keeps such streams within the limit by taking out one that no receiver reads as its
// current stream and that carried no packet within the hold time, the one with the fewest
// packets first (a stream that was received for long outlasts strays), then the least recently
// active. False when none may go: the newcomer is refused instead, so no live stream loses its
// state.
bool PeerConnection::Impl::MakeRoomForUnknownLocked(std::vector<std::shared_ptr<InboundStream>>& dropped) {
  size_t unknown = 0;
  const auto now_ms = static_cast<int64_t>(NowMillis());
  std::map<uint32_t, std::shared_ptr<InboundStream>>::iterator victim = streams.end();
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    const auto& s = *it->second;
    if (!s.unknown) continue;
    ++unknown;
    auto current = s.receiver ? s.receiver->Track() : nullptr;
    bool used = current && (s.rtx ? current->RtxSSRC() == it->first : current == s.track);
    if (used || LiveLocked(it->first, now_ms)) continue;
    if (victim == streams.end()) {
      victim = it;
      continue;
    }
    const auto& v = *victim->second;
    if (s.packets.load() < v.packets.load() ||
        (s.packets.load() == v.packets.load() && s.last_ms.load() < v.last_ms.load()))
      victim = it;
  }
  if (unknown < settings.unknown_ssrc_limit) return true;
  if (victim == streams.end()) return false;
  dropped.push_back(victim->second);
  streams.erase(victim);
  return true;
}

// Holding streams_mu, on a packet of a stream that is not its receiver's current one: the
// stream becomes current unless the current one carried a packet within the hold time (an
// announced stream still takes over from a live one the description did not announce). So the
// receiver keeps the stream it has been receiving, follows an SFU that moves to another SSRC,
// and a stream that went quiet never holds the reader. Returns the track replaced, whose reader
// is to be woken (once the lock is released) to go on with the new one.
std::shared_ptr<TrackRemote> PeerConnection::Impl::FollowLocked(InboundStream& st, int64_t now_ms) {
  auto& r = *st.receiver;
  base::LockGuard g(r.mu_);
  auto old = r.track_;
  if (old == st.track) return nullptr;
  if (old && LiveLocked(old->SSRC(), now_ms)) {
    const bool announcedTakesOver = r.declared_ssrc_ == st.info.ssrc && r.declared_ssrc_ != old->SSRC();
    if (!announcedTakesOver) return nullptr;
  }
  if (old) old->superseded_ = true;
  st.track->superseded_ = false;
  r.track_ = st.track;
  return old;
}

// Holding streams_mu: the stream of ssrc carried a packet within the hold time.
bool PeerConnection::Impl::LiveLocked(uint32_t ssrc, int64_t now_ms) const {
  auto it = streams.find(ssrc);
  return it != streams.end() && now_ms - it->second->last_ms.load() < settings.stream_hold.count();
}

// Holding mu and streams_mu, for an SSRC the remote description did not announce: the receiver
// already has the stream of that kind it keeps, so this one is not taken. For media, its current
// stream while that is live; for retransmissions, the current track's retransmission stream
// (one is learnt per track), or one waiting for the receiver's first track.
bool PeerConnection::Impl::TakenLocked(const RTPTransceiver& t, uint8_t pt) const {
  const bool rtx = IsRtxLocked(t, pt);
  auto& r = *t.receiver_;
  std::shared_ptr<TrackRemote> current;
  {
    base::LockGuard g(r.mu_);
    current = r.track_;
  }
  if (!rtx) return current && LiveLocked(current->SSRC(), static_cast<int64_t>(NowMillis()));
  if (current) return current->RtxSSRC() != 0;
  for (const auto& [ssrc, s] : streams)
    if (s->rtx && s->receiver == t.receiver_) return true;
  return false;
}

// Without locks held: what a dropped stream holds goes (its queue, its interceptor state,
// the tasks reading it). Its track is never the current one: a read of it goes on with the
// receiver's current track.
void PeerConnection::Impl::DropStreams(const std::vector<std::shared_ptr<InboundStream>>& dropped) {
  for (const auto& st : dropped) {
    if (st->track) {
      st->track->close(true);
    }
    if (st->queue) st->queue->Close();
    if (!st->rtx || st->rtx_reader) chain->UnbindRemoteStream(st->info);
  }
}

bool PeerConnection::Impl::HandleRTP(std::span<const uint8_t> plain) {
  auto v = rtp::ParseHeaderView(plain);
  if (!v) return false;
  std::shared_ptr<InboundStream> st;
  {
    base::LockGuard g(streams_mu);
    auto it = streams.find(v->ssrc);
    if (it != streams.end()) st = it->second;
  }
  bool fresh = false;
  std::vector<std::shared_ptr<InboundStream>> dropped;
  bool refused = false;
  bool held = false;
  if (!st) {
    base::LockGuard g(mu);
    if (closed) return false;
    std::shared_ptr<RTPTransceiver> target;
    // 1. Declared in the remote description.
    for (const auto& t : transceivers) {
      if (!Receives(t->Direction())) continue;
      if (t->receiver_->DeclaredSSRC() == v->ssrc || t->receiver_->RtxSSRC() == v->ssrc) target = t;
    }
    bool declared = target != nullptr;
    // 2. The MID header extension. A MID that names no receiving section drops the packet,
    // as BUNDLE demultiplexing does.
    bool has_mid = false;
    if (!target && mid_ext_id > 0) {
      if (auto mid = v->GetExtension(static_cast<uint8_t>(mid_ext_id))) {
        has_mid = true;
        std::string m(mid->begin(), mid->end());
        for (const auto& t : transceivers)
          if (t->Mid() == m && Receives(t->Direction())) target = t;
      }
    }
    // 3. Without a MID: the receiving section that alone negotiated this payload type, while
    // it has no track yet.
    if (!target && !has_mid) {
      std::shared_ptr<RTPTransceiver> only;
      int sections = 0;
      for (const auto& t : transceivers) {
        if (!Receives(t->Direction())) continue;
        bool has = false;
        for (const auto& c : t->negotiated_) has |= c.payload_type == v->payloadType;
        if (!has) continue;
        sections++;
        only = t;
      }
      if (sections == 1 && !only->receiver_->Track()) target = only;
    }
    if (!target) return false;
    base::LockGuard g2(streams_mu);
    auto it = streams.find(v->ssrc);
    if (it != streams.end()) {
      st = it->second;
    } else if (!declared && TakenLocked(*target, v->payloadType)) {
      // It could not take the receiver's stream's place now: nothing is kept for it, so a
      // flood of strays costs their decryption and this look-up.
      held = true;
    } else if (!declared && !MakeRoomForUnknownLocked(dropped)) {
      refused = true;
    } else {
      st = NewStreamLocked(v->ssrc, v->payloadType, target, !declared);
      streams[v->ssrc] = st;
      fresh = st->first;
    }
  }
  if (held) {
    if (auto n = held_streams_warn->Occurred(); n && log) {
      log->Warn(
          "remote streams that the remote description did not announce, under the MID of a receiver that has "
          "its stream: " +
          std::to_string(n) + " dropped since the last warning (latest ssrc " + std::to_string(v->ssrc) + ")");
    }
    return false;
  }
  if (!dropped.empty() || refused) {
    DropStreams(dropped);
    // What SRTP holds for a dropped stream goes with it, or ever new SSRCs would grow it.
    if (auto rx = wire->rx.load())
      for (const auto& d : dropped) rx->ForgetRtpStream(d->info.ssrc);
    if (auto n = dropped_streams_warn->Occurred(); n && log) {
      log->Warn("more than " + std::to_string(settings.unknown_ssrc_limit) +
                " remote streams that the remote description did not announce: " + std::to_string(n) +
                " dropped or refused since the last warning (latest ssrc " + std::to_string(v->ssrc) + ")");
    }
    if (refused) return false;
  }
  st->packets++;
  st->bytes += plain.size();
  st->header_bytes += v->headerSize;
  const auto now_ms = static_cast<int64_t>(NowMillis());
  st->last_ms = now_ms;
  if (st->rtx) {
    if (st->queue) st->queue->Push(plain);
    else st->receiver->RtxQueue().PushDropOldest(std::vector<uint8_t>(plain.begin(), plain.end()));
    return true;
  }
  st->queue->Push(plain);
  // Queued first, so a reader that moves to this stream finds the packet.
  if (st->track->superseded_.load(std::memory_order_acquire)) {
    std::shared_ptr<TrackRemote> old;
    {
      base::LockGuard g(streams_mu);
      old = FollowLocked(*st, now_ms);
    }
    if (old && old->wakeReader_) old->wakeReader_();
  }
  if (fresh) {
    std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> cb;
    {
      base::LockGuard g(mu);
      cb = on_track;
    }
    if (cb) base::Go([cb, t = st->track, r = st->receiver] { cb(t, r); });
  }
  return true;
}

void PeerConnection::Impl::RTCPLoop(std::weak_ptr<PeerConnection> weak) {
  std::shared_ptr<interceptor::RTCPReaderPtr::element_type> reader;
  {
    auto pc = weak.lock();
    if (!pc) return;
    reader = pc->impl_->rtcp_reader;
  }
  std::vector<uint8_t> buf(kMaxPacket * 2);
  for (;;) {
    interceptor::Attributes attrs;
    auto n = reader->Read(buf, attrs);
    if (!n) return;
    auto pc = weak.lock();
    if (!pc) return;
    auto pkts = rtcp::Unmarshal(std::span<const uint8_t>(buf.data(), *n));
    if (!pkts) continue;
    auto& im = *pc->impl_;
    std::map<RTCPSource*, std::vector<rtcp::PacketPtr>> out;
    std::map<RTCPSource*, std::shared_ptr<RTCPSource>> keep;
    {
      base::LockGuard g(im.mu);
      for (const auto& p : *pkts) {
        for (uint32_t ssrc : p->DestinationSSRC()) {
          for (const auto& t : im.transceivers) {
            if (auto s = t->Sender(); s && s->ssrc_ == ssrc) {
              out[s.get()].push_back(p);
              keep[s.get()] = s;
              if (p->Type() == rtcp::PacketType::TransportSpecificFeedback) s->nacks_received_++;
            }
          }
          base::LockGuard g2(im.streams_mu);
          auto it = im.streams.find(ssrc);
          if (it != im.streams.end() && it->second->receiver) {
            out[it->second->receiver.get()].push_back(p);
            keep[it->second->receiver.get()] = it->second->receiver;
          }
        }
      }
    }
    for (auto& [src, list] : out) {
      // One packet may name the same SSRC twice; deliver it once.
      std::vector<rtcp::PacketPtr> uniq;
      for (auto& p : list)
        if (std::find(uniq.begin(), uniq.end(), p) == uniq.end()) uniq.push_back(p);
      src->Deliver(std::move(uniq));
    }
  }
}

}  // namespace streamhop::rtc::pc
