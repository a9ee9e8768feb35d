// HTTP clients for the server's tests: a blocking OpenSSL client for raw bytes over TLS, and a
// libcurl request helper.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace streamhop::router::testing {

// A blocking TLS client that sends and reads raw bytes and can vanish without a goodbye.
class TLSClient {
 public:
  // Writes to a connection the server dropped must fail, not kill the test.
  TLSClient() { ::signal(SIGPIPE, SIG_IGN); }
  TLSClient(const TLSClient&) = delete;
  ~TLSClient() { Abort(); }

  bool Connect(uint16_t port, bool tls = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ApplyReadTimeout(readTimeout_);
    if (!tls) return true;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    int rc;
    do {
      errno = 0;
      rc = SSL_connect(ssl_);
    } while (rc != 1 && errno == EINTR);
    return rc == 1;
  }
  X509* PeerCert() { return SSL_get1_peer_certificate(ssl_); }
  // The connection's own port; 0 when not connected.
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  bool Write(const std::string& data) {
    if (!ssl_) return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // How long a read waits for bytes before it gives up (5 s unless set); for the connect's
  // handshake too.
  void SetReadTimeout(std::chrono::milliseconds t) {
    readTimeout_ = t;
    if (fd_ >= 0) ApplyReadTimeout(t);
  }
  // Up to n bytes; "" on end or time-out, which TimedOut tells apart.
  std::string Read(size_t n = 65536) {
    std::string buf(n, '\0');
    int got, err;
    // A process stopped and continued (a busy machine's job control, a debugger) sees its
    // waits with a receive time-out end early.
    do {
      errno = 0;
      got = ssl_ ? SSL_read(ssl_, buf.data(), static_cast<int>(n)) : static_cast<int>(::recv(fd_, buf.data(), n, 0));
      err = errno;
    } while (got < 0 && err == EINTR);
    timedOut_ = false;
    if (got <= 0) {
      const int kind = ssl_ ? SSL_get_error(ssl_, got) : SSL_ERROR_SYSCALL;
      timedOut_ = got < 0 &&
                  (kind == SSL_ERROR_WANT_READ || (kind == SSL_ERROR_SYSCALL && (err == EAGAIN || err == EWOULDBLOCK)));
      return "";
    }
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
  // Whether the last read that returned nothing gave up waiting, rather than met the stream's
  // end or a reset.
  bool TimedOut() const { return timedOut_; }
  // True when for `wait` nothing came and the connection stayed open.
  bool QuietFor(std::chrono::milliseconds wait) {
    const std::chrono::milliseconds before = readTimeout_;
    SetReadTimeout(wait);
    std::string got = Read();
    const bool quiet = got.empty() && timedOut_;
    SetReadTimeout(before);
    return quiet;
  }
  // Exactly n bytes, or fewer when the stream ends.
  std::string ReadN(size_t n) {
    std::string out;
    while (out.size() < n) {
      std::string part = Read(n - out.size());
      if (part.empty()) break;
      out += part;
    }
    return out;
  }
  // Reads until the server closes (or time-out).
  std::string ReadAll() {
    std::string out;
    for (;;) {
      std::string part = Read();
      if (part.empty()) return out;
      out += part;
    }
  }
  // Reads until the text contains marker.
  std::string ReadUntil(const std::string& marker) {
    std::string out;
    while (out.find(marker) == std::string::npos) {
      std::string part = Read(1);
      if (part.empty()) break;
      out += part;
    }
    return out;
  }
  // Says it is done sending, as a client that gives up does (close_notify, then FIN), and stays
  // able to read.
  void HalfClose() {
    if (ssl_) SSL_shutdown(ssl_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  // Drops the connection at once: no close_notify, no close frame.
  void Abort() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void ApplyReadTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds readTimeout_{5000};
  bool timedOut_ = false;
};

// For a server in this process: how many of the bytes a client sent its end of the connection
// still holds unread, found among the process's descriptors; nullopt once it is closed.
inline std::optional<int> UnreadByServer(const TLSClient& c, uint16_t serverPort) {
  const uint16_t clientPort = c.LocalPort();
  for (int fd = 0; fd < 4096 && clientPort != 0; fd++) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != serverPort)
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || ntohs(peer.sin_port) != clientPort) continue;
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) == 0) return n;
  }
  return std::nullopt;
}

struct HTTPResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::vector<std::string> headerNames;        // lower-case, in order
  long newConnections = 0;
  bool Has(const std::string& h) const { return headers.count(h) > 0; }
};

struct HTTPOptions {
  std::string method = "GET";
  std::optional<std::string> body;
  std::vector<std::string> headers;
  bool chunked = false;
  long timeoutMs = 10000;
};

inline HTTPResult DoHTTP(CURL* h, const std::string& url, const HTTPOptions& o = {}) {
  HTTPResult res;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeoutMs);
  if (o.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (o.method != "GET" || o.body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  if (o.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, o.body->c_str());
    if (!o.chunked) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& hd : o.headers) list = curl_slist_append(list, hd.c_str());
  if (o.chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(
      h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        auto* r = static_cast<HTTPResult*>(ud);
        std::string line(p, s * n);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          std::string value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
          while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
          r->headers[name] = value;
          r->headerNames.push_back(name);
        }
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &res);
  res.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &res.newConnections);
  curl_slist_free_all(list);
  return res;
}

inline HTTPResult DoHTTP(const std::string& url, const HTTPOptions& o = {}) {
  CURL* h = curl_easy_init();
  HTTPResult r = DoHTTP(h, url, o);
  curl_easy_cleanup(h);
  return r;
}

}  // namespace streamhop::router::testing
