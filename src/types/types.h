// ICE candidate records shared by the client-facing routes and the backend clients.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace streamhop::types {

struct IceCandidate {
  std::string Candidate;
  std::string SdpMid;
  int SdpMLineIndex = 0;

  template <class V>
  void VisitFields(V& v) {
    v("candidate", Candidate);
    v("sdpMid", SdpMid);
    v("sdpMLineIndex", SdpMLineIndex);
  }
  bool operator==(const IceCandidate&) const = default;
};

// A candidate as the backends' candidate exchanges carry it, the username fragment included.
struct BackendCandidate {
  std::string Candidate;
  std::string SdpMid;
  int SdpMLineIndex = 0;
  std::string UsernameFragment;

  template <class V>
  void VisitFields(V& v) {
    v("candidate", Candidate);
    v("sdpMid", SdpMid);
    v("sdpMLineIndex", SdpMLineIndex);
    v("usernameFragment", UsernameFragment);
  }
  bool operator==(const BackendCandidate&) const = default;
};

// The client's trickled candidates for an audio session.
struct ClientIceCandidateMessage {
  std::optional<std::vector<IceCandidate>> Candidates;
  double StreamTime = 0;
  std::string ApiUrl;

  template <class V>
  void VisitFields(V& v) {
    v("Candidates", Candidates);
    v("StreamTime", StreamTime);
    v("ApiUrl", ApiUrl);
  }
};

// The service's candidates as the client polls them.
struct ServerIceCandidateMessage {
  std::optional<std::vector<IceCandidate>> Candidates;

  template <class V>
  void VisitFields(V& v) {
    v("Candidates", Candidates);
  }
};

}  // namespace streamhop::types
