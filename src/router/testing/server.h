// Test peers on loopback for the WebSocket client and its users: a real WebSocket server (this
// package's HTTP server and its server-side connections) whose behaviour per connection is
// scripted, and raw TCP listeners for proxies and silent peers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "router/cert.h"
#include "router/http.h"
#include "websocket/wsconn.h"

namespace streamhop::router::testing {

struct Upgrade {
  int index = 0;  // 0 for the first request
  std::string target;
  std::string remoteAddr;
  std::chrono::steady_clock::time_point at;
};

class WSTestServer {
 public:
  // Runs for every upgraded connection on the request's task; the connection is shut when it
  // returns. Returning false from Accept answers 403 instead of upgrading.
  using Behaviour = std::function<void(websocket::WSConn&, const Upgrade&, WSTestServer&)>;
  using Accept = std::function<bool(const Upgrade&)>;

  explicit WSTestServer(Behaviour b, Accept accept = nullptr, std::optional<SelfSignedCert> tls = std::nullopt,
                        int64_t readLimit = 1 << 20);
  ~WSTestServer();

  uint16_t Port() const { return port_; }
  std::string URL(const std::string& path = "/ws") const;
  std::vector<Upgrade> Requests() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Set when the test ends: behaviours that hold a connection should wait for it.
  const base::Event& Stopping() const { return stop_; }

  // Messages that connections chose to record, by connection index.
  void Record(int index, std::string msg);
  std::vector<std::string> Recorded(int index) const;
  bool WaitForRecorded(int index, size_t n, std::chrono::milliseconds timeout) const;

 private:
  Behaviour behaviour_;
  Accept accept_;
  bool tls_;
  uint16_t port_ = 0;
  base::Event stop_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable base::PlainMutex mu_;
  mutable base::CondVar cv_;
  std::vector<Upgrade> requests_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> recorded_ GUARDED_BY(mu_);
};

// Reads every message until the connection ends, records each one, and returns the error.
base::Error ReadAll(websocket::WSConn& c, const Upgrade& u, WSTestServer& s);

// A TCP listener whose connections get a scripted raw answer (or none) after the request head.
class RawListener {
 public:
  // answer empty: read and never answer.
  explicit RawListener(std::string answer);
  ~RawListener();
  uint16_t Port() const { return port_; }
  std::vector<std::string> Heads() const;

 private:
  void Serve(int fd);
  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable base::PlainMutex mu_;
  std::vector<std::string> heads_ GUARDED_BY(mu_);
  std::vector<int> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::thread acceptor_ GUARDED_BY(mu_);
};

// Writes a certificate for name into a fresh file and returns the certificate and the path.
std::pair<SelfSignedCert, std::string> MakeCert(const std::string& name);

// Clears every proxy variable for its lifetime and restores them after.
class ProxyEnv {
 public:
  ProxyEnv();
  ~ProxyEnv();
  void Set(const char* name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace streamhop::router::testing
