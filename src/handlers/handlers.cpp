/*
 * Serves the administrative routes by turning each decoded request into calls on the audio and the
 * video session manager, and returning a record for the router to write. NewAdminHandlers builds
 * the object and then applies options such as the bonding snapshot source. Because RegisterRoutes
 * captures the object through shared_from_this, the object must already be held by a shared_ptr.
 * Reads list audio results before video ones. The fault setters first check the value, then check
 * that one of that manager's connections uses the named interface, and only then change anything.
 */
#include "handlers/handlers.h"

#include <cmath>
#include <cstdint>

namespace streamhop::handlers {

using base::ContextPtr;
using base::Result;

// The numbers follow the stack's connection states, so 0, 7 and any negative value all fall to
// "unknown".
std::string connectionStateName(int state) {
  switch (state) {
    case 1:
      return "new";
    case 2:
      return "connecting";
    case 3:
      return "connected";
    case 4:
      return "disconnected";
    case 5:
      return "failed";
    case 6:
      return "closed";
    default:
      return "unknown";
  }
}

std::vector<connectionState> filterConnectionStates(const std::vector<connection::ConnectionState>& states,
                                                    const std::string& eventId) {
  std::vector<connectionState> out;
  for (const auto& s : states) {
    // An empty eventId keeps every state. Otherwise the match is exact and case-sensitive, so
    // "EV1" does not select "ev1".
    if (!eventId.empty() && s.EventID != eventId) continue;
    // The numeric state is turned into its name here, so the response carries text rather than a
    // number.
    out.push_back(
        {{s.ConnectionID, s.NetworkInterface, s.Direction, s.EventID}, connectionStateName(s.ConnectionState)});
  }
  return out;
}

// For example, 1e300, -9.3e9, 86400.5 and NaN all get the same range message, and the message
// prints the bound as the integer 86400.
Result<base::Duration> delayFromSeconds(double seconds) {
  // Checked in double before converting: out-of-range float to integer is undefined.
  if (!std::isfinite(seconds) || std::fabs(seconds) > maxPacketDelaySeconds) {
    return base::Fail("delay must be a finite number of seconds between -" +
                      std::to_string(int64_t(maxPacketDelaySeconds)) + " and " +
                      std::to_string(int64_t(maxPacketDelaySeconds)));
  }
  // Truncation goes toward zero: 2 s gives 2 000 000 000 ns, -0.5 s gives -500 000 000 ns, and
  // 1e-10 s gives 0. The largest accepted magnitude, 86400 s, is 8.64e13 ns, well inside int64.
  return base::Duration(static_cast<int64_t>(std::trunc(seconds * 1e9)));
}

namespace {

// True when one of the manager's connections runs over the interface.
bool usesInterface(AdminSessionManager& m, const network::InterfaceID& id) {
  // Interface IDs must match exactly, so "ETH0" never matches "eth0".
  for (const auto& s : m.ConnectionStates())
    if (s.NetworkInterface.ID == id) return true;
  return false;
}

// The interface is quoted exactly as given, so an empty one shows as "".
base::Error noConnection(const char* side, const std::string& id) {
  return base::Error("no " + std::string(side) + " connection uses interface \"" + id + "\"; nothing changed");
}

}  // namespace

// Options run in order, so if this option is given twice, the later function wins.
AdminOption WithBondingSnapshots(BondingSnapshotsFunc f) {
  return [f = std::move(f)](AdminHandlers& h) { h.bondingSnapshots = f; };
}

std::shared_ptr<AdminHandlers> NewAdminHandlers(AdminSessionManagerPtr audioSessions,
                                                AdminSessionManagerPtr videoSessions,
                                                std::vector<AdminOption> options) {
  // The constructor is private, which rules out make_shared; the object is built with new inside
  // this friend.
  std::shared_ptr<AdminHandlers> h(new AdminHandlers());
  h->audioSessions = std::move(audioSessions);
  h->videoSessions = std::move(videoSessions);
  // This default source, used when no option sets one, returns an empty list, so /admin/bonding
  // answers with no sessions.
  h->bondingSnapshots = [] { return std::vector<bonding::SessionSnapshot>{}; };
  // Options run after the defaults are set, so they can replace them.
  for (auto& o : options) o(*h);
  return h;
}

// Passes the switch on and echoes the requested value, because the manager returns nothing to
// report.
Result<RecordingResponse> AdminHandlers::HandleAudioRecording(const ContextPtr&, RecordingRequest req) {
  audioSessions->SetRecordingEnabled(req.Enabled);
  return RecordingResponse{req.Enabled};
}

Result<RecordingResponse> AdminHandlers::HandleVideoRecording(const ContextPtr&, RecordingRequest req) {
  videoSessions->SetRecordingEnabled(req.Enabled);
  return RecordingResponse{req.Enabled};
}

// The eventId query parameter is read on each request; a missing or empty value selects every
// state.
Result<ConnectionStatesResponse> AdminHandlers::HandleConnectionStates(const ContextPtr& ctx, router::Empty) {
  std::string eventId = router::QueryParam(ctx, "eventId");
  auto audio = audioSessions->ConnectionStates();
  auto video = videoSessions->ConnectionStates();
  ConnectionStatesResponse resp;
  // The unfiltered total is an upper bound on the filtered count, so one reserve is enough.
  resp.Connections.reserve(audio.size() + video.size());
  // Audio entries come first, then video entries, each in its manager's own order.
  for (auto& s : filterConnectionStates(audio, eventId)) resp.Connections.push_back(std::move(s));
  for (auto& s : filterConnectionStates(video, eventId)) resp.Connections.push_back(std::move(s));
  return resp;
}

Result<std::vector<WebRTCStats>> AdminHandlers::HandleGetWebRTCStats(const ContextPtr&, router::Empty) {
  auto out = audioSessions->ConnectionStats();
  auto video = videoSessions->ConnectionStats();
  // Video statistics are appended after the audio ones, moved rather than copied.
  out.insert(out.end(), std::make_move_iterator(video.begin()), std::make_move_iterator(video.end()));
  return out;
}

// Audio is asked before video, and the answer is the fixed text "OK" because neither call returns
// a result.
Result<std::string> AdminHandlers::HandleSendWebRTCStatus(const ContextPtr&, router::Empty) {
  audioSessions->ResendWebRTCStatus();
  videoSessions->ResendWebRTCStatus();
  return std::string("OK");
}

Result<BondingResponse> AdminHandlers::HandleGetBonding(const ContextPtr&, router::Empty) {
  // A null function, which an option could install, yields an empty list instead of being called.
  return BondingResponse{bondingSnapshots ? bondingSnapshots() : std::vector<bonding::SessionSnapshot>{}};
}

// Only a non-finite rate is refused. Any finite value, including a negative one or one above 1,
// reaches the manager unchanged.
Result<DropRateResponse> AdminHandlers::updateDropRate(AdminSessionManager& m, const char* side, DropRateRequest req) {
  // JSON cannot carry these, but the echo could not be written either.
  if (!std::isfinite(req.DropRate)) return base::Fail("drop rate must be a finite number");
  // The interface check sits between the value check and the setter, so a refused request changes
  // nothing.
  if (!usesInterface(m, req.ConnectionID)) return std::unexpected(noConnection(side, req.ConnectionID));
  m.SetPacketDropRate(req.ConnectionID, req.DropRate);
  // The response is the request itself, echoed back.
  return req;
}

Result<DelayResponse> AdminHandlers::updateDelay(AdminSessionManager& m, const char* side, DelayRequest req) {
  // The seconds are checked and converted first, and that error is returned unchanged.
  auto d = delayFromSeconds(req.Delay);
  if (!d) return std::unexpected(d.error());
  if (!usesInterface(m, req.ConnectionID)) return std::unexpected(noConnection(side, req.ConnectionID));
  // The manager gets whole nanoseconds, while the echo keeps the seconds exactly as received.
  m.SetPacketDelay(req.ConnectionID, *d);
  return req;
}

// Each public fault handler only chooses the manager and the side word that appears in refusal
// messages.
Result<DropRateResponse> AdminHandlers::HandleUpdateAudioPacketDropRate(const ContextPtr&, DropRateRequest req) {
  return updateDropRate(*audioSessions, "audio", std::move(req));
}
Result<DelayResponse> AdminHandlers::HandleUpdateAudioPacketDelay(const ContextPtr&, DelayRequest req) {
  return updateDelay(*audioSessions, "audio", std::move(req));
}
Result<DropRateResponse> AdminHandlers::HandleUpdateVideoPacketDropRate(const ContextPtr&, DropRateRequest req) {
  return updateDropRate(*videoSessions, "video", std::move(req));
}
Result<DelayResponse> AdminHandlers::HandleUpdateVideoPacketDelay(const ContextPtr&, DelayRequest req) {
  return updateDelay(*videoSessions, "video", std::move(req));
}

void AdminHandlers::RegisterRoutes(router::Router& r) {
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr owns the object. Each route's
  // copy of self keeps the handlers alive for as long as that route is kept.
  auto self = shared_from_this();
  auto bind = [self](auto method) {
    // The request type is deduced from what router::Handle passes, and the request is moved into
    // the member function.
    return [self, method](const ContextPtr& ctx, auto req) { return ((*self).*method)(ctx, std::move(req)); };
  };
  router::Handle<RecordingRequest, RecordingResponse>(r, "PUT", "/admin/recording/audio",
                                                      bind(&AdminHandlers::HandleAudioRecording));
  router::Handle<RecordingRequest, RecordingResponse>(r, "PUT", "/admin/recording/video",
                                                      bind(&AdminHandlers::HandleVideoRecording));
  router::Handle<router::Empty, ConnectionStatesResponse>(r, "GET", "/admin/connection-states",
                                                          bind(&AdminHandlers::HandleConnectionStates));
  router::Handle<router::Empty, std::vector<WebRTCStats>>(r, "GET", "/admin/webrtc-stats",
                                                          bind(&AdminHandlers::HandleGetWebRTCStats));
  router::Handle<router::Empty, std::string>(r, "GET", "/admin/send-webrtc-status",
                                             bind(&AdminHandlers::HandleSendWebRTCStatus));
  router::Handle<router::Empty, BondingResponse>(r, "GET", "/admin/bonding", bind(&AdminHandlers::HandleGetBonding));
  router::Handle<DropRateRequest, DropRateResponse>(r, "PUT", "/admin/audio-packet-drop-rate",
                                                    bind(&AdminHandlers::HandleUpdateAudioPacketDropRate));
  router::Handle<DelayRequest, DelayResponse>(r, "PUT", "/admin/audio-packet-delay",
                                              bind(&AdminHandlers::HandleUpdateAudioPacketDelay));
  router::Handle<DropRateRequest, DropRateResponse>(r, "PUT", "/admin/video-packet-drop-rate",
                                                    bind(&AdminHandlers::HandleUpdateVideoPacketDropRate));
  router::Handle<DelayRequest, DelayResponse>(r, "PUT", "/admin/video-packet-delay",
                                              bind(&AdminHandlers::HandleUpdateVideoPacketDelay));
}

}  // namespace streamhop::handlers
