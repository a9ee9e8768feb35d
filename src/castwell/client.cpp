/*
 * Turns each backend session operation into one HTTP request through the shared fetcher. Each
 * method picks the HTTP method and the route under cwURL_, escapes caller ids into the path or
 * query, and chooses the body and, where there is one, the type the JSON reply is decoded into.
 * DoRequest does the sending, the status check and the decoding, and any error from it is passed
 * back unchanged. Every call gets a logger tagged with its operation name through op(). The client
 * keeps no state between calls beyond what the constructor stores.
 */
#include "castwell/client.h"

#include "base/url.h"

namespace streamhop::castwell {

namespace url = base::url;
using fetcher::DoRequest;
using fetcher::kNoBody;

namespace {
// The stop request's body: the empty object.
struct Empty {
  // With no fields to visit, this marshals to {}. The request then carries a JSON body and a
  // Content-Type, both of which kNoBody would leave out.
  template <class V>
  void VisitFields(V&) {}
};
}  // namespace

Client::Client(std::string cwURL, std::shared_ptr<fetcher::Fetcher> f, base::log::Logger logger)
    : cwURL_(std::move(cwURL)), fetcher_(std::move(f)), logger_(std::move(logger)) {}

std::shared_ptr<Client> NewClient(std::string cwURL, std::shared_ptr<fetcher::Fetcher> f, base::log::Logger logger) {
  return std::make_shared<Client>(std::move(cwURL), std::move(f), std::move(logger));
}

base::Result<StartAudioSessionResponse> Client::StartAudioSession(const base::ContextPtr& ctx,
                                                                  const StartAudioSessionRequest& req) {
  StartAudioSessionResponse resp;
  // The request goes out wrapped as {"Body": req}; AddPeerToAudioSession sends the same record
  // unwrapped.
  auto st = DoRequest(ctx, *fetcher_, op("StartAudioSession"), "PUT", cwURL_ + "/media-mixing/media-workflow",
                      MediaWorkflowRequest{req}, &resp);
  // The fetcher's error is returned as it is, so callers can still test for types such as
  // UnexpectedStatusError.
  if (!st) return std::unexpected(st.error());
  return resp;
}

base::Result<std::vector<SDPAnswer>> Client::AddPeerToAudioSession(const base::ContextPtr& ctx,
                                                                   const StartAudioSessionRequest& req) {
  std::vector<SDPAnswer> resp;
  auto st = DoRequest(ctx, *fetcher_, op("AddPeerToAudioSession"), "POST",
                      cwURL_ + "/media-mixing/add-network-connection", req, &resp);
  if (!st) return std::unexpected(st.error());
  return resp;
}

base::Status Client::StopAudioSession(const base::ContextPtr& ctx, const std::string& audioSessionId) {
  // PathEscape turns '/' and '?' in the id into %2F and %3F, so the id stays a single path
  // segment.
  return DoRequest(ctx, *fetcher_, op("StopAudioSession"), "POST",
                   cwURL_ + "/session/stop/" + url::PathEscape(audioSessionId), Empty{});
}

base::Result<StartVideoSessionResponse> Client::StartVideoSession(const base::ContextPtr& ctx,
                                                                  const std::string& eventId,
                                                                  const StartVideoSessionRequest& req) {
  StartVideoSessionResponse resp;
  auto st = DoRequest(ctx, *fetcher_, op("StartVideoSession"), "POST",
                      cwURL_ + "/webrtc/webrtc-video/subscribe-sfu/" + url::PathEscape(eventId), req, &resp);
  if (!st) return std::unexpected(st.error());
  return resp;
}

base::Result<SendVideoAnswerResponse> Client::SendVideoAnswer(const base::ContextPtr& ctx, const std::string& eventId,
                                                              const std::string& videoSessionId,
                                                              const SendVideoAnswerRequest& req) {
  SendVideoAnswerResponse resp;
  auto st = DoRequest(
      ctx, *fetcher_, op("SendVideoAnswer"), "POST",
      cwURL_ + "/webrtc/webrtc-video/" + url::PathEscape(eventId) + "/" + url::PathEscape(videoSessionId), req, &resp);
  if (!st) return std::unexpected(st.error());
  return resp;
}

base::Status Client::StopVideoSession(const base::ContextPtr& ctx, const std::string& videoSessionId) {
  // No reply type is given, so the response body is never decoded and any text in it is accepted.
  return DoRequest(ctx, *fetcher_, op("StopVideoSession"), "DELETE",
                   cwURL_ + "/webrtc/webrtc-video/" + url::PathEscape(videoSessionId), kNoBody);
}

base::Status Client::SendVideoHealthCheck(const base::ContextPtr& ctx, const std::string& videoSessionId,
                                          const std::string& eventId) {
  // The event id goes into the query and is QueryEscaped: '&' and '=' are encoded, and a space
  // becomes '+'.
  return DoRequest(ctx, *fetcher_, op("SendVideoHealthCheck"), "GET",
                   cwURL_ + "/webrtc/webrtc-video/healthcheck/" + url::PathEscape(videoSessionId) +
                       "?eventId=" + url::QueryEscape(eventId),
                   kNoBody);
}

base::Status Client::UploadLogs(const base::ContextPtr& ctx, const std::vector<base::json::Json>& logs) {
  // The batch is sent as a JSON array, and no reply is decoded.
  return DoRequest(ctx, *fetcher_, op("UploadLogs"), "POST", cwURL_ + "/log", logs);
}

}  // namespace streamhop::castwell
