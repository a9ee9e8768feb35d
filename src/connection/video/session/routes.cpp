/*
 * Registers the video session HTTP routes on a router, each a thin handler over the
 * SessionManager. Subscribe creates a session through the manager, then starts it on that
 * session's outgoing connection. Every other route looks up the session's outgoing connection by
 * video session id and forwards the request to it unchanged. The answer route takes that id from
 * the request body, and the rest take it from the path. An unknown id fails with kNotInitialized,
 * except on delete, which then succeeds.
 */
#include "connection/video/session/session.h"
#include "router/router.h"

namespace streamhop::connection::video::session {

namespace {
const char* const kNotInitialized = "connection is not initialized";
}

void RegisterRoutes(router::Router& r, const std::shared_ptr<SessionManager>& manager) {
  using castwell::SendVideoAnswerRequest;
  using castwell::SendVideoAnswerResponse;
  using castwell::StartVideoSessionRequest;
  using castwell::StartVideoSessionResponse;
  // Each handler captures this shared_ptr by value, so the manager stays alive as long as the
  // router keeps the handlers.
  auto m = manager;
  // The session is found by the client's video session id alone; {eventId} is never read.
  auto leg = [m](const std::string& id) -> OutgoingConnectionPtr {
    OutgoingConnectionPtr out;
    // The incoming connection is not wanted, so nullptr is passed for it. A nullptr result means
    // the manager has no session under that id.
    if (!m->Get(id, nullptr, &out)) return nullptr;
    return out;
  };

  router::Handle<StartVideoSessionRequest, StartVideoSessionResponse>(
      r, "POST", "/webrtc/webrtc-video/subscribe-sfu/{eventId}",
      [m, leg](const base::ContextPtr& ctx, StartVideoSessionRequest body) -> base::Result<StartVideoSessionResponse> {
        std::string userID = router::UserID(ctx);
        // A request with no user id in its context is refused before any session is created.
        if (userID.empty()) return base::Fail("failed to get user ID");
        // The feature flag is read per request and passed into the new session's incoming
        // connection parameters.
        bool audioNack = router::FeatureFlagEnabled(ctx, audioNackFeatureFlag);
        if (auto st = m->Create(body, userID, audioNack); !st) {
          return base::FailWrap("failed to create video session", st.error());
        }
        // Create may already have replaced or ended an earlier session of this id. The lookup can
        // still fail if the new session ended before it.
        auto out = leg(body.Id);
        if (!out) return base::Fail(kNotInitialized);
        return out->HandleStartSession(body);
      });

  router::Handle<SendVideoAnswerRequest, SendVideoAnswerResponse>(
      r, "POST", "/webrtc/webrtc-video/{eventId}/{videoSessionId}",
      [leg](const base::ContextPtr&, SendVideoAnswerRequest body) -> base::Result<SendVideoAnswerResponse> {
        // The id comes from body.Id, not from the {videoSessionId} path segment.
        auto out = leg(body.Id);
        if (!out) return base::Fail(kNotInitialized);
        return out->HandleStartSessionAnswer(body);
      });

  router::Handle<router::Empty, std::string>(
      r, "GET", "/webrtc/webrtc-video/gather-candidates/{eventId}/{videoSessionId}",
      [leg](const base::ContextPtr& ctx, router::Empty) -> base::Result<std::string> {
        auto out = leg(router::PathParam(ctx, "videoSessionId"));
        if (!out) return base::Fail(kNotInitialized);
        return out->HandleGatherCandidates();
      });

  router::Handle<types::ClientIceCandidateMessage, std::string>(
      r, "POST", "/webrtc/webrtc-video/candidates/{eventId}/{videoSessionId}",
      [leg](const base::ContextPtr& ctx, types::ClientIceCandidateMessage body) -> base::Result<std::string> {
        auto out = leg(router::PathParam(ctx, "videoSessionId"));
        if (!out) return base::Fail(kNotInitialized);
        return out->HandlePostICECandidates(body);
      });

  router::Handle<router::Empty, types::ServerIceCandidateMessage>(
      r, "GET", "/webrtc/webrtc-video/candidates/{eventId}/{videoSessionId}",
      [leg](const base::ContextPtr& ctx, router::Empty) -> base::Result<types::ServerIceCandidateMessage> {
        auto out = leg(router::PathParam(ctx, "videoSessionId"));
        if (!out) return base::Fail(kNotInitialized);
        return out->HandleGetICECandidates();
      });

  router::Handle<router::Empty, router::Empty>(
      r, "DELETE", "/webrtc/webrtc-video/{videoSessionId}",
      [leg](const base::ContextPtr& ctx, router::Empty) -> base::Result<router::Empty> {
        auto out = leg(router::PathParam(ctx, "videoSessionId"));
        // Deleting an unknown or already ended session is not an error, so repeated deletes
        // succeed.
        if (!out) return router::Empty{};
        if (auto st = out->HandleDeleteSession(); !st) return base::Fail(st.error());
        return router::Empty{};
      });

  router::Handle<router::Empty, std::string>(
      r, "GET", "/webrtc/webrtc-video/healthcheck/{videoSessionId}",
      [leg](const base::ContextPtr& ctx, router::Empty) -> base::Result<std::string> {
        auto out = leg(router::PathParam(ctx, "videoSessionId"));
        if (!out) return base::Fail(kNotInitialized);
        return out->HandleHealthCheck();
      });
}

}  // namespace streamhop::connection::video::session
