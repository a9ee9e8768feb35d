// Client of the backend session API at API_URL.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "castwell/records.h"
#include "fetcher/fetcher.h"

namespace streamhop::castwell {

// Holds only the base URL, fetcher and logger given at construction. Each method issues exactly
// one request and reports failure through its Result or Status.
class Client {
 public:
  // cwURL is used exactly as given: paths are appended to it unchanged.
  Client(std::string cwURL, std::shared_ptr<fetcher::Fetcher> fetcher, base::log::Logger logger);

  // Sends the request wrapped in MediaWorkflowRequest and decodes the whole start response.
  base::Result<StartAudioSessionResponse> StartAudioSession(const base::ContextPtr& ctx,
                                                            const StartAudioSessionRequest& req);
  // Takes the same record as StartAudioSession but sends it bare. The reply must be a JSON array
  // of answers, or decoding fails.
  base::Result<std::vector<SDPAnswer>> AddPeerToAudioSession(const base::ContextPtr& ctx,
                                                             const StartAudioSessionRequest& req);
  // The stop is a POST whose body is the empty object.
  base::Status StopAudioSession(const base::ContextPtr& ctx, const std::string& audioSessionId);
  base::Result<StartVideoSessionResponse> StartVideoSession(const base::ContextPtr& ctx, const std::string& eventId,
                                                            const StartVideoSessionRequest& req);
  base::Result<SendVideoAnswerResponse> SendVideoAnswer(const base::ContextPtr& ctx, const std::string& eventId,
                                                        const std::string& videoSessionId,
                                                        const SendVideoAnswerRequest& req);
  // A DELETE without a body; any response text is ignored.
  base::Status StopVideoSession(const base::ContextPtr& ctx, const std::string& videoSessionId);
  base::Status SendVideoHealthCheck(const base::ContextPtr& ctx, const std::string& videoSessionId,
                                    const std::string& eventId);
  // logs: the flat log objects of one upload batch.
  base::Status UploadLogs(const base::ContextPtr& ctx, const std::vector<base::json::Json>& logs);

 private:
  // Derives a per-call logger that carries the operation name, leaving logger_ itself unchanged.
  base::log::Logger op(const char* operation) const { return logger_.With({{"operation", operation}}); }

  // Used as a plain prefix, so a trailing slash here gives routes a double slash.
  std::string cwURL_;
  std::shared_ptr<fetcher::Fetcher> fetcher_;
  base::log::Logger logger_;
};

std::shared_ptr<Client> NewClient(std::string cwURL, std::shared_ptr<fetcher::Fetcher> fetcher,
                                  base::log::Logger logger);

}  // namespace streamhop::castwell
