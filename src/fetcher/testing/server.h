// Loopback HTTP/1.1 server and proxy for tests of backend clients: records every request
// and answers scripted replies (status, body, delay, hang, broken body). Optional TLS with a
// fresh self-signed certificate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/lock.h"
#include "base/mutex.h"

namespace streamhop::fetcher::testing {

using Header = std::pair<std::string, std::string>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before "?"
  std::string query;   // after "?", without it
  std::vector<Header> headers;
  std::string body;

  // First value of a header (letter case ignored), or nullptr.
  const std::string* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase
  std::string body = "{}";
  std::vector<Header> headers;
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool hang = false;                   // never answer; wait until the client goes away
  bool truncate = false;               // announce more body than is sent, then close
  // A Content-Length announced instead of the body's; the connection then stays open (nothing
  // more is sent) until the client closes it.
  std::optional<uint64_t> announce;
};

inline Reply Answer(int status, std::string body = "{}") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
inline Reply Hang() {
  Reply r;
  r.hang = true;
  return r;
}

// Accepts connections on a loopback port on a thread of its own and serves each on another;
// a connection is closed once its serve returns. Stop (or destruction) ends accepting, shuts
// the open connections so that their serves return, and waits for them.
class LoopbackAcceptor {
 public:
  LoopbackAcceptor() = default;
  ~LoopbackAcceptor() { Stop(); }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  // Listens and starts accepting; once only.
  void Start(std::function<void(int fd)> serve);
  void Stop();
  int Port() const { return port_; }
  // Set once Stop began; long serves poll it.
  const std::atomic<bool>& Stopping() const { return stop_; }

 private:
  void acceptLoop();

  std::function<void(int)> serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  base::PlainMutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::thread acceptor_;  // started by Start, joined by Stop
};

class TestServer {
 public:
  struct Options {
    bool tls = false;
  };
  TestServer();
  explicit TestServer(Options opts);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return accept_.Port(); }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string URL() const;
  // PEM file of the self-signed certificate (TLS servers only).
  const std::string& CAFile() const { return caFile_; }

  // Replies are taken from the queue in order; when it is empty the handler (if any) answers,
  // else 200 "{}".
  void Push(Reply r);
  void SetHandler(std::function<Reply(const RecordedRequest&)> h);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Hanging replies that ended because the client closed its connection.
  int ClientClosedHangs() const { return clientClosedHangs_.load(); }
  bool WaitForClientClosedHangs(int n, std::chrono::milliseconds timeout) const;
  // Connections being served: accepted and not yet closed.
  int OpenConnections() const { return open_.load(); }

 private:
  struct Impl;
  void serve(int fd);

  Options opts_;
  std::string caFile_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> clientClosedHangs_{0};
  std::atomic<int> open_{0};

  mutable base::PlainMutex mu_;
  mutable base::CondVar cv_;
  std::deque<Reply> replies_ GUARDED_BY(mu_);
  std::function<Reply(const RecordedRequest&)> handler_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  LoopbackAcceptor accept_;  // last: stopped before the state its serves use goes
};

// Forward proxy (absolute-form requests) and CONNECT tunnel, to loopback targets only.
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(accept_.Port()); }
  // The request line of every request the proxy took ("CONNECT 127.0.0.1:1234 HTTP/1.1").
  std::vector<std::string> RequestLines() const;

 private:
  void serve(int fd);

  mutable base::PlainMutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  LoopbackAcceptor accept_;  // last: stopped before the state its serves use goes
};

}  // namespace streamhop::fetcher::testing
