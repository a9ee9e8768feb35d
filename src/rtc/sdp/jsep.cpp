/*
 * Composes offer and answer pieces from plain records: BuildMediaSection turns a transceiver plus
 * the shared transport into one section, RejectMediaSection mirrors an offered section with port
 * 0, and BuildSession adds the session lines and a BUNDLE group over the accepted mids.
 * AnswerDirection, AnswerSetupRole and NegotiateHeaderExtensions derive answer values from offered
 * ones, and NewOrigin and NextOriginVersion create and advance the o= line. Line order within a
 * section is the order of the AddAttribute and AddFlag calls.
 */
#include "rtc/sdp/jsep.h"

#include <random>

namespace streamhop::rtc::sdp {

namespace {

// Sends and Receives split a direction into two flags; FromFlags joins two flags back into a
// direction, which is how AnswerDirection combines both sides.
bool Sends(Direction d) { return d == Direction::kSendRecv || d == Direction::kSendOnly; }
bool Receives(Direction d) { return d == Direction::kSendRecv || d == Direction::kRecvOnly; }

Direction FromFlags(bool send, bool recv) {
  if (send && recv) return Direction::kSendRecv;
  if (send) return Direction::kSendOnly;
  if (recv) return Direction::kRecvOnly;
  return Direction::kInactive;
}

void AddSsrcLines(MediaDescription& m, uint32_t ssrc, const SendStream& s) {
  m.AddAttribute("ssrc", Ssrc{ssrc, "cname", s.cname, true}.String());
  m.AddAttribute("ssrc", Ssrc{ssrc, "msid", s.msid.String(), true}.String());
}

}  // namespace

// Without a qualifying candidate the m= port stays 9 and the c= line keeps the default
// ConnectionData, which the golden test shows as IN IP4 0.0.0.0.
MediaDescription BuildMediaSection(const TransceiverDescription& t, const TransportDescription& transport) {
  MediaDescription m;
  m.media_name.media = t.kind;
  m.media_name.port = 9;
  m.media_name.protocol = kRtpProtocol;
  ConnectionData conn;
  for (const Candidate& c : transport.candidates) {
    // Only component 1 UDP candidates with a literal IPv4 or IPv6 address qualify, so hostname
    // candidates are skipped; the first one found wins.
    if (c.component != 1 || !c.IsUdp()) continue;
    AddressKind kind = c.Kind();
    if (kind != AddressKind::kIPv4 && kind != AddressKind::kIPv6) continue;
    m.media_name.port = c.port;
    conn.address_type = kind == AddressKind::kIPv4 ? "IP4" : "IP6";
    conn.address = c.address;
    break;
  }
  // The c= line is written in every case, even with the default address.
  m.connections.push_back(conn);

  // Every candidate is written, including those skipped when choosing the default address.
  for (const Candidate& c : transport.candidates) m.AddAttribute("candidate", c.Value());
  if (transport.end_of_candidates) m.AddFlag("end-of-candidates");
  m.AddAttribute("ice-ufrag", transport.ice_ufrag);
  m.AddAttribute("ice-pwd", transport.ice_pwd);
  if (!transport.ice_options.empty()) {
    std::string opts;
    // The options are joined with single spaces, with no leading space before the first.
    for (const auto& o : transport.ice_options) opts += (opts.empty() ? "" : " ") + o;
    m.AddAttribute("ice-options", opts);
  }
  for (const Fingerprint& f : transport.fingerprints) m.AddAttribute("fingerprint", f.String());
  m.AddAttribute("setup", std::string(SetupRoleName(transport.setup)));
  m.AddAttribute("mid", t.mid);
  for (const ExtMap& e : t.header_extensions) m.AddAttribute("extmap", e.String());
  m.AddFlag(std::string(DirectionName(t.direction)));
  // msid and ssrc lines need both a SendStream and a direction that sends; a recvonly transceiver
  // with send set writes neither.
  bool sending = t.send && Sends(t.direction);
  if (sending) m.AddAttribute("msid", t.send->msid.String());
  m.AddFlag("rtcp-mux");
  if (t.rtcp_rsize) m.AddFlag("rtcp-rsize");
  AddCodecs(m, t.codecs);
  if (sending) {
    const SendStream& s = *t.send;
    // The FID group line lists the primary SSRC first and comes before the ssrc lines.
    if (s.rtx_ssrc) m.AddAttribute("ssrc-group", SsrcGroup{"FID", {s.ssrc, *s.rtx_ssrc}}.String());
    AddSsrcLines(m, s.ssrc, s);
    // Each SSRC, the RTX one included, gets its own cname and msid lines.
    if (s.rtx_ssrc) AddSsrcLines(m, *s.rtx_ssrc, s);
  }
  return m;
}

MediaDescription RejectMediaSection(const MediaDescription& offered) {
  MediaDescription m;
  m.media_name = offered.media_name;
  // Port 0 marks the section rejected; the port count is cleared so no "/n" follows it.
  m.media_name.port = 0;
  m.media_name.port_count.reset();
  m.connections.push_back(ConnectionData{});
  // An offered section without a mid gives a rejection with no attributes at all.
  if (auto mid = offered.Mid()) m.AddAttribute("mid", *mid);
  return m;
}

Direction AnswerDirection(Direction offered, Direction local) {
  // For example, offered sendonly with local sendrecv: this side sends only if the offerer
  // receives (false) and receives since the offerer sends (true), giving recvonly.
  return FromFlags(Receives(offered) && Sends(local), Sends(offered) && Receives(local));
}

std::optional<SetupRole> AnswerSetupRole(SetupRole offered) {
  switch (offered) {
    case SetupRole::kActpass:
      return SetupRole::kActive;
    case SetupRole::kActive:
      return SetupRole::kPassive;
    case SetupRole::kPassive:
      return SetupRole::kActive;
    case SetupRole::kHoldconn:
      return std::nullopt;
  }
  // Reached only by a value outside the four enumerators.
  return std::nullopt;
}

std::vector<ExtMap> NegotiateHeaderExtensions(const std::vector<ExtMap>& local, const std::vector<ExtMap>& remote) {
  std::vector<ExtMap> out;
  // The output follows the remote order and keeps the remote ids; each remote entry is matched to
  // the first local entry with its URI. A direction is written only when the remote gives one,
  // answered against the local direction or sendrecv, so remote recvonly becomes sendonly.
  for (const ExtMap& r : remote) {
    for (const ExtMap& l : local) {
      if (l.uri != r.uri) continue;
      ExtMap e = r;
      if (r.direction) e.direction = AnswerDirection(*r.direction, l.direction.value_or(Direction::kSendRecv));
      out.push_back(std::move(e));
      break;
    }
  }
  return out;
}

Attribute BundleGroupAttribute(const std::vector<std::string>& mids) {
  return Attribute("group", Group{"BUNDLE", mids}.String());
}

Origin NewOrigin() {
  // Each thread seeds its own generator once, from four random_device draws.
  static thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  Origin o;
  // Shifting right one bit keeps the id below 2^63.
  o.session_id = gen() >> 1;  // the top bit stays clear
  o.session_version = 0;
  return o;
}

void NextOriginVersion(Origin& origin) { ++origin.session_version; }

SessionDescription BuildSession(const Origin& origin, std::vector<MediaDescription> media) {
  SessionDescription s;
  s.origin = origin;
  s.session_name = "-";
  s.timings.push_back(Timing{});
  std::vector<std::string> mids;
  for (const MediaDescription& m : media)
    if (auto mid = m.Mid(); mid && !m.Rejected()) mids.push_back(*mid);
  // No group attribute is written when no section remains.
  if (!mids.empty()) s.AddAttribute(BundleGroupAttribute(mids));
  s.AddAttribute("msid-semantic", "WMS *");
  s.media = std::move(media);
  return s;
}

}  // namespace streamhop::rtc::sdp
