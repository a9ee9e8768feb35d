/*
 * Sends the synchroniser's candidate-exchange requests. Each method builds a URL from the event's
 * API base, the audio session id and the connection id. It then hands that URL to
 * fetcher::DoRequest with a logger tagged by operation name, plus the request body or the object
 * to decode into. DoRequest's outcome is returned as is.
 */
#include "synchroniser/client.h"

#include "base/url.h"

namespace streamhop::synchroniser {

namespace url = base::url;
using fetcher::DoRequest;
using fetcher::kNoBody;

namespace {

std::string trimURL(const std::string& u) { return url::TrimTrailingSlashes(u); }

std::string CandidatesURL(const std::string& base, const char* path, const std::string& audioSessionID,
                          const std::string& connectionID) {
  // The session id is path-escaped and the connection id query-escaped, so "as/1" stays one
  // segment as as%2F1 and "c&d" becomes c%26d instead of starting a new query parameter.
  return trimURL(base) + path + url::PathEscape(audioSessionID) + "?connectionId=" + url::QueryEscape(connectionID);
}

}  // namespace

Client::Client(std::shared_ptr<fetcher::Fetcher> f, base::log::Logger logger)
    : fetcher_(std::move(f)), logger_(std::move(logger)) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<fetcher::Fetcher> f, base::log::Logger logger) {
  return std::make_shared<Client>(std::move(f), std::move(logger));
}

base::Status Client::GatherCandidates(const base::ContextPtr& ctx, const std::string& syncURL,
                                      const std::string& audioSessionID, const std::string& connectionID) {
  return DoRequest(ctx, *fetcher_, logger_.With({{"operation", "GatherCandidates"}}), "GET",
                   CandidatesURL(syncURL, "/session/gather-candidates/", audioSessionID, connectionID), kNoBody);
}

base::Status Client::SendLocalCandidates(const base::ContextPtr& ctx, const std::string& syncURL,
                                         const std::string& audioSessionID, const std::string& connectionID,
                                         const CandidatesMessage& req) {
  // Logged under the operation name SendCandidates, not SendLocalCandidates.
  return DoRequest(ctx, *fetcher_, logger_.With({{"operation", "SendCandidates"}}), "POST",
                   CandidatesURL(syncURL, "/session/candidates/", audioSessionID, connectionID), req);
}

base::Result<CandidatesMessage> Client::GetRemoteCandidates(const base::ContextPtr& ctx, const std::string& syncURL,
                                                            const std::string& audioSessionID,
                                                            const std::string& connectionID) {
  CandidatesMessage resp;
  auto st = DoRequest(ctx, *fetcher_, logger_.With({{"operation", "GetRemoteCandidates"}}), "GET",
                      CandidatesURL(syncURL, "/session/candidates/", audioSessionID, connectionID), kNoBody, &resp);
  // Any failure is passed on unchanged; resp is returned only after DoRequest succeeded.
  if (!st) return std::unexpected(st.error());
  return resp;
}

}  // namespace streamhop::synchroniser
