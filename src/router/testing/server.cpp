/*
 * Sets up loopback test peers. WSTestServer listens on an ephemeral port and runs a detail::Server
 * whose handler records every request under mu_. It then answers 403 or upgrades the request and
 * runs the scripted behaviour on that request's thread. Record and the Wait functions share mu_
 * and cv_, so tests can block until enough requests or messages arrive. RawListener answers raw
 * TCP connections from one thread per connection. MakeCert and ProxyEnv prepare certificates and
 * the proxy environment.
 */
#include "router/testing/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/lock.h"
#include "base/log.h"
#include "router/listener.h"
#include "router/server.h"

namespace streamhop::router::testing {

// The server is shared with the serving thread, which holds its own reference.
struct WSTestServer::Impl {
  std::shared_ptr<detail::Server> server;
  std::thread serving;
};

WSTestServer::WSTestServer(Behaviour b, Accept accept, std::optional<SelfSignedCert> tls, int64_t readLimit)
    : behaviour_(std::move(b)), accept_(std::move(accept)), tls_(tls.has_value()), impl_(std::make_unique<Impl>()) {
  // Port 0 lets the kernel pick a free port, which Port() and URL() then report.
  auto l = Listener::Listen("127.0.0.1", 0);
  // The constructor has no error path, so a failed listen ends the test process.
  if (!l) std::abort();
  port_ = l->Port();
  detail::ServerConfig cfg;
  cfg.tls = tls;
  cfg.handler = [this, readLimit](Response& w, Request& r) {
    Upgrade u;
    {
      base::LockGuard g(mu_);
      // The index is the request's position in requests_, and recorded_ grows alongside it, so the
      // same index addresses the request's recorded messages.
      u.index = static_cast<int>(requests_.size());
      u.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
      u.remoteAddr = r.remoteAddr;
      u.at = std::chrono::steady_clock::now();
      requests_.push_back(u);
      // Keeps recorded_ as long as requests_, so Record(u.index) from a behaviour is always in
      // range.
      recorded_.emplace_back();
      cv_.notify_all();
    }
    // Refused and non-upgrade requests are still recorded above, so they take an index too.
    if (!r.upgradeWebSocket || (accept_ && !accept_(u))) {
      WriteError(w, "Forbidden", 403);
      return;
    }
    // A failed upgrade ends the request without running the behaviour.
    auto c = r.upgradeWebSocket(readLimit);
    if (!c) return;
    behaviour_(**c, u, *this);
    (*c)->Close();
  };
  auto s = detail::Server::Start(l->Release(), std::move(cfg));
  if (!s) std::abort();
  impl_->server = *s;
  // The lambda's copy of the shared_ptr keeps the server alive for as long as Serve runs.
  impl_->serving = std::thread([srv = impl_->server] { (void)srv->Serve(); });
}

WSTestServer::~WSTestServer() {
  // Set first so behaviours waiting on Stopping() return, letting Shutdown finish within its 5 s
  // bound.
  stop_.Set();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  (void)impl_->server->Shutdown(ctx);
  cancel();
  impl_->serving.join();
  impl_->server->WaitIO();
}

std::string WSTestServer::URL(const std::string& path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Upgrade> WSTestServer::Requests() const {
  base::LockGuard g(mu_);
  return requests_;
}

bool WSTestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  base::UniqueLock lk(mu_);
  // Returns false if fewer than n requests arrived before the timeout.
  return cv_.wait_for(lk, timeout, [&]() REQUIRES(mu_) { return requests_.size() >= n; });
}

void WSTestServer::Record(int index, std::string msg) {
  base::LockGuard g(mu_);
  recorded_[index].push_back(std::move(msg));
  cv_.notify_all();
}

std::vector<std::string> WSTestServer::Recorded(int index) const {
  base::LockGuard g(mu_);
  // An index no request has taken yet reads as no messages.
  if (index >= static_cast<int>(recorded_.size())) return {};
  return recorded_[index];
}

bool WSTestServer::WaitForRecorded(int index, size_t n, std::chrono::milliseconds timeout) const {
  base::UniqueLock lk(mu_);
  return cv_.wait_for(lk, timeout, [&]() REQUIRES(mu_) {
    return index < static_cast<int>(recorded_.size()) && recorded_[index].size() >= n;
  });
}

base::Error ReadAll(websocket::WSConn& c, const Upgrade& u, WSTestServer& s) {
  // The only exit is a failed read, whose error is returned.
  for (;;) {
    auto m = c.ReadMessage();
    if (!m) return m.error();
    s.Record(u.index, std::move(m->data));
  }
}

RawListener::RawListener(std::string answer) : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port is still zero from the zero-initialised address, so bind picks an ephemeral port.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout lets the loop notice stop_ without blocking in accept.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      base::LockGuard g(mu_);
      // Descriptors are kept so the destructor closes them after their threads end.
      conns_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  });
}

void RawListener::Serve(int fd) {
  std::string head;
  char buf[1024];
  // Reads until the blank line ending the request head; bytes read past it stay in the stored
  // head.
  while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A peer that closes before finishing the head leaves no entry in heads_.
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  {
    base::LockGuard g(mu_);
    heads_.push_back(head);
  }
  if (!answer_.empty()) (void)!::write(fd, answer_.data(), answer_.size());
  // Holds the connection open, draining input, until the peer closes or the listener stops.
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::read(fd, buf, sizeof buf) <= 0) return;
  }
}

RawListener::~RawListener() {
  // The acceptor is joined before threads_, so no thread is appended while they are being joined.
  stop_ = true;
  acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

std::vector<std::string> RawListener::Heads() const {
  base::LockGuard g(mu_);
  return heads_;
}

std::pair<SelfSignedCert, std::string> MakeCert(const std::string& name) {
  auto c = generateSelfSignedCert(name, SystemRandReader());
  if (!c) std::abort();
  char path[] = "/tmp/wstest-ca-XXXXXX";
  // mkstemp replaces the XXXXXX suffix in path, so the returned path names the new file.
  int fd = ::mkstemp(path);
  (void)!::write(fd, c->certPEM.data(), c->certPEM.size());
  ::close(fd);
  return {*c, path};
}

namespace {
constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
}

ProxyEnv::ProxyEnv() {
  for (const char* v : kProxyVars) {
    const char* cur = std::getenv(v);
    // An unset variable is saved as nullopt, so the destructor unsets it instead of setting it to
    // an empty value.
    saved_.emplace_back(v, cur ? std::optional<std::string>(cur) : std::nullopt);
    ::unsetenv(v);
  }
}

ProxyEnv::~ProxyEnv() {
  for (const auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

// Only names in kProxyVars are restored by the destructor.
void ProxyEnv::Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace streamhop::router::testing
