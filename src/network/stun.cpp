/*
 * Finds the public IPv4 address of one local address by sending a STUN Binding request to each
 * configured server in turn and taking the XOR-MAPPED-ADDRESS of the first valid answer.
 * GetPublicIP strips an optional "stun:" prefix and calls stunQuery per server; stunQuery parses
 * "host:port", resolves the host on a blocking thread, dials a UDP socket bound to the local
 * address and connected to the server, sets the exchange deadline, writes one request and reads
 * one reply. The dialer and message builder are interfaces set by options in NewDefaultSTUNClient,
 * so tests can replace the socket and codec. netUDPConn is the system socket: reads park on an
 * FdWaiter until data, close or the deadline.
 */
#include "base/lock.h"
#include "network/stun.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fdwait.h"
#include "base/task.h"
#include "constants/constants.h"
#include "rtc/stun/attributes.h"

namespace streamhop::network {

using base::Result;
using base::Status;
using rtc::net::Addr;

namespace {

// The system's UDP socket, connected to one remote. Non-blocking: a read waiting for the
// answer parks its task instead of holding a thread, and a write never waits.
class netUDPConn : public udpConn {
 public:
  // closed_ is cancelled by Close() and the destructor, which both ends a parked Wait and makes
  // every later Read or Write fail with Closed.
  explicit netUDPConn(int fd) : fd_(fd) {
    std::tie(closed_, close_) = base::WithCancel(base::Background());
    waiter_.emplace(fd_);
  }
  ~netUDPConn() override {
    // Cancelling first wakes any reader parked in Wait before the waiter goes away.
    close_();
    waiter_.reset();  // off the reactor before the number is given back
    ::close(fd_);
  }
  // Only marks the connection closed; the descriptor itself is released in the destructor.
  Status Close() override {
    close_();
    return {};
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Each pass re-checks closed and the deadline, because Wait's result is ignored: a wake for
    // any reason leads back here.
    for (;;) {
      if (closed_->IsDone()) return base::Fail(base::Closed());
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // On a connected UDP socket recv only returns the remote's datagrams; a datagram longer than
      // buf is cut to fit.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      // ICMP errors from the send surface here; the answer may still come.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      // Only a would-block result goes on to the deadline check and the wait; any other errno ends
      // the read.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(std::string("read udp: ") + std::strerror(errno));
      auto deadline = Deadline();
      // An expired deadline is reported as the net package's timeout error, which reads as "i/o
      // timeout" in the test's wrapped messages.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return base::Fail(rtc::net::ErrTimeout());
      (void)waiter_->Wait(base::FdWaiter::kReadable, closed_, deadline);
    }
  }
  // Under mu_ because Read and Write take the deadline from other threads; nullopt clears it.
  Status SetDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    base::LockGuard g(mu_);
    deadline_ = t;
    return {};
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    for (;;) {
      if (closed_->IsDone()) return base::Fail(base::Closed());
      auto deadline = Deadline();
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return base::Fail(rtc::net::ErrTimeout());
      // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      // A full buffer is not waited out: the request is lost, as on a congested path.
      return base::Fail(rtc::net::SendError(errno));
    }
  }

 private:
  // A copy of the deadline taken under the lock, so the waits run without holding mu_.
  std::optional<std::chrono::steady_clock::time_point> Deadline() {
    base::LockGuard g(mu_);
    return deadline_;
  }

  const int fd_;
  base::ContextPtr closed_;
  base::CancelFunc close_;
  std::optional<base::FdWaiter> waiter_;
  base::PlainMutex mu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_ GUARDED_BY(mu_);
};

// Formats a 16-bit value as "0x" and four lower-case hex digits, for example 0x111 as "0x0111";
// the 7 characters and the terminator fit in buf.
std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

}  // namespace

// Only "udp4" with two IPv4 addresses is accepted; any other combination fails before a socket is
// made.
Result<std::shared_ptr<udpConn>> netUDPDialer::DialUDP(const std::string& network, const Addr& local,
                                                       const Addr& remote) {
  if (network != "udp4") return base::Fail("dial " + network + ": unknown network " + network);
  if (!local.IsV4() || !remote.IsV4()) return base::Fail("dial " + network + ": not an IPv4 address");
  // Non-blocking so netUDPConn can park reads; close-on-exec keeps the descriptor out of child
  // processes such as the commands run for interface names.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  // Binding to local makes the request leave from the path's own address; port 0 lets the system
  // pick the port.
  if (::bind(fd, local.Raw(), local.RawLen()) != 0) {
    std::string msg = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return base::Fail(msg);
  }
  if (::connect(fd, remote.Raw(), remote.RawLen()) != 0) {
    std::string msg = "dial " + network + " " + local.String() + "->" + remote.String() + ": " + std::strerror(errno);
    ::close(fd);
    return base::Fail(msg);
  }
  return std::shared_ptr<udpConn>(std::make_shared<netUDPConn>(fd));
}

Result<rtc::stun::Message> stunBuilder::Build(std::span<const rtc::stun::Setter> setters) {
  return rtc::stun::Build(setters);
}

std::shared_ptr<DefaultSTUNClient> NewDefaultSTUNClient(std::vector<DefaultSTUNClientOption> opts) {
  // Built with new because the constructor is private; the friend function has access.
  auto c = std::shared_ptr<DefaultSTUNClient>(new DefaultSTUNClient());
  c->dialer_ = std::make_shared<netUDPDialer>();
  c->stun_ = std::make_shared<stunBuilder>();
  c->servers_ = constants::STUNServers;
  c->timeout_ = constants::STUNTimeout;
  // Options run after the defaults and in order, so a later option overrides an earlier one.
  for (auto& o : opts) o(*c);
  return c;
}

DefaultSTUNClientOption WithSTUNServers(std::vector<std::string> servers) {
  return [servers = std::move(servers)](DefaultSTUNClient& c) { c.servers_ = servers; };
}
DefaultSTUNClientOption WithUDPDialer(std::shared_ptr<udpDialer> d) {
  return [d = std::move(d)](DefaultSTUNClient& c) { c.dialer_ = d; };
}
DefaultSTUNClientOption WithSTUNPackage(std::shared_ptr<stunPackage> s) {
  return [s = std::move(s)](DefaultSTUNClient& c) { c.stun_ = s; };
}
DefaultSTUNClientOption WithSTUNTimeout(base::Duration d) {
  return [d](DefaultSTUNClient& c) { c.timeout_ = d; };
}

Result<IP> DefaultSTUNClient::GetPublicIP(const base::ContextPtr& ctx, const IP& localAddr) {
  // An invalid or IPv6 local address fails before any server is tried or dialled.
  if (!localAddr.IsValid() || !localAddr.IsV4())
    return base::Fail("failed to resolve local address " + localAddr.String() + ": not an IPv4 address");
  // Port 0 so each exchange gets its own system-chosen port.
  Addr local = localAddr.Addr(0);
  for (const std::string& url : servers_) {
    // Only one leading "stun:" is removed: "stun:stun:host:3478" leaves host "stun:host" after the
    // split, whose resolution then fails.
    std::string server = url.rfind("stun:", 0) == 0 ? url.substr(5) : url;
    auto ip = stunQuery(ctx, server, local);
    // The first success ends the loop; failures of earlier servers are dropped and only the
    // generic message below is returned.
    if (ip) return ip;
  }
  return base::Fail("failed to discover public IP using STUN servers");
}

Result<IP> DefaultSTUNClient::stunQuery(const base::ContextPtr& ctx, const std::string& server,
                                        const Addr& localUDPAddr) {
  // One deadline per server: the exchange limit, the caller's earlier deadline taking its place (a
  // 1 s caller context gives exactly its deadline).
  auto [qctx, cancel] = base::WithTimeout(ctx, timeout_);
  // Runs cancel on every return, releasing the timeout context.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  auto colon = server.rfind(':');
  if (colon == std::string::npos)
    return base::Fail("failed to resolve STUN server " + server + ": address " + server + ": missing port in address");
  std::string host = server.substr(0, colon), portText = server.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(portText.c_str(), &end, 10);
  // Rejects an empty port, trailing text and out-of-range values: "99999" fails here before any
  // resolution.
  if (portText.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
    return base::Fail("failed to resolve STUN server " + server + ": address " + server + ": invalid port");
  // getaddrinfo has no non-blocking form.
  auto resolved = base::RunBlocking([&] { return rtc::net::ResolveUDP4(host, static_cast<uint16_t>(port)); });
  if (!resolved) return base::FailWrap("failed to resolve STUN server " + server, resolved.error());
  // The first resolved address is used.
  Addr remote = resolved->front();

  auto conn = dialer_->DialUDP("udp4", localUDPAddr, remote);
  if (!conn)
    return base::FailWrap("failed to connect to STUN server " + server + " from " + localUDPAddr.IP(), conn.error());
  // From here every return closes the connection, including a build failure before anything is
  // written.
  struct Closer {
    std::shared_ptr<udpConn> c;
    ~Closer() { c->Close(); }
  } closer{*conn};
  udpConn& c = **conn;

  // The context only bounds the exchange through this deadline: once started, it runs to it.
  if (auto dl = qctx->Deadline()) {
    if (auto st = c.SetDeadline(*dl); !st) return base::FailWrap("failed to set STUN connection deadline", st.error());
  }

  // A Binding request; the codec's Build also gives it its transaction ID, so each call gets a
  // fresh one.
  rtc::stun::Setter setters[] = {rtc::stun::kBindingRequest};
  auto req = stun_->Build(setters);
  if (!req) return base::FailWrap("failed to build STUN request", req.error());
  if (auto n = c.Write(req->Raw()); !n) return base::FailWrap("failed to send STUN request", n.error());

  // One datagram of up to 1024 bytes is read; a longer reply is cut and then fails to decode.
  std::vector<uint8_t> buf(1024);
  auto n = c.Read(buf);
  if (!n) return base::FailWrap("failed to read STUN response", n.error());
  auto resp = rtc::stun::Message::Decode(std::span<const uint8_t>(buf.data(), *n));
  if (!resp) return base::FailWrap("failed to decode STUN response", resp.error());
  // Only the answer to this request counts: a stray or spoofed message is not the path's address.
  if (resp->Transaction() != req->Transaction()) return base::Fail("STUN response transaction ID mismatch");
  // Checked before the address, so an error response fails even when it carries a mapped address.
  if (resp->Type() != rtc::stun::kBindingSuccess)
    return base::Fail("unexpected STUN response type " + hex16(resp->Type().Value()));
  // Only XOR-MAPPED-ADDRESS is read; a reply carrying just MAPPED-ADDRESS fails here.
  auto xor_addr = rtc::stun::XorMappedAddress::GetFrom(*resp);
  if (!xor_addr) return base::FailWrap("failed to get XOR-MAPPED-ADDRESS", xor_addr.error());
  return IP(xor_addr->address);
}

}  // namespace streamhop::network
