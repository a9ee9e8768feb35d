/*
 * Implements the offer/answer side of the peer connection: building local offers and answers from
 * the transceivers, applying remote descriptions to them, and moving the signaling state.
 * CreateOffer and CreateAnswer only build SDP and bump the origin. SetLocalDescription and
 * SetRemoteDescription validate the signaling state, record the description, pick the DTLS role
 * and, on a final answer, start the transports. ApplyRemoteLocked does the remote work shared by
 * offers and answers: it associates or creates transceivers, takes negotiated codecs, extensions
 * and declared SSRCs, and hands ICE credentials, fingerprints and candidates to the agent and
 * DTLS. Every method whose name ends in Locked expects impl mu to be held by the caller.
 */
#include "rtc/pc/peer_connection_impl.h"

#include <set>

namespace streamhop::rtc::pc {

using base::Fail;

namespace {

// What a transceiver's sending track puts in its section; none without one.
std::optional<sdp::SendStream> SendStreamOf(const RTPTransceiver& t) {
  // Returns no stream when there is no sender or the sender has no track, so a section for a
  // trackless sender carries no msid or SSRC.
  auto sender = t.Sender();
  if (!sender || !sender->track_) return std::nullopt;
  sdp::SendStream s;
  s.msid = {sender->track_->StreamID(), sender->track_->ID()};
  s.ssrc = sender->ssrc_;
  // The CNAME reuses the track's stream ID rather than a separate value.
  s.cname = sender->track_->StreamID();
  return s;
}

}  // namespace

// Builds the transport attributes shared by every section of one description; the caller picks the
// setup role (actpass for offers, a role derived from the offer for answers).
sdp::TransportDescription PeerConnection::Impl::LocalTransportLocked(sdp::SetupRole setup) const {
  sdp::TransportDescription tr;
  tr.ice_ufrag = wire->agent->LocalUfrag();
  tr.ice_pwd = wire->agent->LocalPwd();
  // Trickle is always advertised, since candidates are added to the SDP later by
  // LocalSdpWithCandidates or sent through OnICECandidate.
  tr.ice_options = {"trickle"};
  tr.fingerprints = {{cert->GetFingerprint().algorithm, cert->GetFingerprint().value}};
  tr.setup = setup;
  return tr;
}

// The first description creates the origin; each later one, offer or answer, only advances its
// version, keeping the session ID stable across renegotiations.
SessionDescription PeerConnection::Impl::LocalSessionLocked(std::vector<sdp::MediaDescription> media, bool offer) {
  if (!origin_set) {
    origin = sdp::NewOrigin();
    origin_set = true;
  } else {
    sdp::NextOriginVersion(origin);
  }
  // is_offerer follows the last description built here, not the last one applied.
  is_offerer = offer;
  return SessionDescription{offer ? SDPType::kOffer : SDPType::kAnswer,
                            sdp::BuildSession(origin, std::move(media)).Marshal()};
}

// Copies codec fields one to one into their SDP form; FromSdp below is its exact inverse.
sdp::Codec ToSdp(const RTPCodecParameters& c) {
  sdp::Codec s;
  s.payload_type = c.payload_type;
  s.mime_type = c.capability.mime_type;
  s.clock_rate = c.capability.clock_rate;
  s.channels = c.capability.channels;
  s.fmtp = c.capability.sdp_fmtp_line;
  s.rtcp_feedback = c.capability.rtcp_feedback;
  return s;
}

void SetStreamCodec(interceptor::StreamInfo& info, const RTPCodecCapability& codec) {
  info.mime_type = codec.mime_type;
  info.clock_rate = codec.clock_rate;
  info.channels = codec.channels;
  info.sdp_fmtp_line = codec.sdp_fmtp_line;
  info.rtcp_feedback = codec.rtcp_feedback;
}

RTPCodecParameters FromSdp(const sdp::Codec& s) {
  RTPCodecParameters c;
  c.payload_type = s.payload_type;
  c.capability.mime_type = s.mime_type;
  c.capability.clock_rate = s.clock_rate;
  c.capability.channels = s.channels;
  c.capability.sdp_fmtp_line = s.fmtp;
  c.capability.rtcp_feedback = s.rtcp_feedback;
  return c;
}

// Directions not listed, including send-receive, map to send-receive.
sdp::Direction ToSdp(RTPTransceiverDirection d) {
  switch (d) {
    case RTPTransceiverDirection::kSendonly:
      return sdp::Direction::kSendOnly;
    case RTPTransceiverDirection::kRecvonly:
      return sdp::Direction::kRecvOnly;
    case RTPTransceiverDirection::kInactive:
      return sdp::Direction::kInactive;
    default:
      return sdp::Direction::kSendRecv;
  }
}

// Any SDP direction not listed, including a missing one passed in as kSendRecv, becomes
// send-receive.
RTPTransceiverDirection FromSdp(sdp::Direction d) {
  switch (d) {
    case sdp::Direction::kSendOnly:
      return RTPTransceiverDirection::kSendonly;
    case sdp::Direction::kRecvOnly:
      return RTPTransceiverDirection::kRecvonly;
    case sdp::Direction::kInactive:
      return RTPTransceiverDirection::kInactive;
    default:
      return RTPTransceiverDirection::kSendrecv;
  }
}

// Only the exact lowercase media names match; anything else, such as "application", is unknown and
// its section is rejected by ApplyRemoteLocked.
MediaKind KindOf(const std::string& media) {
  if (media == "audio") return MediaKind::kAudio;
  if (media == "video") return MediaKind::kVideo;
  return MediaKind::kUnknown;
}

// Converts a parsed candidate into the public form; a missing related address becomes an empty
// string and a missing related port becomes 0.
ICECandidate FromSdpCandidate(const sdp::Candidate& c, const std::string& mid, const std::string& ufrag) {
  ICECandidate i;
  i.foundation = c.foundation;
  i.priority = c.priority;
  i.address = c.address;
  // The transport is lowercased, so "UDP" in the SDP is reported as "udp".
  i.protocol = Lower(c.transport);
  i.port = c.port;
  i.typ = std::string(sdp::CandidateTypeName(c.type));
  i.related_address = c.related_address.value_or("");
  i.related_port = c.related_port.value_or(0);
  i.sdp_mid = mid;
  i.sdp_mline_index = 0;
  i.username_fragment = ufrag;
  i.candidate_line = c.String();
  return i;
}

// Returns the stored local SDP with the candidates gathered so far inserted, so the description
// reflects trickled candidates; runs under mu from LocalDescription.
std::string PeerConnection::Impl::LocalSdpWithCandidates() const {
  if (!local_desc) return "";
  auto parsed = sdp::SessionDescription::Parse(local_desc->sdp);
  // If the stored SDP cannot be re-parsed it is returned unchanged rather than failing.
  if (!parsed) return local_desc->sdp;
  auto cands = wire->agent->LocalCandidates();
  bool complete = gathering == ICEGatheringState::kComplete;
  for (auto& m : parsed->media) {
    if (m.Rejected()) continue;
    // Sections that already list candidates are left alone, so calling this repeatedly does not
    // duplicate them.
    if (m.Candidates().empty()) {
      for (const auto& c : cands) m.AddAttribute("candidate", c.Value());
      // end-of-candidates is added only once gathering is complete, and never twice.
      if (complete && !m.EndOfCandidates()) m.AddFlag("end-of-candidates");
    }
  }
  return parsed->Marshal();
}

// Parses before taking the lock and calls the agent after releasing it, so only the closed and
// remote-description checks run under mu.
base::Status PeerConnection::AddICECandidate(const ICECandidateInit& init) {
  auto& m = *impl_;
  std::string text = init.candidate;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // After trimming trailing CR, LF and spaces, an empty candidate marks end of candidates and
  // succeeds without touching the agent.
  if (text.empty()) return {};  // end of candidates
  auto c = sdp::ParseCandidate(text);
  if (!c) return Fail(base::Wrap("failed to parse candidate", c.error()));
  {
    base::LockGuard g(m.mu);
    if (m.closed) return Fail("peer connection is closed");
    // A candidate is refused until a remote description exists.
    if (!m.remote_desc) return Fail("remote description is not set");
  }
  return m.wire->agent->AddRemoteCandidate(*c);
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  base::LockGuard g(impl_->mu);
  if (!impl_->local_desc) return std::nullopt;
  // Returns the stored type with the candidate-augmented SDP, not the SDP exactly as it was set.
  return SessionDescription{impl_->local_desc->type, impl_->LocalSdpWithCandidates()};
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  base::LockGuard g(impl_->mu);
  return impl_->remote_desc;
}

// Options are ignored; the offer is built purely from the current transceivers.
base::Result<SessionDescription> PeerConnection::CreateOffer(const OfferAnswerOptions*) {
  auto& m = *impl_;
  base::LockGuard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  // Collects mids already in use so new ones never collide with them.
  std::set<std::string> used;
  for (const auto& t : m.transceivers)
    if (!t->Mid().empty()) used.insert(t->Mid());
  // Each unassociated transceiver gets the lowest unused decimal mid: with "0" and "2" taken, two
  // new transceivers get "1" and "3".
  int next = 0;
  for (const auto& t : m.transceivers) {
    if (!t->Mid().empty()) continue;
    while (used.count(std::to_string(next))) ++next;
    t->setMid(std::to_string(next));
    used.insert(t->Mid());
  }
  std::vector<sdp::MediaDescription> media;
  const auto tr = m.LocalTransportLocked(sdp::SetupRole::kActpass);
  for (const auto& t : m.transceivers) {
    // Stopped transceivers keep a mid but get no media section.
    if (t->stopped_) continue;
    sdp::TransceiverDescription td;
    td.mid = t->Mid();
    td.kind = std::string(Name(t->kind_));
    td.direction = ToSdp(t->Direction());
    for (const auto& c : m.LocalCodecs(*t)) td.codecs.push_back(ToSdp(c));
    for (const auto& e : m.media.HeaderExtensions(t->kind_))
      td.header_extensions.push_back({static_cast<uint16_t>(e.id), std::nullopt, e.uri, ""});
    // Only transceivers whose direction sends announce a send stream.
    if (Sends(t->Direction())) td.send = SendStreamOf(*t);
    td.rtcp_rsize = true;
    media.push_back(sdp::BuildMediaSection(td, tr));
  }
  return m.LocalSessionLocked(std::move(media), true);
}

// Answers the stored remote offer section by section, in its order, so the answer has one section
// per offered section.
base::Result<SessionDescription> PeerConnection::CreateAnswer(const OfferAnswerOptions*) {
  auto& m = *impl_;
  base::LockGuard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  if (!m.remote_parsed || m.signaling != SignalingState::kHaveRemoteOffer)
    return Fail("CreateAnswer needs a remote offer");
  const auto& remote = *m.remote_parsed;
  // The DTLS role defaults to active; it is carried from section to section, so a section without
  // a setup attribute reuses the role chosen for the previous one.
  auto setup = sdp::SetupRole::kActive;
  std::vector<sdp::MediaDescription> media;
  for (size_t i = 0; i < remote.media.size(); ++i) {
    const auto& rm = remote.media[i];
    // A section without a mid is matched by its index as a decimal string, the same rule
    // ApplyRemoteLocked used when associating it.
    std::string mid = rm.Mid().value_or(std::to_string(i));
    std::shared_ptr<RTPTransceiver> t;
    for (const auto& x : m.transceivers)
      if (x->Mid() == mid) t = x;
    // Sections with no associated transceiver, or already rejected by the offerer, are answered
    // with a rejected copy.
    if (!t || rm.Rejected()) {
      media.push_back(sdp::RejectMediaSection(rm));
      continue;
    }
    std::vector<sdp::Codec> local;
    for (const auto& c : m.LocalCodecs(*t)) local.push_back(ToSdp(c));
    auto negotiated = sdp::NegotiateCodecs(local, rm);
    // No codec in common also rejects the section.
    if (negotiated.empty()) {
      media.push_back(sdp::RejectMediaSection(rm));
      continue;
    }
    // The transceiver's negotiated codecs and extensions are replaced here, before the answer is
    // set locally.
    t->negotiated_.clear();
    for (const auto& c : negotiated) t->negotiated_.push_back(FromSdp(c));
    std::vector<sdp::ExtMap> local_ext;
    for (const auto& e : m.media.HeaderExtensions(t->kind_))
      local_ext.push_back({static_cast<uint16_t>(e.id), std::nullopt, e.uri, ""});
    auto exts = sdp::NegotiateHeaderExtensions(local_ext, rm.ExtMaps());
    t->extensions_.clear();
    for (const auto& e : exts) {
      t->extensions_.push_back({e.uri, e.id});
      // The negotiated ID of the mid header extension is remembered connection-wide; the last
      // section that has it wins.
      if (e.uri == kMidExtension) m.mid_ext_id = e.id;
    }
    // A section without a direction is treated as send-receive.
    auto offered = rm.GetDirection().value_or(sdp::Direction::kSendRecv);
    auto dir = sdp::AnswerDirection(offered, ToSdp(t->Direction()));
    sdp::TransceiverDescription td;
    td.mid = mid;
    td.kind = rm.Media();
    td.direction = dir;
    td.codecs = negotiated;
    td.header_extensions = exts;
    if (dir == sdp::Direction::kSendRecv || dir == sdp::Direction::kSendOnly) td.send = SendStreamOf(*t);
    td.rtcp_rsize = rm.RtcpRsize();
    auto offered_setup = rm.Setup();
    // A missing media-level setup falls back to the session-level one; if neither exists the
    // carried role is kept.
    if (!offered_setup) offered_setup = remote.Setup();
    if (offered_setup) {
      if (auto a = sdp::AnswerSetupRole(*offered_setup)) setup = *a;
    }
    media.push_back(sdp::BuildMediaSection(td, m.LocalTransportLocked(setup)));
  }
  return m.LocalSessionLocked(std::move(media), false);
}

// Gathering is started at most once, on the first local description of any type, and outside mu
// because the agent may call back into the connection.
base::Status PeerConnection::SetLocalDescription(const SessionDescription& desc) {
  auto& m = *impl_;
  bool gather = false;
  {
    base::LockGuard g(m.mu);
    if (m.closed) return Fail("peer connection is closed");
    // The SDP is parsed only to validate it and, for answers, to read the setup role; the caller's
    // description is stored as given.
    auto parsed = sdp::SessionDescription::Parse(desc.sdp);
    if (!parsed) return Fail(base::Wrap("failed to parse local description", parsed.error()));
    if (desc.type == SDPType::kOffer) {
      // A local offer is allowed when stable or replacing an earlier local offer.
      if (m.signaling != SignalingState::kStable && m.signaling != SignalingState::kHaveLocalOffer)
        return Fail("cannot set a local offer in state " + std::string(Name(m.signaling)));
      m.local_desc = desc;
      m.SetSignalingLocked(SignalingState::kHaveLocalOffer);
    } else if (desc.type == SDPType::kAnswer || desc.type == SDPType::kPranswer) {
      if (m.signaling != SignalingState::kHaveRemoteOffer && m.signaling != SignalingState::kHaveLocalPranswer)
        return Fail("cannot set a local answer in state " + std::string(Name(m.signaling)));
      m.local_desc = desc;
      // Our DTLS role is the one this answer states.
      std::optional<sdp::SetupRole> setup;
      // The last non-rejected section with a setup attribute decides; passive makes us the DTLS
      // server, and anything else, including no setup at all, makes us the client.
      for (const auto& md : parsed->media)
        if (!md.Rejected() && md.Setup()) setup = md.Setup();
      m.dtls_role = setup == sdp::SetupRole::kPassive ? dtls::Role::kServer : dtls::Role::kClient;
      // Only a final answer starts the transports; a provisional answer leaves them idle.
      if (desc.type == SDPType::kAnswer) {
        m.SetSignalingLocked(SignalingState::kStable);
        m.StartTransportsLocked();
      } else {
        m.SetSignalingLocked(SignalingState::kHaveLocalPranswer);
      }
    } else {
      return Fail("unsupported description type " + std::string(Name(desc.type)));
    }
    if (!m.gathering_started) {
      m.gathering_started = true;
      gather = true;
    }
  }
  if (gather) {
    // A gathering failure is reported, but the description and state change above remain in place.
    auto st = m.wire->agent->GatherCandidates();
    if (!st) return Fail(base::Wrap("failed to gather candidates", st.error()));
  }
  return {};
}

// Applies a remote description to local state; answers and provisional answers both arrive as
// kAnswer. Session-level ICE credentials and fingerprints are the defaults, and each non-rejected
// section's own values override them, so the last such section wins.
base::Status PeerConnection::Impl::ApplyRemoteLocked(const sdp::SessionDescription& sd, SDPType type) {
  std::string ufrag = sd.IceUfrag().value_or(""), pwd = sd.IcePwd().value_or("");
  std::vector<sdp::Fingerprint> fps = sd.Fingerprints();
  std::vector<sdp::Candidate> cands;
  for (size_t i = 0; i < sd.media.size(); ++i) {
    const auto& md = sd.media[i];
    if (md.Rejected()) continue;
    if (auto u = md.IceUfrag()) ufrag = *u;
    if (auto p = md.IcePwd()) pwd = *p;
    auto mfp = md.Fingerprints();
    if (!mfp.empty()) fps = mfp;
    // Candidates are collected from every non-rejected section, including those of unknown kind,
    // and all go to the single agent.
    for (const auto& c : md.Candidates()) cands.push_back(c);
    MediaKind kind = KindOf(md.Media());
    // Sections of unknown kind are recorded by mid, or by index when they have none, and get no
    // transceiver.
    if (kind == MediaKind::kUnknown) {
      rejected_mids.push_back(md.Mid().value_or(std::to_string(i)));
      continue;
    }
    std::string mid = md.Mid().value_or(std::to_string(i));
    std::shared_ptr<RTPTransceiver> t;
    for (const auto& x : transceivers)
      if (x->Mid() == mid) t = x;
    auto rdir = FromSdp(md.GetDirection().value_or(sdp::Direction::kSendRecv));
    // Only an offer can associate or create transceivers; in an answer an unmatched section is
    // skipped at the check below.
    if (!t && type == SDPType::kOffer) {
      // An unassociated local transceiver of the same kind takes the section.
      for (const auto& x : transceivers) {
        if (x->Mid().empty() && x->kind_ == kind && !x->stopped_) {
          t = x;
          break;
        }
      }
      if (!t) {
        t = std::make_shared<RTPTransceiver>();
        t->kind_ = kind;
        t->receiver_ = std::make_shared<RTPReceiver>();
        // A new transceiver mirrors the offer: remote recvonly gives sendonly, inactive stays
        // inactive, and sendrecv or sendonly gives recvonly until AddTrack adds sending.
        t->setDirection(rdir == RTPTransceiverDirection::kRecvonly   ? RTPTransceiverDirection::kSendonly
                        : rdir == RTPTransceiverDirection::kInactive ? RTPTransceiverDirection::kInactive
                                                                     : RTPTransceiverDirection::kRecvonly);
        transceivers.push_back(t);
      }
      t->setMid(mid);
    }
    if (!t) continue;
    if (type == SDPType::kAnswer) {
      t->negotiated_.clear();
      // In an answer the negotiated codecs are exactly those listed in the section.
      for (const auto& c : sdp::CodecsFromMedia(md)) t->negotiated_.push_back(FromSdp(c));
      t->extensions_.clear();
      for (const auto& e : md.ExtMaps()) {
        t->extensions_.push_back({e.uri, e.id});
        if (e.uri == kMidExtension) mid_ext_id = e.id;
      }
      // What the answerer does not send, we do not receive.
      if (rdir == RTPTransceiverDirection::kRecvonly && t->Direction() == RTPTransceiverDirection::kSendrecv)
        t->setDirection(RTPTransceiverDirection::kSendonly);
      if (rdir == RTPTransceiverDirection::kSendonly && t->Direction() == RTPTransceiverDirection::kSendrecv)
        t->setDirection(RTPTransceiverDirection::kRecvonly);
      // A rejected section can only reach this point in an answer, since rejected sections are
      // skipped at the top of the loop; it stops the transceiver.
      if (md.Rejected()) t->stopped_ = true;
    } else {
      // For an offer only the mid extension ID is taken; the full extension list is negotiated
      // later in CreateAnswer.
      for (const auto& e : md.ExtMaps())
        if (e.uri == kMidExtension) mid_ext_id = e.id;
    }
    // Declared SSRCs: the first media SSRC, and its FID partner.
    base::LockGuard g(t->receiver_->mu_);
    auto ssrcs = md.Ssrcs();
    auto groups = md.SsrcGroups();
    std::optional<uint32_t> primary, rtx;
    // The first FID group with at least two SSRCs gives the media SSRC and its retransmission
    // partner.
    for (const auto& gr : groups) {
      if (gr.semantics == "FID" && gr.ssrcs.size() >= 2) {
        primary = gr.ssrcs[0];
        rtx = gr.ssrcs[1];
        break;
      }
    }
    // Without such a group, the first SSRC line is the media SSRC and no retransmission SSRC is
    // recorded.
    if (!primary && !ssrcs.empty()) primary = ssrcs.front().ssrc;
    t->receiver_->declared_ssrc_ = primary;
    t->receiver_->rtx_ssrc_ = rtx;
    auto msids = md.Msids();
    // A section-level msid takes precedence; otherwise the msid attribute on the media SSRC line
    // is split at its first space, so "s1 t1" gives stream s1 and track t1, and "s1" sets only the
    // stream.
    if (!msids.empty()) {
      t->receiver_->remote_stream_id_ = msids.front().stream_id;
      t->receiver_->remote_track_id_ = msids.front().track_id;
    } else {
      for (const auto& s : ssrcs) {
        if (s.attribute == "msid" && primary && s.ssrc == *primary) {
          auto sp = s.value.find(' ');
          t->receiver_->remote_stream_id_ = s.value.substr(0, sp);
          if (sp != std::string::npos) t->receiver_->remote_track_id_ = s.value.substr(sp + 1);
        }
      }
    }
  }
  // Credentials are checked only after transceivers have been updated; on failure the caller does
  // not store the description.
  if (ufrag.empty() || pwd.empty()) return Fail("remote description has no ICE credentials");
  remote_ufrag = ufrag;
  remote_pwd = pwd;
  remote_fingerprints = fps;
  std::vector<dtls::Fingerprint> dfps;
  for (const auto& f : fps) {
    // Each fingerprint is re-parsed as "hash value"; entries that fail to parse are left out of
    // what DTLS is given.
    if (auto p = dtls::Fingerprint::Parse(f.hash_function + " " + f.value)) dfps.push_back(*p);
  }
  dtls->SetRemoteFingerprints(dfps);
  auto st = wire->agent->SetRemoteCredentials(ufrag, pwd);
  if (!st) return st;
  // Each remote candidate's error is discarded, so a single unusable candidate does not fail the
  // description.
  for (const auto& c : cands) (void)wire->agent->AddRemoteCandidate(c);
  return {};
}

// The description and its parsed form are stored only after ApplyRemoteLocked succeeds.
base::Status PeerConnection::SetRemoteDescription(const SessionDescription& desc) {
  auto& m = *impl_;
  base::LockGuard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  auto parsed = sdp::SessionDescription::Parse(desc.sdp);
  if (!parsed) return Fail(parsed.error());
  if (desc.type == SDPType::kOffer) {
    if (m.signaling != SignalingState::kStable && m.signaling != SignalingState::kHaveRemoteOffer)
      return Fail("cannot set a remote offer in state " + std::string(Name(m.signaling)));
    auto st = m.ApplyRemoteLocked(*parsed, desc.type);
    if (!st) return st;
    m.remote_desc = desc;
    m.remote_parsed = *parsed;
    m.is_offerer = false;
    m.SetSignalingLocked(SignalingState::kHaveRemoteOffer);
    return {};
  }
  if (desc.type == SDPType::kAnswer || desc.type == SDPType::kPranswer) {
    if (m.signaling != SignalingState::kHaveLocalOffer && m.signaling != SignalingState::kHaveRemotePranswer)
      return Fail("cannot set a remote answer in state " + std::string(Name(m.signaling)));
    // A provisional answer is applied exactly like a final answer.
    auto st = m.ApplyRemoteLocked(*parsed, SDPType::kAnswer);
    if (!st) return st;
    m.remote_desc = desc;
    m.remote_parsed = *parsed;
    // The session-level setup is the default; any non-rejected section with its own setup
    // overrides it, the last one winning.
    std::optional<sdp::SetupRole> setup = parsed->Setup();
    for (const auto& md : parsed->media)
      if (!md.Rejected() && md.Setup()) setup = md.Setup();
    // The answerer chose: active makes us the DTLS server.
    m.dtls_role = setup == sdp::SetupRole::kActive ? dtls::Role::kServer : dtls::Role::kClient;
    // As with local answers, only a final answer starts the transports.
    if (desc.type == SDPType::kAnswer) {
      m.SetSignalingLocked(SignalingState::kStable);
      m.StartTransportsLocked();
    } else {
      m.SetSignalingLocked(SignalingState::kHaveRemotePranswer);
    }
    return {};
  }
  return Fail("unsupported description type " + std::string(Name(desc.type)));
}

}  // namespace streamhop::rtc::pc
