// The table of the machine's usable network paths: scanned every 500 ms, public addresses
// looked up over STUN, the client's upload and download switches, subscribers notified when a
// path's status or switches change, and the table saved in the interface cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time.h"
#include "network/cache.h"
#include "network/interface.h"
#include "network/nametype.h"
#include "network/stun.h"
#include "network/subscription.h"
#include "rtc/net/net.h"

namespace streamhop::network {

inline constexpr std::chrono::milliseconds interfaceCheckInterval{500};
inline constexpr std::chrono::seconds maxCacheAge{30};
// Time limit of one public-address lookup as the monitor calls it.
inline constexpr std::chrono::seconds publicIPLookupTimeout{30};

// What the legs hold: notifications of paths.
class Monitor {
 public:
  virtual ~Monitor() = default;
  // A new queue that already holds every connected path with a switch on; afterwards it
  // receives each path's record after a change of its status or of its switches.
  virtual SubscriberQueue Subscribe() = 0;
  // Removes and closes the queue; an unknown queue is ignored.
  virtual void Unsubscribe(const SubscriberQueue& ch) = 0;
};

// What the routes hold.
class networkInterfaceMonitor {
 public:
  virtual ~networkInterfaceMonitor() = default;
  virtual base::Result<std::vector<Interface>> Get() = 0;
  virtual base::Status SetState(const std::vector<InterfaceState>& states) = 0;
};

// A system interface with its name, index and flags.
struct SystemInterface {
  std::string Name;
  int Index = 0;
  bool Up = false;
  bool Loopback = false;
};

// An interface address; an invalid Addr stands for one that is not an IP network address.
using InterfaceAddress = rtc::net::Addr;

class InfoProvider {
 public:
  virtual ~InfoProvider() = default;
  // In the system's order.
  virtual base::Result<std::vector<InterfaceAddress>> GetInterfaceAddresses(const SystemInterface& iface) = 0;
  virtual base::Result<std::vector<SystemInterface>> ListInterfaces() = 0;
};

// The system's interface enumeration. A scan lists the interfaces and then asks for each one's
// addresses: the listing's own enumeration answers those, once each, instead of a fresh one
// per interface.
class networkInfoProvider : public InfoProvider {
 public:
  base::Result<std::vector<InterfaceAddress>> GetInterfaceAddresses(const SystemInterface& iface) override;
  base::Result<std::vector<SystemInterface>> ListInterfaces() override;

 private:
  base::PlainMutex mu_;
  std::map<std::pair<std::string, int>, std::vector<InterfaceAddress>> listed_ GUARDED_BY(mu_);
};

class InterfaceMonitor;
using MonitorOption = std::function<void(InterfaceMonitor&)>;

class InterfaceMonitor : public Monitor,
                         public networkInterfaceMonitor,
                         public std::enable_shared_from_this<InterfaceMonitor> {
 public:
  // Closes every subscriber queue when the monitor's context ends, and starts the scan task;
  // the first scan comes one period later.
  void Start();
  void Cancel();
  void Wait();

  // Every entry of the table; never fails.
  base::Result<std::vector<Interface>> Get() override;
  // Applies the client's switches; unknown ids are logged and skipped. Never fails.
  base::Status SetState(const std::vector<InterfaceState>& states) override;
  SubscriberQueue Subscribe() override;
  void Unsubscribe(const SubscriberQueue& ch) override;

  // One scan; exposed for tests that drive scans themselves.
  void checkForChanges();

 private:
  friend std::shared_ptr<InterfaceMonitor> NewNetworkInterfaceMonitor(const base::ContextPtr&, const base::log::Logger&,
                                                                      std::shared_ptr<CachePersistence>, std::string,
                                                                      std::vector<MonitorOption>);
  friend MonitorOption WithInfoProvider(std::shared_ptr<InfoProvider>);
  friend MonitorOption WithSTUNClient(std::shared_ptr<STUNClient>);
  friend MonitorOption WithPlatform(std::shared_ptr<Platform>);
  friend MonitorOption WithCheckInterval(base::Duration);
  friend MonitorOption WithMaxCacheAge(base::Duration);
  friend MonitorOption WithPublicIPLookupTimeout(base::Duration);
  friend MonitorOption WithClock(base::ClockPtr);

  struct snapshot {
    Cache cache;
    uint64_t seq = 0;
  };

  InterfaceMonitor() = default;
  void loadCache();
  void startMonitoring();
  void updateInterface(const SystemInterface& iface, const IP& localIP);
  void updateStateLocked(const InterfaceState& state, bool& changed) REQUIRES(mu_);
  void notifyListenersLocked(const Interface& rec) REQUIRES(mu_);
  snapshot snapshotLocked() REQUIRES(mu_);
  void persistCache(const snapshot& snap);
  void closeListeners();

  base::log::Logger logger_;
  base::PlainSharedMutex mu_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::vector<SubscriberQueue> listeners_ GUARDED_BY(mu_);
  std::map<InterfaceID, Interface> interfaces_ GUARDED_BY(mu_);
  bool listenersClosed_ GUARDED_BY(mu_) = false;
  uint64_t snapshotSeq_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<CachePersistence> cachePersistence_;
  std::string cacheKey_;
  std::shared_ptr<InfoProvider> network_;
  std::shared_ptr<STUNClient> stun_;
  std::shared_ptr<Platform> platform_;
  base::TaskGroup wg_;

  base::PlainMutex saveMu_;
  uint64_t savedSeq_ GUARDED_BY(saveMu_) = 0;

  base::Duration checkInterval_ = interfaceCheckInterval;
  base::Duration maxCacheAge_ = maxCacheAge;
  base::Duration lookupTimeout_ = publicIPLookupTimeout;
  base::ClockPtr clock_ = base::RealClock();
};

// Derives the monitor's context and logger, the default seams, applies opts in order and
// loads the cache (only with a persistence and a non-empty key). Nothing runs yet.
std::shared_ptr<InterfaceMonitor> NewNetworkInterfaceMonitor(const base::ContextPtr& ctx,
                                                             const base::log::Logger& logger,
                                                             std::shared_ptr<CachePersistence> cachePersistence,
                                                             std::string cacheKey,
                                                             std::vector<MonitorOption> opts = {});

MonitorOption WithInfoProvider(std::shared_ptr<InfoProvider> p);
MonitorOption WithSTUNClient(std::shared_ptr<STUNClient> c);
MonitorOption WithPlatform(std::shared_ptr<Platform> p);
// Scan period (500 ms).
MonitorOption WithCheckInterval(base::Duration d);
// Age after which a path's public address is looked up again (30 s).
MonitorOption WithMaxCacheAge(base::Duration d);
// Time limit the monitor gives one lookup (30 s).
MonitorOption WithPublicIPLookupTimeout(base::Duration d);
// The clock of the scan period (its monotonic time and waits) and of LastChecked and the
// refresh age (its wall time).
MonitorOption WithClock(base::ClockPtr clock);

}  // namespace streamhop::network
