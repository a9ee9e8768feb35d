// Handshakes against the openssl command-line tool over loopback UDP: an independent peer
// that also prints its exported SRTP keying material.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/lock.h"
#include "base/mutex.h"
#include "rtc/dtls/transport.h"

// Passed to posix_spawnp so the child inherits this process's environment, including the PATH used
// to find openssl.
extern char** environ;

namespace streamhop::rtc::dtls {
namespace {

using namespace std::chrono_literals;

// A child process with stdin held open and stdout+stderr collected.
class Child {
 public:
  // The pipes are close-on-exec so no stray copies reach the child; the dup2 onto 0, 1 and 2 gives
  // the child fresh descriptors without that flag, and stderr shares the stdout pipe.
  bool Start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends. Without closing out[1] here, the reader would never see
    // end of file after the child exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // On a failed spawn, in_ and out_ are already set so the destructor closes them, and a pid_ of
    // -1 stops it from signalling anyone.
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Appends output under mu_ and wakes every WaitFor. The thread ends at end of file or on a
    // read error.
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return;
        base::LockGuard g(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
    return true;
  }
  // Terminates and reaps the child first, so its pipe ends close and the reader's read returns 0.
  // Only then does it join the reader and close out_, which the reader was still using.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }
  void Write(const std::string& s) {
    if (write(in_, s.data(), s.size()) < 0) ADD_FAILURE() << "write to child failed";
  }
  // Searches all text collected so far, so output printed before the call still counts. Returns
  // false when the timeout passes first.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    base::UniqueLock lk(mu_);
    return cv_.wait_for(lk, timeout, [&]() REQUIRES(mu_) { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    base::LockGuard g(mu_);
    return text_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  base::PlainMutex mu_;
  base::CondVar cv_;
  std::string text_ GUARDED_BY(mu_);
};

// A loopback UDP socket feeding a transport; replies go to the configured or first-seen peer.
class Udp {
 public:
  // The port is left at zero, so the kernel picks a free loopback port; Port() reads it back.
  Udp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Udp() {
    // The receive thread polls with a 20 ms timeout, so it sees stop_ within about that long and
    // can be joined.
    stop_ = true;
    if (th_.joinable()) th_.join();
    close(fd_);
  }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void SetPeer(uint16_t port) {
    base::LockGuard g(mu_);
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(port);
    have_peer_ = true;
  }
  // Datagrams sent before a peer is known are dropped.
  void Send(std::span<const uint8_t> d) {
    base::LockGuard g(mu_);
    if (have_peer_) sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
  }
  // The thread holds its own shared_ptr to the transport, keeping it alive until the Udp is
  // destroyed.
  void Run(std::shared_ptr<Transport> t) {
    th_ = std::thread([this, t] {
      uint8_t buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        {
          base::LockGuard g(mu_);
          if (!have_peer_) {
            peer_ = from;
            have_peer_ = true;
          }
        }
        // Only first bytes 20 to 63, the DTLS content-type range used for demultiplexing, reach
        // the transport; anything else is ignored.
        if (buf[0] >= 20 && buf[0] <= 63) t->HandleDatagram(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      }
    });
  }

 private:
  int fd_;
  base::PlainMutex mu_;
  sockaddr_in peer_ GUARDED_BY(mu_){};
  bool have_peer_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Keeps every state reported, in order, so WaitFor also succeeds for a state that was reached
// before it was called.
class Recorder {
 public:
  void Add(State s) {
    base::LockGuard g(mu_);
    states_.push_back(s);
    cv_.notify_all();
  }
  bool WaitFor(State s, std::chrono::milliseconds timeout = 10s) {
    base::UniqueLock lk(mu_);
    return cv_.wait_for(lk, timeout,
                        [&]() REQUIRES(mu_) { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }

 private:
  base::PlainMutex mu_;
  base::CondVar cv_;
  std::vector<State> states_ GUARDED_BY(mu_);
};

bool HaveOpenssl() { return system("openssl version >/dev/null 2>&1") == 0; }

// Reads hex pairs after the tag until the first non-hex character. For example, "Keying material:
// 0A1B\n" gives {0x0A, 0x1B}; a missing tag gives an empty result.
std::vector<uint8_t> KeyingMaterialFrom(const std::string& text) {
  const std::string tag = "Keying material: ";
  size_t at = text.find(tag);
  if (at == std::string::npos) return {};
  std::vector<uint8_t> out;
  for (size_t i = at + tag.size(); i + 1 < text.size() && isxdigit(text[i]) && isxdigit(text[i + 1]); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<const std::vector<uint8_t>*> parts) {
  std::vector<uint8_t> out;
  for (auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

// The openssl peer's certificate and key, written where the tool can read them.
struct PeerFiles {
  std::filesystem::path dir, cert, key;
  std::shared_ptr<const Certificate> c;
  // mkdtemp fills in the XXXXXX to make a new directory. The key is written without a cipher, so
  // the tool can read it without a passphrase.
  PeerFiles() {
    char tmpl[] = "/tmp/dtls-interop-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    c = *Certificate::Generate();
    FILE* f = fopen(cert.c_str(), "w");
    PEM_write_X509(f, c->NativeCertificate());
    fclose(f);
    f = fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, c->NativeKey(), nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
  }
  ~PeerFiles() { std::filesystem::remove_all(dir); }
};

// Binds a socket to learn a kernel-chosen port and closes it on return, leaving the port free for
// s_server to bind.
uint16_t FreeUdpPort() {
  Udp u;
  return u.Port();
}

struct Case {
  const char* name;
  Role our_role;
  const char* openssl_profiles;
  SrtpProfile want;
};

class OpensslInterop : public ::testing::TestWithParam<Case> {};

TEST_P(OpensslInterop, HandshakeKeysAndClose) {
  if (!HaveOpenssl()) GTEST_SKIP() << "openssl tool not installed";
  const Case& c = GetParam();
  PeerFiles files;
  auto ours = Certificate::Generate();
  ASSERT_TRUE(ours);
  Udp udp;
  auto rec = std::make_shared<Recorder>();
  auto t = Transport::Create(*ours, [&udp](std::span<const uint8_t> d) { udp.Send(d); });
  ASSERT_TRUE(t);
  (*t)->OnStateChange([rec](State s) { rec->Add(s); });
  (*t)->SetRemoteFingerprints({files.c->GetFingerprint()});
  udp.Run(*t);

  // One key and one salt for each side: 2 * (16 + 12) = 56 bytes for GCM and 2 * (16 + 14) = 60
  // for the CM profile, matching SrtpKeyLength and SrtpSaltLength.
  size_t len = size_t{2} * (16 + (c.want == SrtpProfile::kAeadAes128Gcm ? 12 : 14));
  std::vector<std::string> common = {"-dtls1_2",
                                     "-cert",
                                     files.cert.string(),
                                     "-key",
                                     files.key.string(),
                                     "-use_srtp",
                                     c.openssl_profiles,
                                     "-keymatexport",
                                     "EXTRACTOR-dtls_srtp",
                                     "-keymatexportlen",
                                     std::to_string(len)};
  Child peer;
  std::vector<std::string> args;
  // As client, we start only after s_server prints ACCEPT and SetPeer points our first flight at
  // its port.
  if (c.our_role == Role::kClient) {
    uint16_t port = FreeUdpPort();
    // -verify asks for our certificate, as a browser would.
    args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-verify", "1"};
    args.insert(args.end(), common.begin(), common.end());
    ASSERT_TRUE(peer.Start(args));
    ASSERT_TRUE(peer.WaitFor("ACCEPT")) << peer.Text();
    udp.SetPeer(port);
    ASSERT_TRUE((*t)->Start(Role::kClient));
  } else {
    // As server, we start first and learn s_client's address from its first datagram, in Udp::Run.
    ASSERT_TRUE((*t)->Start(Role::kServer));
    args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(udp.Port())};
    args.insert(args.end(), common.begin(), common.end());
    ASSERT_TRUE(peer.Start(args));
  }
  ASSERT_TRUE(rec->WaitFor(State::kConnected)) << ((*t)->GetError() ? (*t)->GetError()->Message() : "") << "\n"
                                               << peer.Text();
  ASSERT_TRUE(peer.WaitFor("Keying material: ")) << peer.Text();
  ASSERT_TRUE(peer.WaitFor("\n", 1s));
  EXPECT_TRUE(peer.WaitFor(std::string("profile=") + ToString(c.want))) << peer.Text();

  auto keys = (*t)->GetSrtpKeyingMaterial();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->profile, c.want);
  std::vector<uint8_t> theirs = KeyingMaterialFrom(peer.Text());
  ASSERT_EQ(theirs.size(), len) << peer.Text();
  // client key | server key | client salt | server salt
  std::vector<uint8_t> mine =
      c.our_role == Role::kClient
          ? Concat({&keys->local_key, &keys->remote_key, &keys->local_salt, &keys->remote_salt})
          : Concat({&keys->remote_key, &keys->local_key, &keys->remote_salt, &keys->local_salt});
  EXPECT_EQ(mine, theirs);

  // As server, closing is driven by the peer: its close_notify must move us to kClosed without
  // recording an error.
  if (c.our_role == Role::kServer) {
    // "Q" makes s_client send close_notify.
    peer.Write("Q\n");
    EXPECT_TRUE(rec->WaitFor(State::kClosed)) << peer.Text();
    EXPECT_FALSE((*t)->GetError());
  } else {
    // s_server prints DONE once it reads our close_notify.
    EXPECT_EQ(peer.Text().find("DONE"), std::string::npos);
    (*t)->Close();
    EXPECT_TRUE(peer.WaitFor("DONE")) << peer.Text();
  }
}

// The expected fingerprint belongs to a different certificate, so the verify callback rejects
// s_client's certificate during the handshake. The transport fails with an error wrapping
// FingerprintMismatch, and the peer is expected to report a bad certificate alert.
TEST(OpensslInteropMismatch, WrongFingerprintRejectsWithAlert) {
  if (!HaveOpenssl()) GTEST_SKIP() << "openssl tool not installed";
  PeerFiles files;
  auto ours = Certificate::Generate();
  auto other = Certificate::Generate();
  ASSERT_TRUE(ours && other);
  Udp udp;
  auto rec = std::make_shared<Recorder>();
  auto t = Transport::Create(*ours, [&udp](std::span<const uint8_t> d) { udp.Send(d); });
  ASSERT_TRUE(t);
  (*t)->OnStateChange([rec](State s) { rec->Add(s); });
  (*t)->SetRemoteFingerprints({(*other)->GetFingerprint()});
  udp.Run(*t);
  ASSERT_TRUE((*t)->Start(Role::kServer));
  Child peer;
  ASSERT_TRUE(
      peer.Start({"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(udp.Port()), "-cert",
                  files.cert.string(), "-key", files.key.string(), "-use_srtp", "SRTP_AEAD_AES_128_GCM"}));
  ASSERT_TRUE(rec->WaitFor(State::kFailed)) << peer.Text();
  EXPECT_TRUE(base::Is(*(*t)->GetError(), FingerprintMismatch())) << (*t)->GetError()->Message();
  EXPECT_TRUE(peer.WaitFor("bad certificate")) << peer.Text();
}

// In server_gcm, s_client lists GCM second, yet GCM is expected, so the profile choice follows the
// server's side rather than the client's order. The lambda names each instance after its Case.
INSTANTIATE_TEST_SUITE_P(
    Profiles, OpensslInterop,
    ::testing::Values(
        Case{"client_gcm", Role::kClient, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80", SrtpProfile::kAeadAes128Gcm},
        Case{"client_cm", Role::kClient, "SRTP_AES128_CM_SHA1_80", SrtpProfile::kAes128CmHmacSha1_80},
        Case{"server_gcm", Role::kServer, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", SrtpProfile::kAeadAes128Gcm},
        Case{"server_cm", Role::kServer, "SRTP_AES128_CM_SHA1_80", SrtpProfile::kAes128CmHmacSha1_80}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace streamhop::rtc::dtls
