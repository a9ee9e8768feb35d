/*
 * Converts each peer-connection enum to its lowercase text name, parses SDP type text back to an
 * enum, and builds the JSON or trickle forms of session descriptions, local candidates and the
 * configuration. Each Name overload falls back to "unknown", both for kUnknown and for any integer
 * cast into the enum outside its listed values. ParseSDPType yields kUnknown for unmatched text,
 * and SessionDescription::FromJSON turns that into an error. Configuration::ToJSON takes only the
 * server URLs from the record and writes every policy field as a fixed string.
 */
#include "rtc/pc/types.h"

namespace streamhop::rtc::pc {

std::string_view Name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
    // Reached by kUnknown and by out-of-range values cast into the enum. The other Name overloads
    // end the same way.
    default:
      return "unknown";
  }
}

std::string_view Name(ICEConnectionState s) {
  switch (s) {
    case ICEConnectionState::kNew:
      return "new";
    case ICEConnectionState::kChecking:
      return "checking";
    case ICEConnectionState::kConnected:
      return "connected";
    case ICEConnectionState::kCompleted:
      return "completed";
    case ICEConnectionState::kDisconnected:
      return "disconnected";
    case ICEConnectionState::kFailed:
      return "failed";
    case ICEConnectionState::kClosed:
      return "closed";
    default:
      return "unknown";
  }
}

std::string_view Name(ICEGatheringState s) {
  switch (s) {
    case ICEGatheringState::kNew:
      return "new";
    case ICEGatheringState::kGathering:
      return "gathering";
    case ICEGatheringState::kComplete:
      return "complete";
    default:
      return "unknown";
  }
}

std::string_view Name(SignalingState s) {
  switch (s) {
    case SignalingState::kStable:
      return "stable";
    case SignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case SignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::kHaveLocalPranswer:
      return "have-local-pranswer";
    case SignalingState::kHaveRemotePranswer:
      return "have-remote-pranswer";
    case SignalingState::kClosed:
      return "closed";
    default:
      return "unknown";
  }
}

std::string_view Name(RTPTransceiverDirection d) {
  switch (d) {
    case RTPTransceiverDirection::kSendrecv:
      return "sendrecv";
    case RTPTransceiverDirection::kSendonly:
      return "sendonly";
    case RTPTransceiverDirection::kRecvonly:
      return "recvonly";
    case RTPTransceiverDirection::kInactive:
      return "inactive";
    default:
      return "unknown";
  }
}

std::string_view Name(MediaKind k) {
  switch (k) {
    case MediaKind::kAudio:
      return "audio";
    case MediaKind::kVideo:
      return "video";
    default:
      return "unknown";
  }
}

std::string_view Name(SDPType t) {
  switch (t) {
    case SDPType::kOffer:
      return "offer";
    case SDPType::kPranswer:
      return "pranswer";
    case SDPType::kAnswer:
      return "answer";
    case SDPType::kRollback:
      return "rollback";
    default:
      return "unknown";
  }
}

// Matching is exact and case-sensitive, so "Offer", " offer" or an empty string all give kUnknown.
SDPType ParseSDPType(std::string_view s) {
  if (s == "offer") return SDPType::kOffer;
  if (s == "pranswer") return SDPType::kPranswer;
  if (s == "answer") return SDPType::kAnswer;
  if (s == "rollback") return SDPType::kRollback;
  return SDPType::kUnknown;
}

// The type goes through Name, so a kUnknown type is written as "unknown", which FromJSON would
// then refuse.
base::json::Json SessionDescription::ToJSON() const {
  base::json::Json j = base::json::Json::object();
  j["type"] = std::string(Name(type));
  j["sdp"] = sdp;
  return j;
}

// A missing or non-string field is left as an empty string. A missing "sdp" is accepted, but a
// missing "type" parses to kUnknown and fails. For example, {"type":"answer"} succeeds with an
// empty sdp, while {"sdp":"v=0"} fails with the message invalid session description type "".
base::Result<SessionDescription> SessionDescription::FromJSON(const base::json::Json& j) {
  std::string type, sdp;
  if (!j.is_object()) return base::Fail("session description is not an object");
  if (const auto* t = base::json::Find(j, "type"); t && t->is_string()) type = t->get<std::string>();
  if (const auto* s = base::json::Find(j, "sdp"); s && s->is_string()) sdp = s->get<std::string>();
  SessionDescription d{ParseSDPType(type), sdp};
  if (d.type == SDPType::kUnknown) return base::Fail("invalid session description type \"" + type + "\"");
  return d;
}

// All three optional fields are assigned, so each has a value even when it is empty or zero. For
// example, an empty sdp_mid still yields an engaged optional holding "".
ICECandidateInit ICECandidate::ToJSON() const {
  ICECandidateInit i;
  i.candidate = candidate_line;
  i.sdp_mid = sdp_mid;
  i.sdp_mline_index = sdp_mline_index;
  i.username_fragment = username_fragment;
  return i;
}

// Each ICE server becomes an object that carries only its "urls" list.
base::json::Json Configuration::ToJSON() const {
  base::json::Json servers = base::json::Json::array();
  for (const auto& s : ice_servers) {
    base::json::Json e = base::json::Json::object();
    e["urls"] = s.urls;
    servers.push_back(e);
  }
  base::json::Json j = base::json::Json::object();
  j["iceServers"] = servers;
  // These four values are constants and are not read from the record.
  j["iceTransportPolicy"] = "all";
  j["bundlePolicy"] = "max-bundle";
  j["rtcpMuxPolicy"] = "require";
  j["sdpSemantics"] = "unified-plan";
  return j;
}

}  // namespace streamhop::rtc::pc
