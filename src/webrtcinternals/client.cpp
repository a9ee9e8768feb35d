#include "webrtcinternals/client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/lock.h"
#include "base/time.h"
#include "fetcher/multi.h"

namespace streamhop::webrtcinternals {
namespace {

// Returning fewer bytes than libcurl offered makes it stop the transfer with a write error. The
// status was parsed before any body arrived, so Do checks the status before the transfer result.
size_t DiscardBody(char*, size_t, size_t, void*) {
  return 0;  // the answer is never read: stop at its first bytes
}

class curlClient final : public HTTPClient {
 public:
  explicit curlClient(int64_t timeoutMs) : timeoutMs_(timeoutMs) { fetcher::CurlGlobalInit(); }

  // A status above 0 wins even when the transfer failed, as it does when DiscardBody cuts the body
  // short. Otherwise the result is the fetcher's error, or curl's code as text.
  base::Result<int> Do(const HTTPRequest& req) override {
    CURL* h = curl_easy_init();
    if (!h) return base::Fail("curl: cannot make a handle");
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.header) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // CURLOPT_POSTFIELDS points into req.body without copying it. That is sound here because the
    // transfer ends inside Do, while req is still alive.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs_));
    // The listener is on this machine: a proxy from the environment must not see the events.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
    // On a worker's multi handle: a slow listener holds no thread.
    auto rc = fetcher::Perform(base::Background(), h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The header list is freed only after the transfer, because libcurl reads it while the request
    // is sent.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (status > 0) return static_cast<int>(status);
    if (!rc) return base::FailWrap("curl", rc.error());
    return base::Fail(std::string("curl: ") + curl_easy_strerror(*rc));
  }

 private:
  int64_t timeoutMs_;
};

base::PlainMutex lidMutex;
int64_t lidCounter GUARDED_BY(lidMutex) = 0;

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(int64_t timeoutMs) { return std::make_shared<curlClient>(timeoutMs); }

std::shared_ptr<Client> NewClient(int64_t port) {
  std::string base;
  if (port > 0 && port <= 65535) base = "http://127.0.0.1:" + std::to_string(port);
  return std::make_shared<Client>(std::move(base), NewHTTPClient());
}

// Accepts an optional sign followed only by digits. Spaces, trailing text or overflow give 0, but
// "-5" comes back as -5 and NewClient then treats it as off.
int64_t PortFromEnvironment() {
  const char* v = std::getenv("SHPI_PORT");
  if (!v || !*v) return 0;
  const char* p = v;
  if (*p == '+' || *p == '-') ++p;
  if (!*p) return 0;
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return 0;
  errno = 0;
  // Parses from v rather than p, so the sign is kept.
  long long n = std::strtoll(v, nullptr, 10);
  if (errno == ERANGE) return 0;
  return n;
}

namespace {
// Built while the process starts, before anything can send through it.
const std::shared_ptr<Client> defaultClient = NewClient(PortFromEnvironment());
}  // namespace

const std::shared_ptr<Client>& DefaultClient() { return defaultClient; }

int64_t GetNextLid() {
  base::LockGuard g(lidMutex);
  // Post-increment, so the first call returns 0.
  return lidCounter++;
}

std::string formatEventTime(double unixMillis) {
  char buf[64];
  // "%e" keeps six decimals, so 1734192123456.0 becomes "1.734192e+12".
  std::snprintf(buf, sizeof buf, "%e", unixMillis);
  return buf;
}

template <class T>
void Client::send(const std::string& path, const T& payload) {
  // A client that is switched off marshals nothing and sends nothing.
  if (baseURL_.empty() || !httpClient_) return;
  auto body = base::json::Marshal(payload);
  if (!body) return;
  // The status and any error from Do are discarded.
  HTTPRequest req{"POST", baseURL_ + path, {{"Content-Type", "application/json"}}, std::move(*body)};
  (void)httpClient_->Do(req);
}

void Client::AddPeerConnection(int64_t lid, const std::string& url, const base::json::Json& configuration) {
  // The configuration is dumped to text, so the listener receives it as a JSON string inside a
  // string field. pid and rid are always 0.
  send("/add-peer-connection", AddPeerConnectionEvent{lid, 0, 0, base::json::Dump(configuration), url});
}

void Client::PeerConnectionUpdated(int64_t lid, const std::string& eventType, const std::string& eventValue) {
  // Dividing nanoseconds by 1e6 gives milliseconds since the epoch, with a fraction.
  double ms = static_cast<double>(base::Time::Now().UnixNanos()) / 1e6;
  send("/update-peer-connection", PeerConnectionUpdateEvent{lid, 0, formatEventTime(ms), eventType, eventValue});
}

void Client::RemovePeerConnection(int64_t lid) { send("/remove-peer-connection", RemovePeerConnectionUpdate{lid, 0}); }

}  // namespace streamhop::webrtcinternals
