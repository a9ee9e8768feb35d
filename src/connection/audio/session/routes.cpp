/*
 * Maps the client's HTTP and WebSocket requests for audio sessions onto a SessionManager. The PUT
 * start route creates the session, then answers through its incoming leg, handing in the outgoing
 * leg and the offsets proxy feature flag. The candidate, gather and stop routes find the session
 * by the audioSessionId path parameter. Every lookup goes through SessionManager::Get, which
 * returns nothing until both legs exist.
 */
#include "connection/audio/session/session.h"
#include "router/router.h"

namespace streamhop::connection::audio::session {

namespace {
// The body and reply type for routes that carry no JSON fields; its field visitor does nothing.
struct Empty {
  template <class V>
  void VisitFields(V&) {}
};
}  // namespace

void RegisterRoutes(router::Router& r, const std::shared_ptr<SessionManager>& m) {
  router::Handle<castwell::MediaWorkflowRequest, castwell::StartAudioSessionResponse>(
      r, "PUT", "/media-mixing/media-workflow",
      [m](const base::ContextPtr& ctx,
          castwell::MediaWorkflowRequest req) -> base::Result<castwell::StartAudioSessionResponse> {
        // The user ID goes into the session's metrics, and a request without one is refused before
        // anything is created.
        auto user = router::UserID(ctx);
        if (user.empty()) return base::Fail("failed to get user ID");
        if (auto st = m->Create(req, user, ctx); !st)
          return base::FailWrap("failed to create audio session", st.error());
        // Looked up again by the request's own session ID, which Create has just stored.
        auto legs = m->Get(req.Body.AudioSessionId);
        if (!legs) return base::Fail("connection is not initialized");
        return legs->first->HandleStartSession(req, *legs->second,
                                               router::FeatureFlagEnabled(ctx, chconn::proxyOffsetsFeatureFlag));
      });
  router::Handle<Empty, base::json::Json>(r, "GET", "/session/gather-candidates/{audioSessionId}",
                                          [m](const base::ContextPtr& ctx, Empty) -> base::Result<base::json::Json> {
                                            auto legs = m->Get(router::PathParam(ctx, "audioSessionId"));
                                            if (!legs) return base::Fail("connection is not initialized");
                                            if (auto st = legs->first->HandleGatherCandidates(); !st)
                                              return std::unexpected(st.error());
                                            // Success carries a JSON null body.
                                            return base::json::Json(nullptr);
                                          });
  router::Handle<types::ClientIceCandidateMessage, std::string>(
      r, "POST", "/session/candidates/{audioSessionId}",
      [m](const base::ContextPtr& ctx, types::ClientIceCandidateMessage msg) -> base::Result<std::string> {
        auto legs = m->Get(router::PathParam(ctx, "audioSessionId"));
        if (!legs) return base::Fail("connection is not initialized");
        return legs->first->HandlePostICECandidates(msg);
      });
  router::Handle<Empty, types::ServerIceCandidateMessage>(
      r, "GET", "/session/candidates/{audioSessionId}",
      [m](const base::ContextPtr& ctx, Empty) -> base::Result<types::ServerIceCandidateMessage> {
        auto legs = m->Get(router::PathParam(ctx, "audioSessionId"));
        if (!legs) return base::Fail("connection is not initialized");
        return legs->first->HandleGetICECandidates();
      });
  // Stopping an unknown session is not an error, so a repeated stop also succeeds.
  router::Handle<Empty, Empty>(r, "POST", "/session/stop/{audioSessionId}",
                               [m](const base::ContextPtr& ctx, Empty) -> base::Result<Empty> {
                                 if (auto legs = m->Get(router::PathParam(ctx, "audioSessionId"))) {
                                   legs->first->HandleStopSession();
                                 }
                                 return Empty{};
                               });
  // The audioSessionId here is a backend session ID, as in the proxied URL the start answer
  // builds, not the client's session ID. The query values are passed on to the outgoing leg, with
  // an empty set when there are none.
  router::WebSocket(r, "/ws/audio/{audioSessionId}/offsets",
                    [m](const base::ContextPtr& ctx, std::shared_ptr<websocket::WSConn> conn) -> base::Status {
                      auto id = router::PathParam(ctx, "audioSessionId");
                      // A failure is logged by the helper, which then closes the socket.
                      return m->AttachOffsetsClient(id, std::move(conn),
                                                    router::QueryValues(ctx).value_or(base::url::Values{}));
                    });
}

}  // namespace streamhop::connection::audio::session
