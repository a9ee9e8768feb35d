/*
 * Builds the SFU candidate-exchange URLs from an Endpoint and sends each request through the
 * shared fetcher's DoRequest. A URL is the endpoint's API base without trailing slashes, a fixed
 * path, the path-escaped team and video session IDs, and the query from queryParams. Each call
 * tags the logger with its own operation name. Gathering and fetching remote candidates are GETs
 * without a body, sending local candidates is a POST of the request body, and only
 * GetRemoteCandidates decodes a response.
 */
#include "janus/client.h"

#include "base/url.h"

namespace streamhop::janus {

namespace url = base::url;
using fetcher::DoRequest;
using fetcher::kNoBody;

namespace {

// The fixed paths start with "/", so trimming prevents a doubled slash; the test's
// ".../sfu-api///" becomes ".../sfu-api".
std::string trimURL(const std::string& u) { return url::TrimTrailingSlashes(u); }

std::string CandidatesURL(const Endpoint& ep, const char* path, const std::string& teamID,
                          const std::string& videoSessionID) {
  // Path escaping keeps a "/" or "?" inside one segment, e.g. "team/1" becomes "team%2F1"; the
  // query goes last, or nothing when queryParams returns "".
  return trimURL(ep.APIURL) + path + url::PathEscape(teamID) + "/" + url::PathEscape(videoSessionID) + queryParams(ep);
}

}  // namespace

std::string queryParams(const Endpoint& ep) {
  if (ep.SFUMediaPipelineID.empty() || ep.SFUWebrtcEndpointID.empty() || ep.SFUURI.empty()) return "";
  return "?sfuMediaPipelineId=" + url::QueryEscape(ep.SFUMediaPipelineID) +
         "&sfuWebrtcEndpointId=" + url::QueryEscape(ep.SFUWebrtcEndpointID) + "&sfuUri=" + url::QueryEscape(ep.SFUURI);
}

Client::Client(std::shared_ptr<fetcher::Fetcher> f, base::log::Logger logger)
    : fetcher_(std::move(f)), logger_(std::move(logger)) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<fetcher::Fetcher> f, base::log::Logger logger) {
  return std::make_shared<Client>(std::move(f), std::move(logger));
}

base::Status Client::GatherCandidates(const base::ContextPtr& ctx, const Endpoint& ep, const std::string& teamID,
                                      const std::string& videoSessionID) {
  // Only the status matters here; a 404 comes back as an UnexpectedStatusError.
  return DoRequest(ctx, *fetcher_, logger_.With({{"operation", "GatherCandidates"}}), "GET",
                   CandidatesURL(ep, "/webrtc/webrtc-video/gather-candidates/", teamID, videoSessionID), kNoBody);
}

base::Status Client::SendLocalCandidates(const base::ContextPtr& ctx, const Endpoint& ep, const std::string& teamID,
                                         const std::string& videoSessionID, const CandidatesRequest& reqBody) {
  // DoRequest serializes reqBody through its VisitFields; an empty but set Candidates list gives
  // {"candidates":[]}.
  return DoRequest(ctx, *fetcher_, logger_.With({{"operation", "SendLocalCandidates"}}), "POST",
                   CandidatesURL(ep, "/webrtc/webrtc-video/candidates/", teamID, videoSessionID), reqBody);
}

base::Status Client::GetRemoteCandidates(const base::ContextPtr& ctx, const Endpoint& ep, const std::string& teamID,
                                         const std::string& videoSessionID, CandidatesResponse* respBody) {
  // A "candidates" value that is not an array fails with an error starting "failed to decode
  // response: ".
  return DoRequest(ctx, *fetcher_, logger_.With({{"operation", "GetRemoteCandidates"}}), "GET",
                   CandidatesURL(ep, "/webrtc/webrtc-video/candidates/", teamID, videoSessionID), kNoBody, respBody);
}

}  // namespace streamhop::janus
