// The administrative routes under "/admin/": connection states, WebRTC statistics, a resend
// of every peer connection's status to the debug mirror, bonding snapshots, recording
// switches and per-interface fault injection, for the audio and the video side.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bonding/bonding.h"
#include "connection/state.h"
#include "network/interface.h"
#include "router/router.h"
#include "webrtcinternals/client.h"

namespace streamhop::handlers {

using WebRTCStats = webrtcinternals::WebRTCStats;

// What the endpoints need of a session manager; met by the audio and the video manager.
class AdminSessionManager {
 public:
  virtual ~AdminSessionManager() = default;
  virtual std::vector<connection::ConnectionState> ConnectionStates() = 0;
  virtual std::vector<WebRTCStats> ConnectionStats() = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual void SetPacketDelay(const network::InterfaceID& interfaceId, base::Duration delay) = 0;
  virtual void SetPacketDropRate(const network::InterfaceID& interfaceId, double rate) = 0;
  virtual void SetRecordingEnabled(bool enabled) = 0;
};
using AdminSessionManagerPtr = std::shared_ptr<AdminSessionManager>;

using BondingSnapshotsFunc = std::function<std::vector<bonding::SessionSnapshot>()>;

struct RecordingRequest {
  bool Enabled = false;
  template <class V>
  void VisitFields(V& v) {
    v("enabled", Enabled);
  }
};
struct RecordingResponse {
  bool Enabled = false;
  template <class V>
  void VisitFields(V& v) {
    v("enabled", Enabled);
  }
};

// "connectionID" names a network interface, not a connection.
struct DropRateRequest {
  std::string ConnectionID;
  double DropRate = 0;
  template <class V>
  void VisitFields(V& v) {
    v("connectionID", ConnectionID);
    v("dropRate", DropRate);
  }
};
using DropRateResponse = DropRateRequest;

// "delay" in seconds.
struct DelayRequest {
  std::string ConnectionID;
  double Delay = 0;
  template <class V>
  void VisitFields(V& v) {
    v("connectionID", ConnectionID);
    v("delay", Delay);
  }
};
using DelayResponse = DelayRequest;

struct connectionInfo {
  std::string ConnectionID;
  network::Interface NetworkInterface;
  connection::ConnectionDirection Direction;
  std::string EventID;
  template <class V>
  void VisitFields(V& v) {
    v("connectionID", ConnectionID);
    v("networkInterface", NetworkInterface);
    v("direction", Direction);
    v("eventId", EventID, base::json::kOmitEmpty);
  }
};

struct connectionState {
  connectionInfo Connection;
  std::string ConnectionState;
  template <class V>
  void VisitFields(V& v) {
    v("connection", Connection);
    v("connectionState", ConnectionState);
  }
};

struct ConnectionStatesResponse {
  std::vector<connectionState> Connections;
  template <class V>
  void VisitFields(V& v) {
    v("connections", Connections);
  }
};

struct BondingResponse {
  std::vector<bonding::SessionSnapshot> Sessions;
  template <class V>
  void VisitFields(V& v) {
    v("sessions", Sessions);
  }
};

// Largest delay magnitude taken, so that a packet's due time can never overflow the clock.
inline constexpr double maxPacketDelaySeconds = 86400;

// "new" … "closed" for the stack's states 1 to 6, "unknown" otherwise.
std::string connectionStateName(int state);
// The states of eventId (all when it is empty), in the order given.
std::vector<connectionState> filterConnectionStates(const std::vector<connection::ConnectionState>& states,
                                                    const std::string& eventId);
// Seconds to nanoseconds, truncated toward zero; refuses non-finite values and magnitudes
// above maxPacketDelaySeconds.
base::Result<base::Duration> delayFromSeconds(double seconds);

class AdminHandlers;
using AdminOption = std::function<void(AdminHandlers&)>;
AdminOption WithBondingSnapshots(BondingSnapshotsFunc f);

class AdminHandlers : public std::enable_shared_from_this<AdminHandlers> {
 public:
  base::Result<RecordingResponse> HandleAudioRecording(const base::ContextPtr& ctx, RecordingRequest req);
  base::Result<RecordingResponse> HandleVideoRecording(const base::ContextPtr& ctx, RecordingRequest req);
  base::Result<ConnectionStatesResponse> HandleConnectionStates(const base::ContextPtr& ctx, router::Empty);
  base::Result<std::vector<WebRTCStats>> HandleGetWebRTCStats(const base::ContextPtr& ctx, router::Empty);
  base::Result<std::string> HandleSendWebRTCStatus(const base::ContextPtr& ctx, router::Empty);
  base::Result<BondingResponse> HandleGetBonding(const base::ContextPtr& ctx, router::Empty);
  // The fault injectors refuse a rate or delay that is not a finite number (or a delay beyond
  // maxPacketDelaySeconds), and an interface that none of the manager's connections uses,
  // rather than echoing a change that did not happen.
  base::Result<DropRateResponse> HandleUpdateAudioPacketDropRate(const base::ContextPtr& ctx, DropRateRequest req);
  base::Result<DelayResponse> HandleUpdateAudioPacketDelay(const base::ContextPtr& ctx, DelayRequest req);
  base::Result<DropRateResponse> HandleUpdateVideoPacketDropRate(const base::ContextPtr& ctx, DropRateRequest req);
  base::Result<DelayResponse> HandleUpdateVideoPacketDelay(const base::ContextPtr& ctx, DelayRequest req);

  // The ten routes, in the order of the handlers above.
  void RegisterRoutes(router::Router& r);

 private:
  friend std::shared_ptr<AdminHandlers> NewAdminHandlers(AdminSessionManagerPtr, AdminSessionManagerPtr,
                                                         std::vector<AdminOption>);
  friend AdminOption WithBondingSnapshots(BondingSnapshotsFunc f);
  AdminHandlers() = default;

  base::Result<DropRateResponse> updateDropRate(AdminSessionManager& m, const char* side, DropRateRequest req);
  base::Result<DelayResponse> updateDelay(AdminSessionManager& m, const char* side, DelayRequest req);

  AdminSessionManagerPtr audioSessions;
  AdminSessionManagerPtr videoSessions;
  BondingSnapshotsFunc bondingSnapshots;
};

std::shared_ptr<AdminHandlers> NewAdminHandlers(AdminSessionManagerPtr audioSessions,
                                                AdminSessionManagerPtr videoSessions,
                                                std::vector<AdminOption> options = {});

}  // namespace streamhop::handlers
