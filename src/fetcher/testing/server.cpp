/*
 * Runs the loopback test server and test proxy on a LoopbackAcceptor, which owns the listening
 * socket and one thread per connection. Each serve reads one request head and body, records it and
 * answers once; the acceptor thread then closes the connection. TestServer takes a reply from its
 * queue or handler under its mutex and signals waiters. It then writes, delays, hangs or truncates
 * as the reply asks, wrapping each socket in TLS when a context was built around a fresh
 * self-signed certificate. TestProxy records each request line, connects to a loopback target and
 * pipes bytes both ways, rewriting absolute-form requests to origin form. Stop must finish before
 * the state the serves use is destroyed.
 */
#include "fetcher/testing/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/strings.h"

namespace streamhop::fetcher::testing {
namespace {

using base::EqualFold;

// The address is zero-initialised, so port 0 is bound and the kernel picks a free port, which
// getsockname reads back into *port.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // SO_REUSEADDR lets a new run bind while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits for a connection while checking the stop flag; -1 once stopped.
int AcceptOrStop(int lfd, const std::atomic<bool>& stop) {
  // Polls in 20 ms slices so a Stop is seen within about that time; a failed accept simply loops
  // again.
  while (!stop.load()) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

// Reason phrases the test server writes; any code not listed goes out as "Status".
const char* Phrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // Returns the count read, or -1 for end of stream and for any error alike, so callers treat both
  // as the end.
  long Read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : -1;
  }
  // Loops over partial writes; MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE, and
  // the first write that sends nothing returns false.
  bool Write(std::string_view s) {
    while (!s.empty()) {
      long w =
          ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size())) : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      s.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

// Reads one request head ("...\r\n\r\n"), keeping any extra bytes in buf.
bool ReadHead(Conn& c, std::string& buf, std::string& head, const std::atomic<bool>& stop) {
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // head keeps the CRLF ending the last header so every line ends in CRLF for ParseHeaders;
      // the blank line is dropped and any bytes after it stay in buf as the start of the body.
      head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      return true;
    }
    if (stop.load()) return false;
    // SSL may hold decrypted bytes that poll on the socket cannot see, so it polls only when
    // nothing is pending; a poll timeout just rechecks stop.
    if (!c.ssl || SSL_pending(c.ssl) == 0) {
      pollfd p{c.fd, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r == 0) continue;
      if (r < 0) return false;
    }
    char tmp[4096];
    long n = c.Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    // Gives up once more than 1 MiB has arrived without a complete head.
    if (buf.size() > (1u << 20)) return false;
  }
}

// Puts the request line into *firstLine and returns name/value pairs with leading spaces dropped
// from values, skipping lines with no colon. Relies on every line, the last one included, ending
// in CRLF, as ReadHead leaves it.
std::vector<Header> ParseHeaders(std::string_view head, std::string* firstLine) {
  std::vector<Header> out;
  size_t pos = head.find("\r\n");
  *firstLine = std::string(head.substr(0, pos));
  pos += 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return out;
}

// Letter case is ignored, and the first match wins when a header repeats.
const std::string* Find(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& [k, v] : hs)
    if (EqualFold(k, name)) return &v;
  return nullptr;
}

// A fresh P-256 key and self-signed certificate for 127.0.0.1 and localhost.
void MakeCert(EVP_PKEY** keyOut, X509** certOut) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now, so a clock that is slightly behind still accepts
  // it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24L * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, so the certificate signs itself.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, val] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                          std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, val);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  *keyOut = key;
  *certOut = x;
}

}  // namespace

// Listens before the thread starts, so Port is valid as soon as Start returns.
void LoopbackAcceptor::Start(std::function<void(int fd)> serve) {
  serve_ = std::move(serve);
  listenFd_ = ListenLoopback(&port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void LoopbackAcceptor::Stop() {
  // exchange lets only the first call proceed, so the destructor's call after an explicit Stop
  // does nothing.
  if (stop_.exchange(true) || !acceptor_.joinable()) return;
  // Joining the acceptor first means no serve thread is added while the list is taken.
  acceptor_.join();
  // Joined outside the lock: each serve takes it as it ends.
  std::vector<std::thread> threads;
  {
    base::LockGuard g(mu_);
    // shutdown wakes serves blocked in reads or polls; each fd is closed by its own thread.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

void LoopbackAcceptor::acceptLoop() {
  for (;;) {
    int fd = AcceptOrStop(listenFd_, stop_);
    if (fd < 0) return;
    // The fd and its thread are added under one lock, and the new thread's erase waits on that
    // lock until both are in place.
    base::LockGuard g(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      {
        base::LockGuard g2(mu_);
        std::erase(fds_, fd);
      }
      ::close(fd);
    });
  }
}

const std::string* RecordedRequest::Get(std::string_view name) const { return Find(headers, name); }

// Holds the OpenSSL server context, which stays null for plain servers; it is freed with the
// server.
struct TestServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

TestServer::TestServer() : TestServer(Options{}) {}

// The body runs after every member exists, so serves started by accept_ can read impl_->ctx.
TestServer::TestServer(Options opts) : opts_(opts), impl_(std::make_unique<Impl>()) {
  if (opts_.tls) {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    MakeCert(&key, &cert);
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    // The context keeps its own references to certificate and key, so the local ones are released
    // below.
    SSL_CTX_use_certificate(impl_->ctx, cert);
    SSL_CTX_use_PrivateKey(impl_->ctx, key);
    // The certificate goes to a unique temporary file that clients can load as a CA bundle; the
    // destructor unlinks it.
    char path[] = "/tmp/testserver-ca-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    FILE* f = ::fdopen(fd, "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    caFile_ = path;
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  accept_.Start([this](int fd) { serve(fd); });
}

TestServer::~TestServer() {
  // Stopping first waits for every serve before the members they use are destroyed.
  accept_.Stop();
  if (!caFile_.empty()) ::unlink(caFile_.c_str());
}

std::string TestServer::URL() const {
  return std::string(opts_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(accept_.Port());
}

void TestServer::Push(Reply r) {
  base::LockGuard g(mu_);
  replies_.push_back(std::move(r));
}

void TestServer::SetHandler(std::function<Reply(const RecordedRequest&)> h) {
  base::LockGuard g(mu_);
  handler_ = std::move(h);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  base::LockGuard g(mu_);
  return requests_;
}

size_t TestServer::RequestCount() const {
  base::LockGuard g(mu_);
  return requests_.size();
}

bool TestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  base::UniqueLock lk(mu_);
  // serve notifies after each recorded request; the result is false if fewer than n arrived within
  // timeout.
  return cv_.wait_for(lk, timeout, [&]() REQUIRES(mu_) { return requests_.size() >= n; });
}

// Polls the atomic counter every 2 ms until it reaches n or the time runs out.
bool TestServer::WaitForClientClosedHangs(int n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (clientClosedHangs_.load() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return clientClosedHangs_.load() >= n;
}

// Counts itself in open_ through a guard that decrements on every return path, including a failed
// handshake.
void TestServer::serve(int fd) {
  ++open_;
  struct Closed {
    std::atomic<int>& open;
    ~Closed() { --open; }
  } closed{open_};
  Conn c{fd, nullptr};
  if (impl_->ctx) {
    c.ssl = SSL_new(impl_->ctx);
    SSL_set_fd(c.ssl, fd);
    // A failed handshake ends the connection without recording anything.
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      return;
    }
  }
  std::string buf, head;
  if (ReadHead(c, buf, head, accept_.Stopping())) {
    RecordedRequest rec;
    std::string first;
    rec.headers = ParseHeaders(head, &first);
    // Splits "METHOD target VERSION" at its first and last space; a line with a single space gives
    // an empty target.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    rec.method = first.substr(0, sp1);
    rec.target = sp2 > sp1 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
    // With no '?', q is npos: path takes the whole target and query stays empty.
    size_t q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
    size_t want = 0;
    // strtoul gives 0 for a value that is not a number, so such a request, like one without the
    // header, is read with an empty body.
    if (const std::string* cl = rec.Get("Content-Length")) want = std::strtoul(cl->c_str(), nullptr, 10);
    bool ok = true;
    // Reads until the announced length is held; bytes beyond it are cut off below.
    while (buf.size() < want) {
      char tmp[65536];
      long n = c.Read(tmp, sizeof tmp);
      if (n <= 0) {
        ok = false;
        break;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (ok) {
      rec.body = buf.substr(0, want);
      Reply reply;
      std::function<Reply(const RecordedRequest&)> handler;
      bool queued = false;
      {
        base::LockGuard g(mu_);
        requests_.push_back(rec);
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
          queued = true;
        } else {
          // The handler is copied and called after the lock is released, so it runs without
          // holding mu_.
          handler = handler_;
        }
      }
      // Waiters wake once the request is recorded, before the reply is written.
      cv_.notify_all();
      if (!queued && handler) reply = handler(rec);
      if (reply.delay.count() > 0) {
        auto until = std::chrono::steady_clock::now() + reply.delay;
        // Sleeps in 2 ms steps so Stop cuts the delay short.
        while (!accept_.Stopping() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // announce writes a head whose length disagrees with the body sent; both it and hang then
      // wait for the client to act.
      if (reply.hang || reply.announce) {
        if (reply.announce) {
          c.Write("HTTP/1.1 " + std::to_string(reply.status) + " " + Phrase(reply.status) +
                  "\r\nContent-Length: " + std::to_string(*reply.announce) + "\r\n\r\n" + reply.body);
        }
        // Any readable event (data or end of stream) means the client gave up.
        while (!accept_.Stopping()) {
          pollfd p{fd, POLLIN, 0};
          // The counter rises only when the client sends data or closes, not when Stop ends the
          // wait.
          if (::poll(&p, 1, 10) > 0) {
            ++clientClosedHangs_;
            break;
          }
        }
      } else {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                          (reply.reason.empty() ? Phrase(reply.status) : reply.reason) + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        // truncate announces 100 bytes more than are sent, so the Connection: close below leaves
        // the client short; a "{}" body is announced as 102.
        size_t announced = reply.body.size() + (reply.truncate ? 100 : 0);
        // Content-Length is left out for 204 and for codes below 200.
        if (reply.status != 204 && reply.status >= 200) out += "Content-Length: " + std::to_string(announced) + "\r\n";
        out += "Connection: close\r\n\r\n";
        // A 204 gets no body even when the reply holds one.
        if (reply.status != 204) out += reply.body;
        c.Write(out);
      }
    }
  }
  // Sends close_notify before freeing; the socket itself is closed by the acceptor thread.
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
}

// ---- proxy ----

TestProxy::TestProxy() {
  accept_.Start([this](int fd) { serve(fd); });
}

TestProxy::~TestProxy() { accept_.Stop(); }

std::vector<std::string> TestProxy::RequestLines() const {
  base::LockGuard g(mu_);
  return lines_;
}

// No TLS here: a CONNECT tunnel passes the client's TLS bytes through untouched.
void TestProxy::serve(int fd) {
  Conn c{fd, nullptr};
  std::string buf, head, first;
  int up = -1;
  if (ReadHead(c, buf, head, accept_.Stopping())) {
    // Only the request line is used; the header lines are forwarded as raw text.
    ParseHeaders(head, &first);
    {
      base::LockGuard g(mu_);
      lines_.push_back(first);
    }
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    std::string method = first.substr(0, sp1);
    std::string target = sp2 > sp1 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
    std::string hostport;
    std::string rewritten;
    if (method == "CONNECT") {
      hostport = target;
    } else if (target.starts_with("http://")) {
      std::string rest = target.substr(7);
      size_t slash = rest.find('/');
      hostport = rest.substr(0, slash);
      std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
      rewritten = method + " " + path + " " + first.substr(sp2 + 1) + head.substr(head.find("\r\n")) + "\r\n";
    }
    size_t colon = hostport.rfind(':');
    std::string host = hostport.substr(0, colon);
    // Without a port, 80 is used.
    int port = colon == std::string::npos ? 80 : std::atoi(hostport.c_str() + colon + 1);
    // Only loopback hosts are dialled; any other host, or a refused connect, gets 502.
    if (host == "127.0.0.1" || host == "localhost") {
      up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        up = -1;
      }
    }
    if (up < 0) {
      c.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      if (method == "CONNECT") {
        // After this 200 the client starts TLS with the target through the tunnel.
        c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
      } else {
        ::send(up, rewritten.data(), rewritten.size(), MSG_NOSIGNAL);
      }
      // Bytes read past the head, such as a request body or the start of a TLS handshake, are
      // forwarded before piping starts.
      if (!buf.empty()) ::send(up, buf.data(), buf.size(), MSG_NOSIGNAL);
      // Pipe both ways until either side ends.
      pollfd ps[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      char tmp[16384];
      bool done = false;
      while (!done && !accept_.Stopping()) {
        // A 20 ms timeout lets the loop notice Stop.
        if (::poll(ps, 2, 20) <= 0) continue;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(ps[i].fd, tmp, sizeof tmp, 0);
          // End of stream, an error or a short send on either side ends the pipe for both.
          if (n <= 0 || ::send(ps[1 - i].fd, tmp, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
        }
      }
      ::close(up);
    }
  }
}

}  // namespace streamhop::fetcher::testing
