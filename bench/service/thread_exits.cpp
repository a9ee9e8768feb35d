// Reports every thread of the given processes that exits, with the counters the kernel had
// for it at its end (taskstats exit records over generic netlink). /proc shows only live
// threads, so this is how a measurement counts the context switches of threads that ended.
//
//   thread_exits TGID...
// Prints {"ready":true} once registered, then per exited thread one JSON line
// {"tid","tgid","comm","nvcsw","nivcsw","utimeUs","stimeUs"}, and {"overrun":true} whenever
// the kernel had to drop records (the receive buffer was full). Runs until stdin closes.
// Needs root (registering for exit records) and the initial network namespace.
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kAlign = 4;
size_t Aligned(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// One generic netlink request with attributes appended by Put.
struct Request {
  std::vector<uint8_t> buf;
  Request(uint16_t family, uint8_t cmd) {
    buf.resize(NLMSG_HDRLEN + GENL_HDRLEN);
    auto* nh = reinterpret_cast<nlmsghdr*>(buf.data());
    nh->nlmsg_type = family;
    nh->nlmsg_flags = NLM_F_REQUEST;
    nh->nlmsg_seq = 1;
    auto* gh = reinterpret_cast<genlmsghdr*>(buf.data() + NLMSG_HDRLEN);
    gh->cmd = cmd;
    gh->version = 1;
  }
  void Put(uint16_t type, const void* data, size_t len) {
    size_t off = buf.size();
    buf.resize(off + Aligned(NLA_HDRLEN + len));
    auto* a = reinterpret_cast<nlattr*>(buf.data() + off);
    a->nla_type = type;
    a->nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
    std::memcpy(buf.data() + off + NLA_HDRLEN, data, len);
  }
  bool Send(int fd) {
    reinterpret_cast<nlmsghdr*>(buf.data())->nlmsg_len = static_cast<uint32_t>(buf.size());
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    return sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(buf.size());
  }
};

// Calls fn(type, data, len) for each attribute in [p, p + len).
template <class F>
void Attributes(const uint8_t* p, size_t len, F fn) {
  while (len >= NLA_HDRLEN) {
    auto* a = reinterpret_cast<const nlattr*>(p);
    if (a->nla_len < NLA_HDRLEN || a->nla_len > len) return;
    fn(static_cast<uint16_t>(a->nla_type & NLA_TYPE_MASK), p + NLA_HDRLEN, a->nla_len - NLA_HDRLEN);
    size_t step = Aligned(a->nla_len);
    if (step >= len) return;
    p += step;
    len -= step;
  }
}

uint16_t FamilyId(int fd) {
  Request r(GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
  r.Put(CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME, std::strlen(TASKSTATS_GENL_NAME) + 1);
  if (!r.Send(fd)) return 0;
  std::vector<uint8_t> buf(16384);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  if (n < static_cast<ssize_t>(NLMSG_HDRLEN + GENL_HDRLEN)) return 0;
  auto* nh = reinterpret_cast<nlmsghdr*>(buf.data());
  if (nh->nlmsg_type == NLMSG_ERROR) return 0;
  uint16_t id = 0;
  Attributes(buf.data() + NLMSG_HDRLEN + GENL_HDRLEN, static_cast<size_t>(n) - NLMSG_HDRLEN - GENL_HDRLEN,
             [&](uint16_t type, const uint8_t* d, size_t len) {
               if (type == CTRL_ATTR_FAMILY_ID && len >= 2) std::memcpy(&id, d, 2);
             });
  return id;
}

std::string Escaped(const char* s, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && s[i]; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20) out += '?';
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<uint32_t> watched;
  for (int i = 1; i < argc; i++) watched.insert(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (watched.empty()) {
    std::fprintf(stderr, "usage: thread_exits TGID...\n");
    return 2;
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) {
    std::perror("thread_exits: socket");
    return 1;
  }
  // Every exit on the machine arrives here (the filter is ours), so leave room for bursts.
  int size = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("thread_exits: bind");
    return 1;
  }
  uint16_t family = FamilyId(fd);
  if (family == 0) {
    std::fprintf(stderr, "thread_exits: no taskstats family (kernel without CONFIG_TASKSTATS?)\n");
    return 1;
  }
  std::string cpus = "0-" + std::to_string(sysconf(_SC_NPROCESSORS_CONF) - 1);
  Request reg(family, TASKSTATS_CMD_GET);
  reg.Put(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpus.c_str(), cpus.size() + 1);
  if (!reg.Send(fd)) {
    std::perror("thread_exits: register");
    return 1;
  }
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);

  std::vector<uint8_t> buf(1 << 16);
  pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      char c[256];
      if (read(STDIN_FILENO, c, sizeof c) <= 0) break;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t got = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == ENOBUFS) {
        std::printf("{\"overrun\":true}\n");
        std::fflush(stdout);
      }
      continue;
    }
    int n = static_cast<int>(got);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, n); nh = NLMSG_NEXT(nh, n)) {
      if (nh->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
        if (e->error != 0) {
          std::fprintf(stderr, "thread_exits: netlink error %d\n", -e->error);
          std::exit(1);
        }
        continue;
      }
      if (nh->nlmsg_type != family || nh->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) continue;
      const uint8_t* p = static_cast<const uint8_t*>(NLMSG_DATA(nh)) + GENL_HDRLEN;
      Attributes(p, nh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN, [&](uint16_t type, const uint8_t* d, size_t len) {
        if (type != TASKSTATS_TYPE_AGGR_PID) return;
        Attributes(d, len, [&](uint16_t inner, const uint8_t* s, size_t slen) {
          if (inner != TASKSTATS_TYPE_STATS) return;
          // The kernel's record may be longer than this header's; the fields read are in both.
          taskstats t{};
          std::memcpy(&t, s, std::min(slen, sizeof t));
          if (!watched.count(t.ac_tgid)) return;
          std::printf(
              "{\"tid\":%u,\"tgid\":%u,\"comm\":\"%s\",\"nvcsw\":%llu,\"nivcsw\":%llu,\"utimeUs\":%llu,"
              "\"stimeUs\":%llu}\n",
              t.ac_pid, t.ac_tgid, Escaped(t.ac_comm, sizeof t.ac_comm).c_str(),
              static_cast<unsigned long long>(t.nvcsw), static_cast<unsigned long long>(t.nivcsw),
              static_cast<unsigned long long>(t.ac_utime), static_cast<unsigned long long>(t.ac_stime));
          std::fflush(stdout);
        });
      });
    }
  }
  Request dereg(family, TASKSTATS_CMD_GET);
  dereg.Put(TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, cpus.c_str(), cpus.size() + 1);
  dereg.Send(fd);
  return 0;
}
