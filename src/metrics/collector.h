// One metrics collector per session: samples its sources every 5 s into time-series messages,
// polls every registered peer connection's statistics every second, and queues everything on
// one bounded drop-oldest queue drained by a reconnecting, write-only WebSocket uplink.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/task.h"
#include "metrics/records.h"
#include "websocket/conn.h"
#include "websocket/reconnect.h"

namespace streamhop::metrics {

inline constexpr base::Duration SampleInterval = std::chrono::seconds(5);
inline constexpr size_t statsQueueDepth = 1000;
inline constexpr base::Duration statsHeartbeatInterval = std::chrono::seconds(30);
inline constexpr base::Duration statsReplayWindow = std::chrono::seconds(20);
inline constexpr base::Duration statsInterval = std::chrono::seconds(1);
// The stack's peer-connection state number for closed.
inline constexpr int peerConnectionStateClosed = 6;

// What the collector needs of a registered peer connection.
class peerStatsProvider {
 public:
  virtual ~peerStatsProvider() = default;
  // The stack's peer-connection state number (6: closed).
  virtual int ConnectionState() = 0;
  // The stack's statistics report, a JSON object keyed by statistics id; nullopt skips the
  // tick. A thrown exception is caught, logged and skips the tick.
  virtual std::optional<base::json::Json> GetStats() = 0;
};

class MetricsCollector;

// A Source and connection Observer reporting one kind of WebSocket.
class SocketTracker : public Source, public websocket::Observer, public std::enable_shared_from_this<SocketTracker> {
 public:
  SocketTracker(std::weak_ptr<MetricsCollector> c, Dimensions dims) : c_(std::move(c)), dims_(std::move(dims)) {}
  void Connected() override;
  void Disconnected(const std::string& reason, base::Duration connectedFor) override;
  std::vector<Record> Samples(base::Time now) override;
  // Removes the tracker from its collector, which publishes its last sample.
  void Close();

 private:
  std::weak_ptr<MetricsCollector> c_;
  Dimensions dims_;
  base::PlainMutex mu_;
  int64_t live_ GUARDED_BY(mu_) = 0;
};

struct CollectorOptions {
  base::Duration sampleInterval = SampleInterval;
  base::Duration statsInterval = metrics::statsInterval;
  base::Duration heartbeatInterval = statsHeartbeatInterval;
  base::Duration replayWindow = statsReplayWindow;
  size_t queueDepth = statsQueueDepth;
  // Null: the default dialler.
  std::shared_ptr<websocket::Dialer> dialer;
  // Applied to the uplink after its own options (back-off timings).
  std::vector<websocket::ReconnectOption> uplinkOptions;
  // The time the sample and statistics rounds tick on and the samples are dated with; the real
  // clock when null.
  base::ClockPtr clock;
};
using CollectorOption = std::function<void(CollectorOptions&)>;

class MetricsCollector : public std::enable_shared_from_this<MetricsCollector> {
 public:
  void Cancel();
  // Waits for the sampling task, every statistics task and the uplink.
  void Wait();
  std::string String() const;

  void AddSource(std::shared_ptr<Source> source);
  // Publishes the source's last sample when it was registered.
  void RemoveSource(const std::shared_ptr<Source>& source);
  void Publish(const std::vector<Record>& records);

  void AddPeerConnection(std::shared_ptr<peerStatsProvider> pc, const std::string& name);
  void UnregisterPeerConnection(const std::shared_ptr<peerStatsProvider>& pc);

  // Always switches the uplink to url.
  void SetWebSocketURL(const std::string& url);
  // Holds url for owner; the uplink moves to it only when none exists or owner is in use.
  void HoldWebSocketURL(const std::string& owner, const std::string& url);
  // Moves the uplink to the most recently held remaining URL when owner was in use.
  void ReleaseWebSocketURL(const std::string& owner);
  // The URL in use exactly as handed in; empty before any.
  std::string RtcStatsWebsocketURL();

  std::shared_ptr<SocketTracker> NewSocketTracker(Dimensions dims);

  // The outgoing queue (for tests and the uplink).
  const websocket::QueuePtr& queue() const { return queue_; }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  friend std::shared_ptr<MetricsCollector> NewCollector(const base::ContextPtr&, base::log::Logger, SessionMetadata,
                                                        std::vector<CollectorOption>);
  struct heldURL {
    std::string owner;
    std::string raw;
    std::string parsed;  // with Source=CLIENT
  };
  MetricsCollector() = default;

  void sampleLoop();
  std::vector<Record> sample(base::Time now);
  void send(std::string message);
  void collectLoop(base::ContextPtr ctx, std::shared_ptr<peerStatsProvider> pc, std::string name);
  void holdWebSocketURL(const std::string& owner, const std::string& rawURL, bool replace);
  void useLocked(const heldURL& entry) REQUIRES(mu_);

  SessionMetadata info_;
  std::map<std::shared_ptr<peerStatsProvider>, base::CancelFunc> peers_ GUARDED_BY(mu_);
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::log::Logger logger_;
  mutable base::PlainMutex mu_;
  websocket::QueuePtr queue_;
  std::atomic<uint64_t> dropped_{0};
  std::vector<heldURL> held_ GUARDED_BY(mu_);
  std::string inUse_ GUARDED_BY(mu_);
  std::string rawWSURL_ GUARDED_BY(mu_);
  std::shared_ptr<websocket::ReconnectConn> conn_ GUARDED_BY(mu_);
  std::shared_ptr<SocketTracker> uplink_ GUARDED_BY(mu_);
  CollectorOptions opts_;
  std::set<std::shared_ptr<Source>> sources_ GUARDED_BY(mu_);
  std::unique_ptr<base::TaskGroup> wg_;
};

// Options for tests: every timing and the uplink's dialler.
CollectorOption WithCollectorTimings(base::Duration sample, base::Duration stats, base::Duration heartbeat,
                                     base::Duration replay);
CollectorOption WithUplinkDialer(std::shared_ptr<websocket::Dialer> dialer);
CollectorOption WithCollectorClock(base::ClockPtr clock);
CollectorOption WithUplinkOptions(std::vector<websocket::ReconnectOption> options);

std::shared_ptr<MetricsCollector> NewCollector(const base::ContextPtr& ctx, base::log::Logger logger,
                                               SessionMetadata info, std::vector<CollectorOption> options = {});

class CollectorFactory {
 public:
  virtual ~CollectorFactory() = default;
  virtual std::shared_ptr<MetricsCollector> NewCollector(const base::ContextPtr& ctx, base::log::Logger logger,
                                                         SessionMetadata info) = 0;
};

class DefaultCollectorFactory : public CollectorFactory {
 public:
  std::shared_ptr<MetricsCollector> NewCollector(const base::ContextPtr& ctx, base::log::Logger logger,
                                                 SessionMetadata info) override {
    return metrics::NewCollector(ctx, std::move(logger), std::move(info));
  }
};

}  // namespace streamhop::metrics
