// The agent's vocabulary, shared by the check list and the agent around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/sdp/candidate.h"

namespace streamhop::rtc::ice {

// W3C RTCIceConnectionState.
enum class ConnectionState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
std::string_view ConnectionStateName(ConnectionState s);
// W3C RTCIceGatheringState.
enum class GatheringState { kNew, kGathering, kComplete };
std::string_view GatheringStateName(GatheringState s);

enum class Role { kControlling, kControlled };

// One candidate pair as statistics see it.
struct PairStats {
  std::string local_id, remote_id;
  std::string state;  // "waiting", "in-progress", "succeeded", "failed"
  bool nominated = false;
  bool selected = false;
  uint64_t requests_sent = 0, responses_received = 0, requests_received = 0, responses_sent = 0;
  uint64_t packets_sent = 0, packets_received = 0, bytes_sent = 0, bytes_received = 0;
  // Datagrams the socket did not take (W3C packetsDiscardedOnSend, bytesDiscardedOnSend);
  // not in packets_sent and bytes_sent.
  uint64_t packets_discarded_on_send = 0, bytes_discarded_on_send = 0;
  std::optional<double> current_rtt;  // seconds
  double total_rtt = 0;
  uint64_t rtt_samples = 0;
  std::optional<std::chrono::system_clock::time_point> last_packet_sent, last_packet_received;
  uint64_t priority = 0;
};

struct CandidateStats {
  std::string id;
  bool remote = false;
  sdp::Candidate candidate;
  std::string network_type;  // local only
};

struct AgentStats {
  std::vector<CandidateStats> candidates;
  std::vector<PairStats> pairs;
};

// RFC 8445 candidate priority.
uint32_t CandidatePriority(sdp::CandidateType type, uint32_t local_pref, uint16_t component);
// RFC 8445 pair priority from the controlling (g) and controlled (d) candidates' priorities.
uint64_t PairPriority(uint32_t g, uint32_t d);
// Candidates of one type and base share a foundation.
std::string Foundation(sdp::CandidateType type, const std::string& base_ip);

}  // namespace streamhop::rtc::ice
