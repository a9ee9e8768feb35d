// Records of the backend session API; the desktop client sends the same bodies to the
// service's local routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "types/types.h"

namespace streamhop::castwell {

namespace json = base::json;

// Both keys are dropped when empty, so an empty mapping marshals as {}.
struct TrackMidMappings {
  std::string WetAudioMid;
  std::string DryAudioMid;

  template <class V>
  void VisitFields(V& v) {
    v("wetAudioMid", WetAudioMid, json::kOmitEmpty);
    v("dryAudioMid", DryAudioMid, json::kOmitEmpty);
  }
};

// Its keys start lower-case, unlike those of the audio request that holds it.
struct SDPOffer {
  std::string ConnectionID;
  std::string ConnectionGroup;
  std::string Sdp;
  std::string Type;

  template <class V>
  void VisitFields(V& v) {
    v("connectionID", ConnectionID);
    v("connectionGroup", ConnectionGroup);
    v("sdp", Sdp);
    v("type", Type);
  }
};

// One visitor serves both marshaling and decoding, so the keys and their order here are the wire
// format. Optionals without kOmitEmpty marshal as null when unset, while an unset TrackMidMappings
// is left out entirely.
struct StartAudioSessionRequest {
  std::string AudioSessionId;
  std::string EventId;
  std::string TeamId;
  std::optional<std::string> OrganisationId;
  std::string SdpOffer;
  std::optional<std::vector<castwell::SDPOffer>> SdpOffers;
  bool SplitChannels = false;
  bool EnableDebugLogging = false;
  bool AudioPacketsStartAtZero = false;
  std::optional<castwell::TrackMidMappings> TrackMidMappings;

  template <class V>
  void VisitFields(V& v) {
    v("AudioSessionId", AudioSessionId);
    v("EventId", EventId);
    v("TeamId", TeamId);
    v("OrganisationId", OrganisationId);
    v("SdpOffer", SdpOffer);
    v("SdpOffers", SdpOffers);
    // The key is singular while the field name is plural, and both directions use SplitChannel.
    v("SplitChannel", SplitChannels);
    v("EnableDebugLogging", EnableDebugLogging);
    v("AudioPacketsStartAtZero", AudioPacketsStartAtZero);
    // kOmitEmpty drops the key only when the optional is empty; a held but empty mapping still
    // marshals as {}.
    v("TrackMidMappings", TrackMidMappings, json::kOmitEmpty);
  }
};

// The audio start request as the client and the backend exchange it.
struct MediaWorkflowRequest {
  // Marshals as {"Body": {...}} around the audio request.
  StartAudioSessionRequest Body;

  template <class V>
  void VisitFields(V& v) {
    v("Body", Body);
  }
};

// Every key is always written. On input, keys may be missing, as in replies that carry only
// audioSessionId and apiUrl.
struct SDPAnswer {
  std::string AudioSessionId;
  std::string ApiUrl;
  std::string ConnectionID;
  std::string ConnectionGroup;
  std::string Sdp;
  std::string Type;
  std::string EventId;
  std::string TeamId;

  template <class V>
  void VisitFields(V& v) {
    v("audioSessionId", AudioSessionId);
    v("apiUrl", ApiUrl);
    v("connectionID", ConnectionID);
    v("connectionGroup", ConnectionGroup);
    v("sdp", Sdp);
    v("type", Type);
    v("eventId", EventId);
    v("teamId", TeamId);
  }
};

// clang-tidy follows the Json member's noexcept null constructor into a throw that only
// other value kinds reach.
struct StartAudioSessionResponse {  // NOLINT(bugprone-exception-escape)
  std::string SdpAnswer;
  json::Json MediaWorkflow;  // held as decoded; null when absent
  std::string AudioSessionId;
  // An unset list marshals as null. A present list must be a JSON array, and an object there fails
  // the decode.
  std::optional<std::vector<castwell::SDPAnswer>> SdpAnswers;
  std::string WsUrl;
  // Each URL must be a string; a number in the array fails decoding.
  std::optional<std::vector<std::string>> WsUrls;
  std::string RtcStatsWsUrl;
  std::string ApiUrl;
  std::string SoundcheckReviewUrl;
  std::string SoundcheckUploadUrl;

  template <class V>
  void VisitFields(V& v) {
    v("SdpAnswer", SdpAnswer);
    v("MediaWorkflow", MediaWorkflow);
    v("AudioSessionId", AudioSessionId);
    v("SdpAnswers", SdpAnswers);
    v("WsUrl", WsUrl);
    v("WsUrls", WsUrls);
    v("RtcStatsWsUrl", RtcStatsWsUrl);
    v("ApiUrl", ApiUrl);
    v("SoundcheckReviewUrl", SoundcheckReviewUrl);
    v("SoundcheckUploadUrl", SoundcheckUploadUrl);
  }
};

// A stream type number, passed on unchanged (1 and 3 have no name).
using StreamTypeEnum = int64_t;
// Type fields hold a plain integer, so decoded values are not checked against these names.
inline constexpr StreamTypeEnum StreamTypeIngest = 0;
inline constexpr StreamTypeEnum StreamTypeMixed = 2;
inline constexpr StreamTypeEnum StreamTypeRaw = 4;

// TeamId and OrganisationId marshal as null when unset, unlike the plain strings beside them.
struct StartVideoSessionRequest {
  std::string Id;
  std::optional<std::string> TeamId;
  StreamTypeEnum Type = 0;
  int64_t Height = 0;
  std::string EventId;
  std::optional<std::string> OrganisationId;
  std::string NetworkInterfaceId;
  std::string ConnectionId;

  template <class V>
  void VisitFields(V& v) {
    v("Id", Id);
    v("TeamId", TeamId);
    v("Type", Type);
    v("Height", Height);
    v("EventId", EventId);
    v("OrganisationId", OrganisationId);
    v("NetworkInterfaceId", NetworkInterfaceId);
    v("ConnectionId", ConnectionId);
  }
};

struct StartVideoSessionResponse {
  std::string SdpOffer;
  std::string SessionId;
  std::string HandleId;

  template <class V>
  void VisitFields(V& v) {
    v("SdpOffer", SdpOffer);
    v("SessionId", SessionId);
    v("HandleId", HandleId);
  }
};

// SdpAnswer and SdpOffer are the only keys dropped when empty; every other key is always written.
struct SendVideoAnswerRequest {
  std::string Id;
  std::string TeamId;
  StreamTypeEnum Type = 0;
  std::string SdpAnswer;
  std::string SdpOffer;
  int64_t Height = 0;
  std::string SessionId;
  std::string HandleId;
  std::string EventId;
  std::string Origin;
  std::string NetworkInterfaceId;
  std::string ConnectionId;

  template <class V>
  void VisitFields(V& v) {
    v("Id", Id);
    v("TeamId", TeamId);
    v("Type", Type);
    v("SdpAnswer", SdpAnswer, json::kOmitEmpty);
    v("SdpOffer", SdpOffer, json::kOmitEmpty);
    v("Height", Height);
    v("SessionId", SessionId);
    v("HandleId", HandleId);
    v("EventId", EventId);
    v("Origin", Origin);
    v("NetworkInterfaceId", NetworkInterfaceId);
    v("ConnectionId", ConnectionId);
  }
};

// Height must decode from a JSON integer, and a string or a fraction fails.
struct SendVideoAnswerResponse {
  std::string Id;
  std::string UserId;
  std::string WebrtcNodeId;
  std::string PipelineId;
  std::string WebrtcEndpointId;
  std::string SdpAnswer;
  std::string AuthNonce;
  std::string ConnectionId;
  std::string NetworkInterfaceId;
  std::string KurentoMediaPipelineId;
  std::string SfuMediaPipelineId;
  std::string KurentoUri;
  std::string SfuUri;
  std::string KurentoWebrtcEndpointId;
  std::string SfuWebrtcEndpointId;
  std::string ApiUrl;
  std::string RtcStatsWsUrl;
  int64_t Height = 0;
  // Each candidate decodes as types::IceCandidate, and a wrongly typed member fails the whole
  // response.
  std::optional<std::vector<types::IceCandidate>> SFUCandidates;

  template <class V>
  void VisitFields(V& v) {
    v("Id", Id);
    v("UserId", UserId);
    v("WebrtcNodeId", WebrtcNodeId);
    v("PipelineId", PipelineId);
    v("WebrtcEndpointId", WebrtcEndpointId);
    v("SdpAnswer", SdpAnswer);
    v("AuthNonce", AuthNonce);
    v("ConnectionId", ConnectionId);
    v("NetworkInterfaceId", NetworkInterfaceId);
    // The Kurento and Sfu keys and ApiUrl are dropped when empty, so a reply that fills only the
    // Sfu family marshals without any Kurento keys.
    v("KurentoMediaPipelineId", KurentoMediaPipelineId, json::kOmitEmpty);
    v("SfuMediaPipelineId", SfuMediaPipelineId, json::kOmitEmpty);
    v("KurentoUri", KurentoUri, json::kOmitEmpty);
    v("SfuUri", SfuUri, json::kOmitEmpty);
    v("KurentoWebrtcEndpointId", KurentoWebrtcEndpointId, json::kOmitEmpty);
    v("SfuWebrtcEndpointId", SfuWebrtcEndpointId, json::kOmitEmpty);
    v("ApiUrl", ApiUrl, json::kOmitEmpty);
    v("RtcStatsWsUrl", RtcStatsWsUrl);
    v("Height", Height);
    v("SFUCandidates", SFUCandidates);
  }
};

}  // namespace streamhop::castwell
