// Backend request layer: the client's borrowed credentials and the one JSON round trip that
// every backend client uses.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/lock.h"
#include "base/log.h"

namespace streamhop::fetcher {

namespace detail {
struct CookieJar;
}

using Header = std::pair<std::string, std::string>;

// One prepared backend request. The context bounds the whole call.
struct Request {
  base::ContextPtr ctx;
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // nullopt: no body at all

  // The first value of a header (names compared without letter case), or nullptr.
  const std::string* Get(std::string_view name) const;
  // Replaces every value of the header with one.
  void Set(std::string name, std::string value);
};

// A backend answer, read in full. A failure after the status line arrived (transfer broken,
// body too large) is kept in bodyError so the caller sees it as a body read failure.
struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Body;
  std::optional<base::Error> bodyError;
};

// Sends one request; AuthenticatedFetcher is the production implementation.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Result<Response> Do(Request req) = 0;
};

// Any backend answer whose status is not 200; found on a chain with base::As.
struct UnexpectedStatusError {
  int StatusCode = 0;
  std::string Status;

  std::string Message() const { return "received non-200 response: " + Status; }
  // An error carrying this value as its payload.
  base::Error ToError() const;
};

// A request ready for Do: the method must be a token and the URL absolute http or https.
// A null ctx means the background context.
base::Result<Request> NewRequest(const base::ContextPtr& ctx, const std::string& method, const std::string& url,
                                 std::optional<std::string> body);

class AuthenticatedFetcher;
using Option = std::function<void(AuthenticatedFetcher&)>;

// The process-wide holder of the desktop client's origin, cookie and user agent.
class AuthenticatedFetcher : public Fetcher {
 public:
  AuthenticatedFetcher();
  ~AuthenticatedFetcher() override;
  AuthenticatedFetcher(const AuthenticatedFetcher&) = delete;
  AuthenticatedFetcher& operator=(const AuthenticatedFetcher&) = delete;

  void Update(const std::string& origin, const std::string& cookie);
  void UpdateUserAgent(const std::string& userAgent);

  base::Result<Response> Do(Request req) override;

  // Largest answer body accepted; larger answers fail as a body read failure (one that declares
  // a larger length before any of it is read).
  void SetMaxBodyBytes(size_t n) { maxBodyBytes_ = n; }
  // How long large answers must have been quiet before the memory they held is handed back.
  void SetTrimQuiet(base::Duration d) { trimQuiet_ = d; }
  // Extra trust anchor for HTTPS (PEM file); empty means the system store.
  void SetCAFile(std::string path) { caFile_ = std::move(path); }

  static constexpr size_t kDefaultMaxBodyBytes = 16u << 20;

 private:
  struct Credentials {
    std::string origin, cookie, userAgent;
  };
  Credentials snapshot() const;

  mutable base::PlainSharedMutex mu_;
  std::string origin_ GUARDED_BY(mu_);
  std::string cookie_ GUARDED_BY(mu_);
  std::string userAgent_ GUARDED_BY(mu_);

  // Set at creation (the options run before the fetcher is shared).
  std::unique_ptr<detail::CookieJar> jar_;
  size_t maxBodyBytes_ = kDefaultMaxBodyBytes;
  base::Duration trimQuiet_ = std::chrono::seconds(1);
  std::string caFile_;
};

std::shared_ptr<AuthenticatedFetcher> NewAuthenticatedFetcher(std::vector<Option> options = {});

// Options for tests and special deployments.
Option WithMaxBodyBytes(size_t n);
Option WithCAFile(std::string path);

// A new 10-character trace id of digits and lower-case letters.
std::string generateRandomTraceID();

// A body as the Debug log shows it: SDP ice-pwd values (raw or inside JSON text) replaced.
std::string RedactBodyForLog(std::string_view body);

// The JSON round trip with an already-encoded body (nullopt: no body) and an optional
// decoder of the 200 answer's body.
base::Status DoRequestEncoded(const base::ContextPtr& ctx, Fetcher& fetcher, const base::log::Logger& logger,
                              const std::string& method, const std::string& url,
                              const std::optional<std::string>& reqBody,
                              const std::function<base::Status(const std::string&)>& decode);

// Marker for "no request value" / "answer not decoded".
struct NoBody {};
inline constexpr NoBody kNoBody{};

// reqBody: a value with a JSON codec, or kNoBody. respBody: a pointer to decode into, or nullptr.
template <class Req, class Resp = NoBody>
base::Status DoRequest(const base::ContextPtr& ctx, Fetcher& fetcher, const base::log::Logger& logger,
                       const std::string& method, const std::string& url, const Req& reqBody,
                       Resp* respBody = nullptr) {
  std::optional<std::string> encoded;
  if constexpr (!std::is_same_v<Req, NoBody>) {
    auto j = base::json::Marshal(reqBody);
    if (!j) {
      logger.Debug("Failed to marshal request body", {{"error", j.error()}, {"requestBody", "<unencodable value>"}});
      return base::FailWrap("failed to marshal request body", j.error());
    }
    encoded = std::move(*j);
  }
  std::function<base::Status(const std::string&)> decode;
  if constexpr (!std::is_same_v<Resp, NoBody>) {
    if (respBody) {
      decode = [respBody](const std::string& body) -> base::Status {
        auto v = base::json::Unmarshal<Resp>(body);
        if (!v) return std::unexpected(v.error());
        *respBody = std::move(*v);
        return {};
      };
    }
  }
  return DoRequestEncoded(ctx, fetcher, logger, method, url, encoded, decode);
}

}  // namespace streamhop::fetcher
