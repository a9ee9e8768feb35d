// Sockets and interfaces as the media stack sees them: a packet socket with blocking,
// interruptible reads (a task waiting for a datagram parks instead of holding its worker),
// and a replaceable network layer that opens them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fdwait.h"
#include "base/lock.h"
#include "base/mutex.h"

namespace streamhop::rtc::net {

// An IPv4 or IPv6 address with a port.
class Addr {
 public:
  Addr() = default;
  static base::Result<Addr> Parse(std::string_view ip, uint16_t port);
  static Addr FromSockaddr(const sockaddr* sa, socklen_t len);

  bool IsValid() const { return len_ > 0; }
  bool IsV4() const;
  // The IP as text; IPv4-mapped IPv6 addresses come out as IPv4.
  std::string IP() const;
  uint16_t Port() const;
  std::string String() const;  // "ip:port" or "[ip]:port"
  bool IsLoopback() const;
  // IPs compare equal whether held as IPv4 or IPv4-mapped IPv6.
  bool SameIP(const Addr& o) const;
  bool operator==(const Addr& o) const { return SameIP(o) && Port() == o.Port(); }
  Addr WithPort(uint16_t port) const;

  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t RawLen() const { return len_; }

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// Deadline errors carry this payload so callers can tell them from other failures.
struct TimeoutTag {};
const base::Error& ErrTimeout();  // "i/o timeout"

// A datagram the socket could not take now (its buffer is full: EAGAIN, EWOULDBLOCK, ENOBUFS)
// was discarded, as a congested network would have dropped it. Sends fail with this payload
// instead of waiting, so one stalled path never holds its caller; layers above count it and
// go on, and only other failures (a refusing firewall, no route) are errors to report.
struct DiscardTag {};
inline bool IsDiscard(const base::Error& e) { return base::As<DiscardTag>(e) != nullptr; }
// The error of a failed datagram send from its errno: "write udp: <reason>", a discard for
// the errors above.
base::Error SendError(int err);

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Blocks for one datagram; fails with base::Closed() once closed, ErrTimeout() after the
  // read deadline.
  virtual base::Result<size_t> ReadFrom(std::span<uint8_t> buf, Addr& from) = 0;
  // Never waits: a datagram the socket cannot take now fails with a discard (DiscardTag).
  virtual base::Result<size_t> WriteTo(std::span<const uint8_t> data, const Addr& to) = 0;
  virtual base::Status Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual base::Status SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  // The raw descriptor, or -1 when the socket exposes none.
  virtual int NativeHandle() const { return -1; }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

namespace testing {
struct UDPConnAccess;
}

// The system's UDP socket. Close wakes a blocked reader. A plain thread blocks in the read
// itself; a task tries it without waiting and parks on the reactor only when nothing is
// there, so a busy socket costs one system call per datagram either way. Writes never wait,
// on a thread or in a task.
class UDPConn : public PacketConn {
 public:
  // Binds to local (port 0: any free port).
  static base::Result<std::shared_ptr<UDPConn>> Listen(const Addr& local);
  ~UDPConn() override;

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, Addr& from) override;
  base::Result<size_t> WriteTo(std::span<const uint8_t> data, const Addr& to) override;
  base::Status Close() override;
  Addr LocalAddr() const override { return local_; }
  base::Status SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override;
  int NativeHandle() const override { return fd_; }
  // Best effort: pins the socket's traffic to one device (needs privileges on some systems).
  base::Status BindToDevice(const std::string& ifname);

 private:
  friend struct testing::UDPConnAccess;
  UDPConn(int fd, Addr local) : fd_(fd), local_(local) {}
  // A task's wait for a datagram, one reader at a time; false once the read deadline has passed.
  bool TaskWaitReadable() REQUIRES(read_mu_) EXCLUDES(mu_);
  base::Result<size_t> TaskRead(std::span<uint8_t> buf, Addr& from);
  std::optional<size_t> TakeAheadLocked(std::span<uint8_t> buf, Addr& from) REQUIRES(read_mu_);
  static constexpr size_t kMaxDatagram = 65536;
  int fd_;
  Addr local_;
  std::atomic<bool> closed_{false};
  base::PlainMutex mu_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_ GUARDED_BY(mu_);
  int applied_timeout_ms_ GUARDED_BY(mu_) = -1;  // the socket's receive timeout
  // Tasks' reads: a datagram read together with the one before it, and whether the last read
  // found the queue empty, so the next one waits without asking first.
  base::Mutex read_mu_;  // held across the wait
  std::unique_ptr<uint8_t[]> ahead_buf_ GUARDED_BY(read_mu_);  // kMaxDatagram bytes, made on first use
  std::optional<size_t> ahead_len_ GUARDED_BY(read_mu_);       // set while a datagram waits in it
  Addr ahead_from_ GUARDED_BY(read_mu_);
  bool drained_ GUARDED_BY(read_mu_) = false;
  // Tasks' waits, made on first use. Cancelling wake_ ends them, so a new deadline or a close
  // takes effect at once; the next wait makes a fresh one.
  std::unique_ptr<base::FdWaiter> waiter_ GUARDED_BY(mu_);
  base::ContextPtr wake_ GUARDED_BY(mu_);
  base::CancelFunc cancel_wake_ GUARDED_BY(mu_);
};

struct Interface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  std::vector<Addr> addrs;  // port 0
};

// The network layer the stack opens sockets through; replaceable per setting engine.
class Net {
 public:
  virtual ~Net() = default;
  virtual base::Result<PacketConnPtr> ListenUDP(const Addr& local) = 0;
  virtual base::Result<std::vector<Interface>> Interfaces() = 0;
};
using NetPtr = std::shared_ptr<Net>;

class SystemNet : public Net {
 public:
  base::Result<PacketConnPtr> ListenUDP(const Addr& local) override;
  base::Result<std::vector<Interface>> Interfaces() override;
};

// Resolves "host" or an IP literal to IPv4 addresses (system resolver).
base::Result<std::vector<Addr>> ResolveUDP4(const std::string& host, uint16_t port);

}  // namespace streamhop::rtc::net
