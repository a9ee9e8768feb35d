// Records and state values of the peer connection, with their W3C names and numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/sdp/rtcp_feedback.h"

namespace streamhop::rtc::pc {

// kUnknown is 0, so a value-initialized state is unknown and Name reports it as "unknown". Real
// states start at 1.
enum class PeerConnectionState { kUnknown = 0, kNew = 1, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class ICEConnectionState {
  kUnknown = 0,
  kNew = 1,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed
};
enum class ICEGatheringState { kUnknown = 0, kNew = 1, kGathering, kComplete };
enum class SignalingState {
  kUnknown = 0,
  kStable = 1,
  kHaveLocalOffer,
  kHaveRemoteOffer,
  kHaveLocalPranswer,
  kHaveRemotePranswer,
  kClosed
};
enum class RTPTransceiverDirection { kUnknown = 0, kSendrecv = 1, kSendonly = 2, kRecvonly = 3, kInactive = 4 };
enum class MediaKind { kUnknown = 0, kAudio = 1, kVideo = 2 };
// kUnknown is what ParseSDPType returns for unrecognized text and what
// SessionDescription::FromJSON rejects.
enum class SDPType { kUnknown = 0, kOffer = 1, kPranswer = 2, kAnswer = 3, kRollback = 4 };

std::string_view Name(PeerConnectionState s);  // "new", "connecting", …
std::string_view Name(ICEConnectionState s);
std::string_view Name(ICEGatheringState s);
std::string_view Name(SignalingState s);       // "stable", "have-local-offer", …
std::string_view Name(RTPTransceiverDirection d);
std::string_view Name(MediaKind k);            // "audio", "video"
std::string_view Name(SDPType t);              // "offer", "answer", …
// The inverse of Name(SDPType) for the four known names. Anything else gives kUnknown.
SDPType ParseSDPType(std::string_view s);

using RTCPFeedbackList = std::vector<sdp::RtcpFeedback>;

struct RTPCodecCapability {
  std::string mime_type;  // "audio/opus"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  RTCPFeedbackList rtcp_feedback;
};

struct RTPCodecParameters {
  RTPCodecCapability capability;
  // BindSendersLocked copies this value into both the stream info and the track binding.
  uint8_t payload_type = 0;
};

struct RTPHeaderExtensionCapability {
  std::string uri;
};

// {"type": "offer", "sdp": "…"}
struct SessionDescription {
  // Left at kUnknown, ToJSON writes "unknown", and FromJSON would refuse that output.
  SDPType type = SDPType::kUnknown;
  std::string sdp;
  base::json::Json ToJSON() const;
  static base::Result<SessionDescription> FromJSON(const base::json::Json& j);
};

// The trickled form: {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}.
struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  // Calls the visitor once per field, in this order, pairing each member with its camelCase key
  // from the trickle form.
  template <class V>
  void VisitFields(V& v) {
    v("candidate", candidate);
    v("sdpMid", sdp_mid);
    v("sdpMLineIndex", sdp_mline_index);
    v("usernameFragment", username_fragment);
  }
};

// A local candidate as the candidate callback gives it.
struct ICECandidate {
  std::string foundation;
  uint32_t priority = 0;
  std::string address;
  std::string protocol;  // "udp"
  uint16_t port = 0;
  std::string typ;  // "host", "srflx", "prflx", "relay"
  std::string related_address;
  uint16_t related_port = 0;
  std::string sdp_mid;
  uint16_t sdp_mline_index = 0;
  std::string username_fragment;
  // String() returns this line and ToJSON copies it into "candidate". Neither reads the parsed
  // fields above.
  std::string candidate_line;  // "candidate:…"
  std::string String() const { return candidate_line; }
  ICECandidateInit ToJSON() const;
};

struct ICEServer {
  std::vector<std::string> urls;
};

struct Configuration {
  // The only data carried. ToJSON supplies the transport, bundle, RTCP-mux and SDP-semantics
  // values itself.
  std::vector<ICEServer> ice_servers;
  base::json::Json ToJSON() const;
};

struct OfferAnswerOptions {};

}  // namespace streamhop::rtc::pc
