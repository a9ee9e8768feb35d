/*
 * Implements IP addresses, a UDP socket and the system network layer. Addr keeps a raw socket
 * address and its length and answers each query by its family, treating IPv4-mapped IPv6 as IPv4.
 * UDPConn reads two ways: a plain thread blocks in recvfrom with a receive timeout of at most 100
 * ms and rechecks the deadline and closed_ between waits, while a task reads without blocking, two
 * datagrams at a time, and parks on an FdWaiter that Close and SetReadDeadline cancel. A datagram
 * a task read ahead goes to the next reader of either kind.
 */
#include "rtc/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "base/task.h"

namespace streamhop::rtc::net {

using base::Fail;

namespace {
// Reads errno at the call, so it must run before anything else that can change errno, such as
// close.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool MappedV4(const sockaddr_in6* s6) { return IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr); }
}  // namespace

const base::Error& ErrTimeout() {
  // One shared instance; callers recognise timeouts by the TimeoutTag payload.
  static const base::Error e = base::Error::WithPayload("i/o timeout", TimeoutTag{});
  return e;
}

base::Error SendError(int err) {
  std::string msg = std::string("write udp: ") + std::strerror(err);
  // Only a full socket buffer counts as a discard; the message is the same either way, so only the
  // payload tells the two apart.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)
    return base::Error::WithPayload(std::move(msg), DiscardTag{});
  return base::Error(std::move(msg));
}

base::Result<Addr> Addr::Parse(std::string_view ip, uint16_t port) {
  Addr a;
  std::string s(ip);
  // Strips one pair of brackets, so "[::1]" and "::1" parse the same; a bracketed IPv4 literal is
  // accepted too.
  if (!s.empty() && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&a.ss_, &v4, sizeof v4);
    a.len_ = sizeof v4;
    return a;
  }
  sockaddr_in6 v6{};
  std::string host = s;
  auto pct = host.find('%');
  if (pct != std::string::npos) {
    // A zone such as "fe80::1%eth0" sets the scope id from the interface name; if_nametoindex
    // returns 0 for an unknown name, leaving no scope.
    v6.sin6_scope_id = if_nametoindex(host.substr(pct + 1).c_str());
    host = host.substr(0, pct);
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&a.ss_, &v6, sizeof v6);
    a.len_ = sizeof v6;
    return a;
  }
  // Host names end up here, since neither parse accepts them; the message quotes the text as
  // given, brackets included.
  return Fail("invalid IP address \"" + std::string(ip) + "\"");
}

Addr Addr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Addr a;
  // Longer input is cut to the storage size; a len of 0 yields an Addr that is not valid.
  if (len > sizeof a.ss_) len = sizeof a.ss_;
  std::memcpy(&a.ss_, sa, len);
  a.len_ = len;
  return a;
}

bool Addr::IsV4() const {
  if (ss_.ss_family == AF_INET) return true;
  if (ss_.ss_family == AF_INET6) return MappedV4(reinterpret_cast<const sockaddr_in6*>(&ss_));
  return false;
}

std::string Addr::IP() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss_.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
  } else if (ss_.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    // Bytes 12 to 15 of a mapped address hold the IPv4 address, printed in dotted form.
    if (MappedV4(s6)) inet_ntop(AF_INET, &s6->sin6_addr.s6_addr[12], buf, sizeof buf);
    else inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
  }
  // An address of neither family gives an empty string.
  return buf;
}

uint16_t Addr::Port() const {
  if (ss_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (ss_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string Addr::String() const {
  if (IsV4()) return IP() + ":" + std::to_string(Port());
  return "[" + IP() + "]:" + std::to_string(Port());
}

bool Addr::IsLoopback() const {
  if (ss_.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr.s_addr) >> 24) == 127;
  if (ss_.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    if (MappedV4(s6)) return s6->sin6_addr.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr);
  }
  return false;
}

bool Addr::SameIP(const Addr& o) const {
  auto v4of = [](const Addr& a, in_addr& out) {
    if (a.ss_.ss_family == AF_INET) {
      out = reinterpret_cast<const sockaddr_in*>(&a.ss_)->sin_addr;
      return true;
    }
    if (a.ss_.ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.ss_);
      if (MappedV4(s6)) {
        std::memcpy(&out, &s6->sin6_addr.s6_addr[12], 4);
        return true;
      }
    }
    return false;
  };
  in_addr a4{}, b4{};
  bool av4 = v4of(*this, a4), bv4 = v4of(o, b4);
  // If either side is IPv4, plain or mapped, both must be and their 32 bits must match, so an IPv4
  // address never equals a native IPv6 one.
  if (av4 || bv4) return av4 && bv4 && a4.s_addr == b4.s_addr;
  // Otherwise both must be native IPv6, and only the 16 address bytes are compared, not scope ids;
  // two invalid addresses compare unequal.
  if (ss_.ss_family != AF_INET6 || o.ss_.ss_family != AF_INET6) return false;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&o.ss_)->sin6_addr, 16) == 0;
}

Addr Addr::WithPort(uint16_t port) const {
  Addr a = *this;
  // An address of another family comes back unchanged.
  if (a.ss_.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss_)->sin_port = htons(port);
  else if (a.ss_.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.ss_)->sin6_port = htons(port);
  return a;
}

base::Result<std::shared_ptr<UDPConn>> UDPConn::Listen(const Addr& local) {
  if (!local.IsValid()) return Fail("listen UDP: no local address");
  // The descriptor stays blocking for plain threads (one system call per datagram, the
  // receive timeout bounds each wait, shutdown wakes a blocked reader); tasks pass
  // MSG_DONTWAIT and wait on the reactor.
  int fd = socket(local.Raw()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  if (fd < 0) return Fail(Errno("socket"));
  if (bind(fd, local.Raw(), local.RawLen()) != 0) {
    // The error text is taken before close, which may overwrite errno.
    auto e = Errno("bind");
    close(fd);
    return Fail(e);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Reads back the bound address, so binding to port 0 yields the port actually chosen.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::shared_ptr<UDPConn>(new UDPConn(fd, Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)));
}

UDPConn::~UDPConn() {
  Close();
  waiter_.reset();  // off the reactor before the number can be reused
  close(fd_);
}

bool UDPConn::TaskWaitReadable() {
  base::FdWaiter* w;
  base::ContextPtr wake;
  std::optional<std::chrono::steady_clock::time_point> until;
  {
    base::LockGuard g(mu_);
    if (read_deadline_) {
      // A deadline already past ends the wait without parking; TaskRead turns false into
      // ErrTimeout.
      if (std::chrono::steady_clock::now() >= *read_deadline_) return false;
      until = read_deadline_;
    }
    // After Close or SetReadDeadline reset wake_, the next wait builds a fresh cancellable
    // context.
    if (!waiter_) waiter_ = std::make_unique<base::FdWaiter>(fd_);
    if (!wake_) std::tie(wake_, cancel_wake_) = base::WithCancel(base::Background());
    w = waiter_.get();
    // The waiter pointer and a copy of the context are taken out so the wait runs without mu_,
    // which Close and SetReadDeadline need in order to cancel it.
    wake = wake_;
  }
  // Readiness, a new deadline or a close: the caller looks again either way.
  (void)w->Wait(base::FdWaiter::kReadable, wake, until);
  // Returns true whatever ended the wait, so the caller loops and rechecks closed_, the deadline
  // and the socket.
  return true;
}

std::optional<size_t> UDPConn::TakeAheadLocked(std::span<uint8_t> buf, Addr& from) {
  if (!ahead_len_) return std::nullopt;
  // E.g. a 65000-byte datagram read ahead, handed to a 100-byte buffer, returns 100 and the rest
  // is lost.
  const size_t n = std::min(*std::exchange(ahead_len_, std::nullopt), buf.size());  // cut short as the read would
  std::memcpy(buf.data(), ahead_buf_.get(), n);
  from = ahead_from_;
  return n;
}

base::Result<size_t> UDPConn::TaskRead(std::span<uint8_t> buf, Addr& from) {
  // read_mu_ is held for the whole call, waits included, so one task reader at a time owns the
  // read-ahead slot and drained_.
  base::LockGuard g(read_mu_);
  for (;;) {
    // Checked on every pass, so a close that cancels the wait ends the read here.
    if (closed_) return Fail(base::Closed());
    if (auto n = TakeAheadLocked(buf, from)) return *n;
    // After a read that found only one datagram, this pass waits instead of reading; the flag is
    // cleared, so the pass after the wait reads.
    if (std::exchange(drained_, false)) {
      if (!TaskWaitReadable()) return Fail(ErrTimeout());
      continue;
    }
    // Two at a time: one datagram back means the queue ran dry, which saves the read that
    // would only say so before the next wait.
    if (!ahead_buf_) ahead_buf_ = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
    sockaddr_storage ss[2]{};
    // The first datagram lands directly in the caller's buffer, the second in the read-ahead
    // buffer.
    iovec iov[2] = {{buf.data(), buf.size()}, {ahead_buf_.get(), kMaxDatagram}};
    mmsghdr msgs[2]{};
    for (int i = 0; i < 2; i++) {
      msgs[i].msg_hdr.msg_name = &ss[i];
      msgs[i].msg_hdr.msg_namelen = sizeof ss[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT keeps the task from blocking its worker.
    const int got = recvmmsg(fd_, msgs, 2, MSG_DONTWAIT, nullptr);
    if (got > 0) {
      // A shut-down socket yields empty datagrams, so closed_ is rechecked before a result is
      // trusted.
      if (closed_) return Fail(base::Closed());
      from = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss[0]), msgs[0].msg_hdr.msg_namelen);
      // Example with three queued datagrams: the first call returns 1 and keeps 2, the second
      // returns 2 from the slot, the third gets only 3 and sets drained_, and the fourth waits
      // without reading.
      if (got == 2) {
        ahead_len_ = msgs[1].msg_len;
        ahead_from_ = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss[1]), msgs[1].msg_hdr.msg_namelen);
      } else {
        drained_ = true;
      }
      // A datagram longer than buf comes back cut to buf.size(), as a plain read would.
      return std::min<size_t>(msgs[0].msg_len, buf.size());
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!TaskWaitReadable()) return Fail(ErrTimeout());
      continue;
    }
    // Interrupted calls and ICMP errors from an earlier send are retried rather than failing the
    // read.
    if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    return Fail(Errno("read udp"));
  }
}

base::Result<size_t> UDPConn::ReadFrom(std::span<uint8_t> buf, Addr& from) {
  // Tasks take the nonblocking path, so a wait parks instead of holding the worker.
  if (base::InTask()) return TaskRead(buf, from);
  {
    // A datagram a task read ahead comes first, whoever reads next.
    base::LockGuard g(read_mu_);
    // read_mu_ is released before the blocking loop below, so a thread's wait does not hold the
    // read-ahead lock.
    if (closed_) return Fail(base::Closed());
    if (auto n = TakeAheadLocked(buf, from)) return *n;
  }
  for (;;) {
    if (closed_) return Fail(base::Closed());
    {
      // Waits are at most 100 ms, so a new deadline takes effect soon enough.
      base::LockGuard g(mu_);
      // Without a deadline each recvfrom waits 100 ms at most, then the loop checks closed_ again.
      int timeout_ms = 100;
      if (read_deadline_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*read_deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Fail(ErrTimeout());
        // duration_cast truncates, so one is added: 29.6 ms left gives 29, then a 30 ms timeout.
        // As left is at least 1 here, the timeout is never 0, which SO_RCVTIMEO would take as no
        // timeout.
        timeout_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 100));
      }
      // setsockopt runs only when the value changes, sparing a system call on most reads.
      if (timeout_ms != applied_timeout_ms_) {
        timeval tv{0, static_cast<suseconds_t>(timeout_ms) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        applied_timeout_ms_ = timeout_ms;
      }
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Blocks until a datagram arrives, the receive timeout passes with EAGAIN, or shutdown wakes
    // it.
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      // A shut-down socket reads as empty datagrams.
      if (closed_) return Fail(base::Closed());
      from = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      return static_cast<size_t>(n);
    }
    // A timeout or interruption loops back to recheck the deadline and closed_.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    // ICMP errors from an earlier send surface here; they are not fatal for UDP.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    return Fail(Errno("read udp"));
  }
}

base::Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> data, const Addr& to) {
  // A write after Close fails with Closed without reaching the socket.
  if (closed_) return Fail(base::Closed());
  for (;;) {
    // MSG_DONTWAIT turns a full buffer into EAGAIN, which SendError maps to a discard;
    // MSG_NOSIGNAL keeps the send from raising SIGPIPE.
    ssize_t n = sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT, to.Raw(), to.RawLen());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(SendError(errno));
  }
}

base::Status UDPConn::Close() {
  // Only the first Close does the work; later calls return success at once. The descriptor stays
  // open until the destructor.
  if (closed_.exchange(true)) return {};
  // Wakes a reader blocked in recvfrom (UDP sockets report ENOTCONN but still wake).
  shutdown(fd_, SHUT_RDWR);
  base::CancelFunc cancel;
  {
    base::LockGuard g(mu_);
    // The cancel function is taken under mu_ but called after releasing it; dropping wake_ makes
    // the next task wait create a new context.
    cancel = std::exchange(cancel_wake_, nullptr);
    wake_.reset();
  }
  if (cancel) cancel();
  return {};
}

base::Status UDPConn::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
  // A blocked thread re-reads the deadline at least every 100 ms; a waiting task is woken.
  base::CancelFunc cancel;
  {
    base::LockGuard g(mu_);
    // nullopt removes the deadline.
    read_deadline_ = t;
    cancel = std::exchange(cancel_wake_, nullptr);
    wake_.reset();
  }
  if (cancel) cancel();
  return {};
}

base::Status UDPConn::BindToDevice(const std::string& ifname) {
  // Passes the name length without its terminator; a failure, such as missing privileges, is
  // reported with errno's text.
  if (setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) != 0)
    return Fail(Errno("SO_BINDTODEVICE"));
  return {};
}

base::Result<PacketConnPtr> SystemNet::ListenUDP(const Addr& local) {
  auto c = UDPConn::Listen(local);
  if (!c) return base::Fail(c.error());
  return PacketConnPtr(*c);
}

base::Result<std::vector<Interface>> SystemNet::Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errno("getifaddrs"));
  // getifaddrs yields several entries per interface, so they are grouped by name, and order keeps
  // the first-seen order that the map's sorting would lose.
  std::map<std::string, Interface> by_name;
  std::vector<std::string> order;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    auto it = by_name.find(i->ifa_name);
    if (it == by_name.end()) {
      Interface in;
      in.name = i->ifa_name;
      // Up needs both IFF_UP and IFF_RUNNING; the flags come from the first entry seen for each
      // name.
      in.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
      in.loopback = i->ifa_flags & IFF_LOOPBACK;
      it = by_name.emplace(in.name, in).first;
      order.push_back(in.name);
    }
    // The link entry carries the index, which saves a socket and an ioctl per interface.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET)
      it->second.index = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr)->sll_ifindex;
    if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) {
      // sockaddr carries no length, so it is derived from the family.
      socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      it->second.addrs.push_back(Addr::FromSockaddr(i->ifa_addr, len));
    }
  }
  // Freed only after every Addr has copied its bytes out of the list.
  freeifaddrs(list);
  std::vector<Interface> out;
  for (const auto& n : order) {
    Interface& in = by_name[n];
    // An interface with no link entry gets its index by name, which is 0 if that lookup fails too.
    if (in.index == 0) in.index = static_cast<int>(if_nametoindex(in.name.c_str()));
    out.push_back(std::move(in));
  }
  return out;
}

base::Result<std::vector<Addr>> ResolveUDP4(const std::string& host, uint16_t port) {
  // An IPv4 literal, or an IPv4-mapped IPv6 one kept in its IPv6 form, is returned without a
  // lookup.
  if (auto lit = Addr::Parse(host, port); lit && lit->IsV4()) return std::vector<Addr>{*lit};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // The resolver may block for seconds: a task hands it to the blocking pool.
  int rc = base::RunBlocking([&] { return getaddrinfo(host.c_str(), nullptr, &hints, &res); });
  // The resolver's own error text goes into the message.
  if (rc != 0) return Fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<Addr> out;
  for (addrinfo* r = res; r; r = r->ai_next)
    out.push_back(Addr::FromSockaddr(r->ai_addr, r->ai_addrlen).WithPort(port));
  freeaddrinfo(res);
  // A successful lookup that returns no addresses still fails.
  if (out.empty()) return Fail("lookup " + host + ": no such host");
  return out;
}

}  // namespace streamhop::rtc::net
