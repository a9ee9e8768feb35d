// The pieces of the offsets relay: sequence numbers for the client's messages, de-duplication
// of the synchronisers' copies, the client's socket between two queues, per-interface dialling
// and the local URL the client is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/lock.h"
#include "base/mutex.h"
#include "websocket/conn.h"
#include "websocket/dialer.h"

namespace streamhop::wsproxy {

inline constexpr size_t dedupeBufferSize = 256;

// Numbers the client's messages that carry no "SequenceNumber" (or -1, or a non-number).
class Stamper {
 public:
  // The same bytes, or the object re-encoded (sorted keys) with the next number.
  std::string Stamp(const std::string& msg);

 private:
  std::atomic<int64_t> seq_{0};
};

// Drops a message whose number is among the last 256 distinct numbers of its scope.
class Deduper {
 public:
  bool IsDuplicate(const std::string& scope, std::string_view msg);

 private:
  struct seenRing {
    std::vector<int64_t> seen = std::vector<int64_t>(dedupeBufferSize, -1);
    size_t idx = 0;
  };
  base::PlainMutex mu_;
  std::map<std::string, seenRing> seen_ GUARDED_BY(mu_);
};

// Runs the client's offsets socket between toClient and fromClient; one client at a time.
class Forwarder {
 public:
  // Runs conn until it ends; a newer attach first ends this one. The socket's failure, or Ok
  // when it was cancelled.
  base::Status AttachClient(std::shared_ptr<websocket::WSConn> conn);
  // Queues a message for the client without blocking (send-drop-oldest).
  void SendDropOldest(std::string msg);
  void Cancel();

 private:
  friend std::shared_ptr<Forwarder> NewForwarder(const base::ContextPtr&, websocket::QueuePtr, websocket::QueuePtr);
  Forwarder() = default;

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  websocket::QueuePtr toClient_, fromClient_;
  base::Mutex mu_;  // held while a replaced client winds down
  std::shared_ptr<websocket::Conn> client_ GUARDED_BY(mu_);
};

std::shared_ptr<Forwarder> NewForwarder(const base::ContextPtr& ctx, websocket::QueuePtr toClient,
                                        websocket::QueuePtr fromClient);

// A dialler whose connections leave from localIP (any port); proxy from the environment, 45 s
// for the opening handshake.
std::shared_ptr<websocket::Dialer> InterfaceDialer(const std::string& localIP, websocket::DialerOptions options = {});

// base with scheme "wss", the segments appended as escaped path segments, and the query
// "proxy=shp". A segment that is empty, "." or ".." is refused: it would re-target the path.
base::Result<std::string> ProxiedWsURL(const std::string& base, const std::vector<std::string>& pathSegments);

}  // namespace streamhop::wsproxy
