// Building blocks for offers and answers (RFC 8829) over plain records, so the peer
// connection can compose them without this package knowing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/sdp/candidate.h"
#include "rtc/sdp/codec.h"
#include "rtc/sdp/sdp.h"

namespace streamhop::rtc::sdp {

inline constexpr const char* kRtpProtocol = "UDP/TLS/RTP/SAVPF";

// ICE and DTLS parameters written into every bundled section.
struct TransportDescription {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> ice_options;  // e.g. "trickle"
  std::vector<Fingerprint> fingerprints;
  SetupRole setup = SetupRole::kActpass;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
};

// The local track a section sends.
struct SendStream {
  Msid msid;
  uint32_t ssrc = 0;
  std::optional<uint32_t> rtx_ssrc;  // grouped with ssrc as FID
  std::string cname;
};

struct TransceiverDescription {
  std::string mid;
  std::string kind;  // "audio" or "video"
  Direction direction = Direction::kSendRecv;
  std::vector<Codec> codecs;
  std::vector<ExtMap> header_extensions;
  std::optional<SendStream> send;  // written only when direction sends
  bool rtcp_rsize = false;
};

// One media section of an offer or an answer. The m= port and c= address come from the first
// UDP RTP candidate with an IP address, else the placeholder 9 / 0.0.0.0.
MediaDescription BuildMediaSection(const TransceiverDescription& transceiver, const TransportDescription& transport);

// The answer to a section this side does not take: same media, protocol and formats,
// port 0, and only its mid.
MediaDescription RejectMediaSection(const MediaDescription& offered);

// The answer's direction: what the offerer sends this side may receive, and the reverse,
// limited to what this side wants.
Direction AnswerDirection(Direction offered, Direction local = Direction::kSendRecv);

// The answer's DTLS role to an offered one: actpass is answered active. None for holdconn.
std::optional<SetupRole> AnswerSetupRole(SetupRole offered);

// The remote header extensions (their ids) whose URI the local list has.
std::vector<ExtMap> NegotiateHeaderExtensions(const std::vector<ExtMap>& local, const std::vector<ExtMap>& remote);

// a=group:BUNDLE <mid>...
Attribute BundleGroupAttribute(const std::vector<std::string>& mids);

// A fresh o= line: random 63-bit session id, version 0.
Origin NewOrigin();
// The o= line of the next description of the same session.
void NextOriginVersion(Origin& origin);

// v=, o=, s=-, t=0 0, a=group:BUNDLE over the mids of the sections not rejected (none when
// all are), a=msid-semantic:WMS *, then the sections.
SessionDescription BuildSession(const Origin& origin, std::vector<MediaDescription> media);

}  // namespace streamhop::rtc::sdp
