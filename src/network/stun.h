// Public-address lookup: one STUN Binding exchange from a path's own address.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "network/interface.h"
#include "rtc/net/net.h"
#include "rtc/stun/message.h"

namespace streamhop::network {

// The monitor's view of the lookup.
class STUNClient {
 public:
  virtual ~STUNClient() = default;
  virtual base::Result<IP> GetPublicIP(const base::ContextPtr& ctx, const IP& localAddr) = 0;
};

// A connected UDP socket: only the remote's datagrams are read.
class udpConn {
 public:
  virtual ~udpConn() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status SetDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

class udpDialer {
 public:
  virtual ~udpDialer() = default;
  // network is "udp4"; the socket is bound to local and connected to remote.
  virtual base::Result<std::shared_ptr<udpConn>> DialUDP(const std::string& network, const rtc::net::Addr& local,
                                                         const rtc::net::Addr& remote) = 0;
};

class stunPackage {
 public:
  virtual ~stunPackage() = default;
  virtual base::Result<rtc::stun::Message> Build(std::span<const rtc::stun::Setter> setters) = 0;
};

// The system's UDP dialling.
class netUDPDialer : public udpDialer {
 public:
  base::Result<std::shared_ptr<udpConn>> DialUDP(const std::string& network, const rtc::net::Addr& local,
                                                 const rtc::net::Addr& remote) override;
};

// The STUN codec's Build.
class stunBuilder : public stunPackage {
 public:
  base::Result<rtc::stun::Message> Build(std::span<const rtc::stun::Setter> setters) override;
};

class DefaultSTUNClient;
using DefaultSTUNClientOption = std::function<void(DefaultSTUNClient&)>;

// Immutable after construction; each exchange has its own socket, so lookups run in parallel.
class DefaultSTUNClient : public STUNClient {
 public:
  // The public address as the first server that answers sees it.
  base::Result<IP> GetPublicIP(const base::ContextPtr& ctx, const IP& localAddr) override;
  // One Binding exchange with one server ("host:port"): one request, one read.
  base::Result<IP> stunQuery(const base::ContextPtr& ctx, const std::string& server,
                             const rtc::net::Addr& localUDPAddr);

 private:
  friend std::shared_ptr<DefaultSTUNClient> NewDefaultSTUNClient(std::vector<DefaultSTUNClientOption> opts);
  friend DefaultSTUNClientOption WithSTUNServers(std::vector<std::string> servers);
  friend DefaultSTUNClientOption WithUDPDialer(std::shared_ptr<udpDialer> d);
  friend DefaultSTUNClientOption WithSTUNPackage(std::shared_ptr<stunPackage> s);
  friend DefaultSTUNClientOption WithSTUNTimeout(base::Duration d);
  DefaultSTUNClient() = default;

  std::shared_ptr<udpDialer> dialer_;
  std::shared_ptr<stunPackage> stun_;
  std::vector<std::string> servers_;
  base::Duration timeout_;
};

// System dialer, stunBuilder, constants::STUNServers and constants::STUNTimeout, then opts.
std::shared_ptr<DefaultSTUNClient> NewDefaultSTUNClient(std::vector<DefaultSTUNClientOption> opts = {});
// The server URLs tried in order ("stun:host:port" or "host:port").
DefaultSTUNClientOption WithSTUNServers(std::vector<std::string> servers);
DefaultSTUNClientOption WithUDPDialer(std::shared_ptr<udpDialer> d);
DefaultSTUNClientOption WithSTUNPackage(std::shared_ptr<stunPackage> s);
// Time limit of one exchange.
DefaultSTUNClientOption WithSTUNTimeout(base::Duration d);

}  // namespace streamhop::network
