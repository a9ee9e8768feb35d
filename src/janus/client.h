// Client of the SFU API named by each video answer (candidate exchange).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "fetcher/fetcher.h"
#include "types/types.h"

namespace streamhop::janus {

using Candidate = types::BackendCandidate;

struct CandidatesRequest {
  std::optional<std::vector<Candidate>> Candidates;

  template <class V>
  void VisitFields(V& v) {
    v("candidates", Candidates);
  }
};

struct CandidatesResponse {
  std::optional<std::vector<Candidate>> Candidates;

  template <class V>
  void VisitFields(V& v) {
    v("candidates", Candidates);
  }
};

// Where one SFU connection's API calls go; from the video answer, never sent as JSON.
struct Endpoint {
  std::string APIURL;
  std::string SFUMediaPipelineID;
  std::string SFUWebrtcEndpointID;
  std::string SFUURI;
};

class Client {
 public:
  Client(std::shared_ptr<fetcher::Fetcher> fetcher, base::log::Logger logger);

  base::Status GatherCandidates(const base::ContextPtr& ctx, const Endpoint& ep, const std::string& teamID,
                                const std::string& videoSessionID);
  base::Status SendLocalCandidates(const base::ContextPtr& ctx, const Endpoint& ep, const std::string& teamID,
                                   const std::string& videoSessionID, const CandidatesRequest& reqBody);
  base::Status GetRemoteCandidates(const base::ContextPtr& ctx, const Endpoint& ep, const std::string& teamID,
                                   const std::string& videoSessionID, CandidatesResponse* respBody);

 private:
  std::shared_ptr<fetcher::Fetcher> fetcher_;
  base::log::Logger logger_;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<fetcher::Fetcher> fetcher, base::log::Logger logger);

// The SFU identifiers as a query ("?sfuMediaPipelineId=…&sfuWebrtcEndpointId=…&sfuUri=…"),
// or "" when any of them is empty.
std::string queryParams(const Endpoint& ep);

}  // namespace streamhop::janus
