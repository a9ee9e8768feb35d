// Client of the synchroniser API named by each audio start answer (candidate exchange).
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

namespace streamhop::synchroniser {

using Candidate = types::BackendCandidate;

// Body of the candidate endpoints; a Candidates left unset is written as JSON null rather than an
// empty array.
struct CandidatesMessage {
  std::optional<std::vector<Candidate>> Candidates;

  // Names each field's JSON key for base::json; this key is the one written when encoding.
  template <class V>
  void VisitFields(V& v) {
    v("Candidates", Candidates);
  }
};

// Holds no per-session state, so one client serves calls for any syncURL.
class Client {
 public:
  Client(std::shared_ptr<fetcher::Fetcher> fetcher, base::log::Logger logger);

  // syncURL: the destination event's "apiUrl"; trailing "/" are dropped.
  base::Status GatherCandidates(const base::ContextPtr& ctx, const std::string& syncURL,
                                const std::string& audioSessionID, const std::string& connectionID);
  // POSTs req as the JSON body.
  base::Status SendLocalCandidates(const base::ContextPtr& ctx, const std::string& syncURL,
                                   const std::string& audioSessionID, const std::string& connectionID,
                                   const CandidatesMessage& req);
  // GETs the remote candidates and decodes the answer; a request or decode failure comes back as
  // the error.
  base::Result<CandidatesMessage> GetRemoteCandidates(const base::ContextPtr& ctx, const std::string& syncURL,
                                                      const std::string& audioSessionID,
                                                      const std::string& connectionID);

 private:
  // Shared ownership keeps the fetcher alive for as long as this client exists.
  std::shared_ptr<fetcher::Fetcher> fetcher_;
  base::log::Logger logger_;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<fetcher::Fetcher> fetcher, base::log::Logger logger);

}  // namespace streamhop::synchroniser
