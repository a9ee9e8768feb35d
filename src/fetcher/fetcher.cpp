/*
 * Sends one backend request through a libcurl easy handle with the client's credentials attached,
 * and reads the whole answer. Do copies origin, cookie and user agent under a shared lock. It then
 * parses the cookie, splits the URL, loads the cookie jar into the handle, builds the header list
 * and sets the method, and hands the handle to Perform, which waits under the request's context.
 * Answer turns the finished transfer into a Response and keeps failures that come after the status
 * line as a body error. Update and UpdateUserAgent may run on any thread meanwhile; the other
 * settings are fixed when the fetcher is built.
 */
#include "fetcher/fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "base/trim.h"
#include "fetcher/cookie.h"
#include "fetcher/jar.h"
#include "fetcher/multi.h"
#include "fetcher/proxy.h"
#include "fetcher/transfer.h"
#include "fetcher/url.h"

namespace streamhop::fetcher {
namespace {

using base::EqualFold;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Uses the same set as the cookie name test: visible ASCII minus the HTTP separators.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool SafeHeaderValue(std::string_view v) {
  // Rejects values with CR, LF or NUL, which would otherwise split or cut the header line.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Answers from this size on leave memory worth handing back.
constexpr size_t kTrimAfterBytes = 1u << 20;

// The request's header lines for curl (its user agent set on h instead), or the first field
// that may not go out.
base::Result<HeaderList> HeaderLines(CURL* h, const Request& req) {
  HeaderList list(nullptr, &curl_slist_free_all);
  // curl_slist_append returns the new list head, so the owner is released and reset to hold
  // whatever the call returned.
  auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k) || !SafeHeaderValue(v))
      return base::Fail("failed to make request to API: invalid header field \"" + k + "\"");
    if (EqualFold(k, "Content-Type")) hasContentType = true;
    if (EqualFold(k, "User-Agent")) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, v.c_str());
      continue;
    }
    // curl sends "Name;" as a header with an empty value, while "Name:" would remove the header
    // instead.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  add("Expect:");  // no 100-continue round trip for larger bodies
  // Removes the Content-Type that curl adds on its own to POST bodies, so a request without one
  // set carries none.
  if (!hasContentType) add("Content-Type:");
  return list;
}

// The method, and the body that goes with it.
void SetMethod(CURL* h, const Request& req) {
  // A GET with a body falls through to the last branch and goes out as POST data with the verb
  // replaced.
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // A non-null empty buffer with size zero makes curl send an empty body rather than read one
      // through a callback.
      static const char kEmpty[] = "";
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kEmpty);
    }
    // The custom verb replaces POST on the request line and keeps the body settings above; a
    // bodiless DELETE gets only this.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// The answer of a finished transfer: a failure before the status line fails the call, one
// after it is the body's.
base::Result<Response> Answer(CURL* h, CURLcode result, detail::Transfer& t, const char* errbuf, size_t maxBodyBytes,
                              base::Duration trimQuiet) {
  std::optional<base::Error> bodyError;
  if (result != CURLE_OK) {
    // A body stopped by the size limit is reported with the limit, e.g. "response body exceeds
    // 1024 bytes", instead of curl's text.
    std::string why = t.tooLarge ? "response body exceeds " + std::to_string(maxBodyBytes) + " bytes"
                                 : (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
    // If no status line has arrived yet, as with a refused connection, the whole call fails rather
    // than the body read.
    if (!t.headersDone) return base::Fail("failed to make request to API: " + why);
    bodyError = base::Error(why);
  }
  Response resp;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.StatusCode = static_cast<int>(code);
  // Uses the status text from the status line when it was captured; otherwise the code plus the
  // standard reason phrase, e.g. "404 Not Found".
  resp.Status =
      t.statusText.empty() ? std::to_string(code) + " " + detail::ReasonPhrase(static_cast<int>(code)) : t.statusText;
  // What a large answer held is worth handing back once it is freed.
  if (t.tooLarge || t.body.Size() >= kTrimAfterBytes) base::Trimmer::Process().Note(trimQuiet);
  // A body that failed is never read: it is not copied out either.
  if (bodyError) t.body.Drop();
  resp.Body = t.body.Take();
  resp.bodyError = std::move(bodyError);
  return resp;
}

}  // namespace

const std::string* Request::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return &v;
  return nullptr;
}

void Request::Set(std::string name, std::string value) {
  // Every earlier value under any letter case is removed, so Set("origin", …) followed by
  // Get("Origin") finds exactly one value.
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

base::Result<Request> NewRequest(const base::ContextPtr& ctx, const std::string& method, const std::string& url,
                                 std::optional<std::string> body) {
  if (!IsToken(method)) return base::Fail("invalid method \"" + method + "\"");
  auto parts = detail::SplitUrl(url);
  if (!parts) return std::unexpected(parts.error());
  Request r;
  r.ctx = ctx ? ctx : base::Background();
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return r;
}

AuthenticatedFetcher::AuthenticatedFetcher() : jar_(std::make_unique<detail::CookieJar>()) {}
AuthenticatedFetcher::~AuthenticatedFetcher() = default;

void AuthenticatedFetcher::Update(const std::string& origin, const std::string& cookie) {
  base::LockGuard lk(mu_);
  origin_ = origin;
  cookie_ = cookie;
}

void AuthenticatedFetcher::UpdateUserAgent(const std::string& userAgent) {
  base::LockGuard lk(mu_);
  userAgent_ = userAgent;
}

AuthenticatedFetcher::Credentials AuthenticatedFetcher::snapshot() const {
  base::SharedLock lk(mu_);
  return Credentials{origin_, cookie_, userAgent_};
}

base::Result<Response> AuthenticatedFetcher::Do(Request req) {
  // Copies the credentials so the lock is released before any network wait, which lets Update run
  // during a slow call.
  const Credentials cred = snapshot();
  const base::ContextPtr ctx = req.ctx ? req.ctx : base::Background();

  // The cookie is parsed before the Origin check, so an empty origin with an empty cookie reports
  // "blank cookie".
  auto cookies = ParseCookieHeader(cred.cookie);
  if (!cookies) return base::FailWrap("failed to parse cookies", cookies.error());

  auto parts = detail::SplitUrl(req.url);
  if (!parts) return base::FailWrap("failed to make request to API", parts.error());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return base::Fail("failed to make request to API: out of memory");
  CURL* h = easy.get();
  // The one jar serves every call and keeps cookies the backend set; the client cookies are given
  // to it anew each call.
  jar_->Use(h, *cookies, *parts);

  if (cred.origin.empty()) return base::Fail("missing Origin header");
  // Set after the caller's headers, so the fetcher's origin and user agent replace any the request
  // carried.
  req.Set("Origin", cred.origin);
  if (!cred.userAgent.empty()) req.Set("User-Agent", cred.userAgent);
  auto list = HeaderLines(h, req);
  if (!list) return std::unexpected(list.error());

  char errbuf[CURL_ERROR_SIZE] = {0};
  detail::Transfer t;
  // head marks a HEAD request, whose declared length brings no body, so the transfer does not
  // refuse it.
  t.maxBody = maxBodyBytes_;
  t.head = req.method == "HEAD";
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back as their own status, which the JSON round trip treats as non-200.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as built, dot segments included
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Only gzip is offered; curl inflates it, and the tests show the size limit applying to the
  // inflated bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  detail::Attach(h, t);
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  const std::string upperProxy = detail::UpperHttpProxy(parts->scheme);
  if (!upperProxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, upperProxy.c_str());
  SetMethod(h, req);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list->get());

  auto result = Perform(ctx, h);
  if (!result) {
    // An ended context is reported in place of curl's error, so callers can match Canceled or
    // DeadlineExceeded.
    if (ctx->Err()) return base::FailWrap("failed to make request to API", *ctx->Err());
    return base::FailWrap("failed to make request to API", result.error());
  }
  return Answer(h, *result, t, errbuf, maxBodyBytes_, trimQuiet_);
}

// Carrying the value as payload lets base::As find it even after further wrapping.
base::Error UnexpectedStatusError::ToError() const { return base::Error::WithPayload(Message(), *this); }

std::shared_ptr<AuthenticatedFetcher> NewAuthenticatedFetcher(std::vector<Option> options) {
  auto f = std::make_shared<AuthenticatedFetcher>();
  // Options run in order, so a later option overrides an earlier one on the same setting.
  for (auto& o : options) o(*f);
  return f;
}

Option WithMaxBodyBytes(size_t n) {
  return [n](AuthenticatedFetcher& f) { f.SetMaxBodyBytes(n); };
}
Option WithCAFile(std::string path) {
  return [path](AuthenticatedFetcher& f) { f.SetCAFile(path); };
}

}  // namespace streamhop::fetcher
