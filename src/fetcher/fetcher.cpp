#include "fetcher/fetcher.h"

#include <curl/curl.h>

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/strings.h"
#include "base/task.h"
#include "base/timer.h"
#include "fetcher/cookie.h"
#include "fetcher/multi.h"

namespace streamhop::fetcher {
namespace {

using base::EqualFold;

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool SafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const char* ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct UrlParts {
  std::string scheme, host, path;
};

base::Result<UrlParts> SplitUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return base::Fail("out of memory");
  UrlParts out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    std::string msg = curl_url_strerror(rc);
    curl_url_cleanup(u);
    return base::Fail("parse \"" + url + "\": " + msg);
  }
  auto part = [&](CURLUPart what, std::string& dst) {
    char* v = nullptr;
    if (curl_url_get(u, what, &v, 0) == CURLUE_OK && v) {
      dst = v;
      curl_free(v);
    }
  };
  part(CURLUPART_SCHEME, out.scheme);
  part(CURLUPART_HOST, out.host);
  part(CURLUPART_PATH, out.path);
  curl_url_cleanup(u);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::transform(out.host.begin(), out.host.end(), out.host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// curl reads http_proxy, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY and no_proxy/NO_PROXY
// itself; it ignores the upper-case HTTP_PROXY, which the standard set also names (outside
// CGI, where that name can be forged by a request header).
std::string UpperHttpProxy(const std::string& scheme) {
  if (scheme != "http") return "";
  if (std::getenv("http_proxy") || std::getenv("REQUEST_METHOD")) return "";
  return Getenv("HTTP_PROXY");
}

// The body as it arrives: a small one in a string, a larger one in blocks mapped from the
// system for it alone, so that it grows only with what came, never copies what it holds, and
// goes back to the system when the call is over. Blocks taken from the allocator instead stay
// with its per-thread arenas once freed (and one freed large string raises the point from
// which it keeps what it is given back).
class BodyBuffer {
 public:
  static constexpr size_t kSmall = 64u << 10;
  static constexpr size_t kBlock = 1u << 20;

  size_t Size() const { return size_; }
  // False when the system has no memory for it.
  bool Append(const char* data, size_t len) {
    if (blocks_.empty() && small_.size() + len <= kSmall) {
      small_.append(data, len);
      size_ += len;
      return true;
    }
    while (len > 0) {
      if (blocks_.empty() || used_ == kBlock) {
        void* m = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        blocks_.emplace_back(static_cast<char*>(m));
        used_ = 0;
      }
      const size_t n = std::min(len, kBlock - used_);
      std::memcpy(blocks_.back().get() + used_, data, n);
      used_ += n;
      size_ += n;
      data += n;
      len -= n;
    }
    return true;
  }
  std::string Take() {
    std::string out = std::move(small_);
    if (!blocks_.empty()) {
      out.reserve(size_);
      for (size_t i = 0; i < blocks_.size(); i++)
        out.append(blocks_[i].get(), i + 1 == blocks_.size() ? used_ : kBlock);
    }
    Drop();
    return out;
  }
  void Drop() {
    small_ = std::string();
    blocks_.clear();
    size_ = used_ = 0;
  }

 private:
  struct Unmap {
    void operator()(char* p) const { ::munmap(p, kBlock); }
  };
  std::string small_;
  std::vector<std::unique_ptr<char, Unmap>> blocks_;
  size_t used_ = 0;  // of the last block
  size_t size_ = 0;
};

struct Transfer {
  size_t maxBody = 0;
  bool head = false;
  BodyBuffer body;
  bool tooLarge = false;
  bool headersDone = false;
  int lastStatus = 0;
  std::string statusText;
  std::optional<uint64_t> declaredLength;
  bool encoded = false;  // a Content-Encoding other than identity: the declared length is not the body's
};

size_t WriteCb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.Size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  if (!t->body.Append(data, len)) return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  return len;
}

// The value of a header line when its name is `name`.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' || !EqualFold(line.substr(0, name.size()), name))
    return std::nullopt;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

size_t HeaderCb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headersDone = false;
    t->statusText.clear();
    t->declaredLength.reset();
    t->encoded = false;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int code = 0;
    size_t i = 0;
    while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])))
      code = code * 10 + (rest[i++] - '0');
    t->lastStatus = code;
    std::string_view reason = rest.substr(i);
    while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
    t->statusText =
        std::to_string(code) + " " + (reason.empty() ? std::string(ReasonPhrase(code)) : std::string(reason));
  } else if (line == "\r\n" || line == "\n") {
    if (t->lastStatus >= 200) {
      t->headersDone = true;
      // An answer that declares more than the limit is refused before any of it is read.
      const bool bodyFollows = !t->head && t->lastStatus != 204 && t->lastStatus != 304;
      if (bodyFollows && !t->encoded && t->declaredLength && *t->declaredLength > t->maxBody) {
        t->tooLarge = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
      }
    }
  } else if (auto v = HeaderValue(line, "Content-Length")) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && end == v->data() + v->size()) t->declaredLength = n;
  } else if (auto v = HeaderValue(line, "Content-Encoding")) {
    t->encoded = !v->empty() && !EqualFold(*v, "identity");
  }
  return size * n;
}

// Answers from this size on leave memory worth handing back.
constexpr size_t kTrimAfterBytes = 1u << 20;

// Freed blocks of large answers stay with the allocator's per-thread arenas, which give back
// only what lies at their top: once large answers have been quiet for a while, the free memory
// is handed back to the system, on the blocking pool so that no worker waits on the arenas.
class Trimmer {
 public:
  static Trimmer& Get() {
    static auto* t = new Trimmer();  // lives as long as the workers
    return *t;
  }
  void Note(base::Duration quiet) {
    base::LockGuard g(mu_);
    due_ = base::Clock::now() + quiet;
    if (armed_) return;
    armed_ = true;
    alarm_.ArmBy(due_);
  }

 private:
  Trimmer() : alarm_([this] { Fire(); }, base::NextWorker()) {}
  void Fire() {
    {
      base::LockGuard g(mu_);
      if (base::Clock::now() < due_) {
        alarm_.ArmBy(due_);  // still busy: wait for the end of the burst
        return;
      }
      armed_ = false;
    }
    base::Go([] {
      base::RunBlocking([] {
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
      });
    });
  }

  base::PlainMutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;
  base::Clock::time_point due_ GUARDED_BY(mu_){};
  base::Alarm alarm_;
};

void NoteLargeAnswer(base::Duration quiet) { Trimmer::Get().Note(quiet); }

}  // namespace

const std::string* Request::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return &v;
  return nullptr;
}

void Request::Set(std::string name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

base::Result<Request> NewRequest(const base::ContextPtr& ctx, const std::string& method, const std::string& url,
                                 std::optional<std::string> body) {
  if (!IsToken(method)) return base::Fail("invalid method \"" + method + "\"");
  auto parts = SplitUrl(url);
  if (!parts) return std::unexpected(parts.error());
  Request r;
  r.ctx = ctx ? ctx : base::Background();
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return r;
}

// The process-wide cookie store, shared by every call's easy handle.
struct AuthenticatedFetcher::Jar {
  CURLSH* share = nullptr;
  // Taken and released by curl around its own shared data; they guard nothing of ours.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Jar() {
    CurlGlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Jar() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Jar*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Jar*>(user)->locks[data].unlock(); }
};

AuthenticatedFetcher::AuthenticatedFetcher() : jar_(std::make_unique<Jar>()) {}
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
  const Credentials cred = snapshot();
  const base::ContextPtr ctx = req.ctx ? req.ctx : base::Background();

  auto cookies = ParseCookieHeader(cred.cookie);
  if (!cookies) return base::FailWrap("failed to parse cookies", cookies.error());

  auto parts = SplitUrl(req.url);
  if (!parts) return base::FailWrap("failed to make request to API", parts.error());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return base::Fail("failed to make request to API: out of memory");
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_SHARE, jar_->share);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk

  // The client's cookies become host-only cookies of the backend's host (session lifetime),
  // replacing earlier ones of the same name, host and path.
  // They are marked secure where the connection counts as secure (https, or loopback, which
  // curl treats as a secure context): curl keeps "__Secure-" and "__Host-" cookies only then.
  const std::string cookiePath = DefaultCookiePath(parts->path);
  const bool secure =
      parts->scheme == "https" || parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == "::1";
  for (const auto& c : *cookies) {
    const std::string path = c.Name.starts_with("__Host-") ? "/" : cookiePath;
    std::string line =
        parts->host + "\tFALSE\t" + path + (secure ? "\tTRUE" : "\tFALSE") + "\t0\t" + c.Name + "\t" + c.Value;
    curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());
  }

  if (cred.origin.empty()) return base::Fail("missing Origin header");
  req.Set("Origin", cred.origin);
  if (!cred.userAgent.empty()) req.Set("User-Agent", cred.userAgent);

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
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
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  add("Expect:");  // no 100-continue round trip for larger bodies
  if (!hasContentType) add("Content-Type:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.maxBody = maxBodyBytes_;
  t.head = req.method == "HEAD";
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as built, dot segments included
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  const std::string upperProxy = UpperHttpProxy(parts->scheme);
  if (!upperProxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, upperProxy.c_str());

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      static const char kEmpty[] = "";
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kEmpty);
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  auto result = Perform(ctx, h);
  if (!result) {
    if (ctx->Err()) return base::FailWrap("failed to make request to API", *ctx->Err());
    return base::FailWrap("failed to make request to API", result.error());
  }

  std::optional<base::Error> bodyError;
  if (*result != CURLE_OK) {
    std::string why = t.tooLarge ? "response body exceeds " + std::to_string(maxBodyBytes_) + " bytes"
                                 : (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*result)));
    if (!t.headersDone) return base::Fail("failed to make request to API: " + why);
    bodyError = base::Error(why);
  }
  Response resp;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.StatusCode = static_cast<int>(code);
  resp.Status = t.statusText.empty() ? std::to_string(code) + " " + ReasonPhrase(static_cast<int>(code)) : t.statusText;
  // What a large answer held is worth handing back once it is freed.
  if (t.tooLarge || t.body.Size() >= kTrimAfterBytes) NoteLargeAnswer(trimQuiet_);
  // A body that failed is never read: it is not copied out either.
  if (bodyError) t.body.Drop();
  resp.Body = t.body.Take();
  resp.bodyError = std::move(bodyError);
  return resp;
}

base::Error UnexpectedStatusError::ToError() const { return base::Error::WithPayload(Message(), *this); }

std::shared_ptr<AuthenticatedFetcher> NewAuthenticatedFetcher(std::vector<Option> options) {
  auto f = std::make_shared<AuthenticatedFetcher>();
  for (auto& o : options) o(*f);
  return f;
}

Option WithMaxBodyBytes(size_t n) {
  return [n](AuthenticatedFetcher& f) { f.SetMaxBodyBytes(n); };
}
Option WithCAFile(std::string path) {
  return [path](AuthenticatedFetcher& f) { f.SetCAFile(path); };
}

std::string generateRandomTraceID() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 35);
  std::string id(10, '0');
  for (auto& c : id) c = kAlphabet[pick(rng)];
  return id;
}

std::string RedactBodyForLog(std::string_view body) {
  static constexpr std::string_view kKey = "a=ice-pwd:";
  std::string out;
  out.reserve(body.size());
  size_t pos = 0;
  for (;;) {
    size_t at = body.find(kKey, pos);
    if (at == std::string_view::npos) {
      out.append(body.substr(pos));
      break;
    }
    out.append(body.substr(pos, at - pos + kKey.size()));
    size_t end = body.find_first_of("\r\n\\\"", at + kKey.size());
    if (end == std::string_view::npos) end = body.size();
    if (end > at + kKey.size()) out += "[redacted]";
    pos = end;
  }
  return out;
}

base::Status CheckJsonDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return base::Fail("json: nesting deeper than " + std::to_string(maxDepth));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return base::Ok();
}

base::Status DoRequestEncoded(const base::ContextPtr& ctxIn, Fetcher& fetcher, const base::log::Logger& logger,
                              const std::string& method, const std::string& url,
                              const std::optional<std::string>& reqBody,
                              const std::function<base::Status(const std::string&)>& decode) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Background();
  const std::string traceId = generateRandomTraceID();
  if (reqBody) {
    logger.Debug("Sending request", {{"url", url}, {"requestBody", RedactBodyForLog(*reqBody)}, {"traceId", traceId}});
  } else {
    logger.Debug("Sending request", {{"url", url}, {"traceId", traceId}});
  }

  auto req = NewRequest(ctx, method, url, reqBody);
  if (!req) return base::FailWrap("failed to create request", req.error());
  if (reqBody) req->Set("Content-Type", "application/json");
  req->Set("X-Orvane-Trace", traceId);

  auto resp = fetcher.Do(std::move(*req));
  if (!resp) {
    if (auto e = ctx->Err()) return base::Fail(*e);
    return base::FailWrap("failed to send request", resp.error());
  }
  if (auto e = ctx->Err()) return base::Fail(*e);
  if (resp->bodyError) return base::FailWrap("failed to read response body", *resp->bodyError);

  logger.Debug("Received response", {{"method", method},
                                     {"url", url},
                                     {"status", resp->Status},
                                     {"responseBody", RedactBodyForLog(resp->Body)},
                                     {"traceId", traceId}});

  if (resp->StatusCode != 200) return base::Fail(UnexpectedStatusError{resp->StatusCode, resp->Status}.ToError());
  if (decode) {
    auto st = CheckJsonDepth(resp->Body);
    if (st) st = decode(resp->Body);
    if (!st) return base::FailWrap("failed to decode response", st.error());
  }
  return base::Ok();
}

}  // namespace streamhop::fetcher
