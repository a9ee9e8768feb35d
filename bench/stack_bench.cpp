// The media path end to end: RTP packets with a 1200-byte payload pushed from one of our peer
// connections to another over loopback (track write → SRTP → ICE socket → SRTP → remote
// track read), against two bare baselines measured in the same run: a UDP socket pair with
// libsrtp2 protect/unprotect, and the same pair with the transform done directly on OpenSSL
// EVP (no SRTP bookkeeping). For both SRTP profiles it reports
//   - CPU per packet (all threads of the process, sender and receiver together) and packets
//     per second per core, from a run with a bounded number of packets in flight;
//   - one-way latency, write call to read return, median and p99, at a paced rate;
// and the ratios of our stack to each baseline. Target: CPU per packet within 1.5x of EVP.
//
//   stack_bench [--packets N] [--latency-packets N] [--rate PPS] [--rounds N] [--only stack|evp|libsrtp]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/srtp/session.h"
#include "stackpair.h"

namespace {

using namespace streamhop;
using namespace streamhop::rtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 1200;
constexpr size_t kHeader = 12;
constexpr uint64_t kWindow = 64;  // packets in flight at most in the throughput run

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSalt[14] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double ProcessCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// What the receiving side of every pipeline reports: the send time travels in the payload.
struct Sink {
  std::atomic<uint64_t> received{0};
  std::vector<int64_t> latencies;  // ns, filled in the latency run
  std::atomic<bool> record{false};

  void Got(const uint8_t* payload) {
    if (record.load(std::memory_order_relaxed)) {
      int64_t sent;
      std::memcpy(&sent, payload, sizeof sent);
      uint64_t i = received.load(std::memory_order_relaxed);
      if (i < latencies.size()) latencies[i] = NowNs() - sent;
    }
    received.fetch_add(1, std::memory_order_release);
  }
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // One packet whose payload starts with the send time.
  virtual void Send(uint16_t seq, const uint8_t* payload) = 0;
  Sink sink;
};

// --- Baselines: a connected UDP socket pair, one receiving thread, a transform each side.

class Transform {
 public:
  virtual ~Transform() = default;
  // Protects the plain packet in buf (len bytes) in place; returns the new length.
  virtual size_t Protect(uint8_t* buf, size_t len) = 0;
  // Unprotects in place; returns the plain length, 0 when it fails.
  virtual size_t Unprotect(uint8_t* buf, size_t len) = 0;
};

class LibSrtpTransform : public Transform {
 public:
  explicit LibSrtpTransform(srtp::Profile profile) {
    srtp_init();
    tx_ = Make(profile, true);
    rx_ = Make(profile, false);
  }
  ~LibSrtpTransform() override {
    srtp_dealloc(tx_);
    srtp_dealloc(rx_);
  }
  size_t Protect(uint8_t* buf, size_t len) override {
    int n = static_cast<int>(len);
    return srtp_protect(tx_, buf, &n) == srtp_err_status_ok ? static_cast<size_t>(n) : 0;
  }
  size_t Unprotect(uint8_t* buf, size_t len) override {
    int n = static_cast<int>(len);
    return srtp_unprotect(rx_, buf, &n) == srtp_err_status_ok ? static_cast<size_t>(n) : 0;
  }

 private:
  static srtp_t Make(srtp::Profile profile, bool out) {
    srtp_policy_t pol;
    std::memset(&pol, 0, sizeof pol);
    if (profile == srtp::Profile::kAeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
    }
    static uint8_t key[30];
    std::memcpy(key, kKey, 16);
    std::memcpy(key + 16, kSalt, 14);
    pol.key = key;
    pol.ssrc.type = out ? ssrc_any_outbound : ssrc_any_inbound;
    pol.window_size = 128;
    pol.allow_repeat_tx = 1;
    srtp_t s = nullptr;
    if (srtp_create(&s, &pol) != srtp_err_status_ok) std::abort();
    return s;
  }
  srtp_t tx_ = nullptr, rx_ = nullptr;
};

// The transform alone on EVP: fixed keys, IV from the sequence number.
class EvpTransform : public Transform {
 public:
  explicit EvpTransform(srtp::Profile profile) : gcm_(profile == srtp::Profile::kAeadAes128Gcm) {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (gcm_) {
      EVP_EncryptInit_ex(enc_, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
      EVP_DecryptInit_ex(dec_, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
    } else {
      EVP_EncryptInit_ex(enc_, EVP_aes_128_ctr(), nullptr, kKey, nullptr);
      EVP_EncryptInit_ex(dec_, EVP_aes_128_ctr(), nullptr, kKey, nullptr);
      hmac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      char digest[] = "SHA1";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      uint8_t auth_key[20] = {7};
      for (auto** m : {&mac_tx_, &mac_rx_}) {
        *m = EVP_MAC_CTX_new(hmac_);
        EVP_MAC_init(*m, auth_key, sizeof auth_key, params);
      }
    }
  }
  ~EvpTransform() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    if (mac_tx_) EVP_MAC_CTX_free(mac_tx_);
    if (mac_rx_) EVP_MAC_CTX_free(mac_rx_);
    if (hmac_) EVP_MAC_free(hmac_);
  }
  size_t Protect(uint8_t* buf, size_t len) override {
    int n = 0;
    if (gcm_) {
      uint8_t iv[12] = {};
      std::memcpy(iv + 10, buf + 2, 2);
      EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(enc_, nullptr, &n, buf, kHeader);
      EVP_EncryptUpdate(enc_, buf + kHeader, &n, buf + kHeader, static_cast<int>(len - kHeader));
      EVP_EncryptFinal_ex(enc_, buf + len, &n);
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, buf + len);
      return len + 16;
    }
    uint8_t iv[16] = {};
    std::memcpy(iv + 12, buf + 2, 2);
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc_, buf + kHeader, &n, buf + kHeader, static_cast<int>(len - kHeader));
    uint8_t tag[20];
    Mac(mac_tx_, buf, len, tag);
    std::memcpy(buf + len, tag, 10);
    return len + 10;
  }
  size_t Unprotect(uint8_t* buf, size_t len) override {
    int n = 0;
    if (gcm_) {
      if (len < kHeader + 16) return 0;
      size_t plain = len - 16;
      uint8_t iv[12] = {};
      std::memcpy(iv + 10, buf + 2, 2);
      EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv);
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, buf + plain);
      EVP_DecryptUpdate(dec_, nullptr, &n, buf, kHeader);
      EVP_DecryptUpdate(dec_, buf + kHeader, &n, buf + kHeader, static_cast<int>(plain - kHeader));
      return EVP_DecryptFinal_ex(dec_, buf + plain, &n) == 1 ? plain : 0;
    }
    if (len < kHeader + 10) return 0;
    size_t plain = len - 10;
    uint8_t tag[20];
    Mac(mac_rx_, buf, plain, tag);
    if (CRYPTO_memcmp(tag, buf + plain, 10) != 0) return 0;
    uint8_t iv[16] = {};
    std::memcpy(iv + 12, buf + 2, 2);
    EVP_EncryptInit_ex(dec_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(dec_, buf + kHeader, &n, buf + kHeader, static_cast<int>(plain - kHeader));
    return plain;
  }

 private:
  static void Mac(EVP_MAC_CTX* m, const uint8_t* p, size_t len, uint8_t tag[20]) {
    const uint8_t roc[4] = {};
    size_t tl = 0;
    EVP_MAC_init(m, nullptr, 0, nullptr);
    EVP_MAC_update(m, p, len);
    EVP_MAC_update(m, roc, 4);
    EVP_MAC_final(m, tag, &tl, 20);
  }
  bool gcm_;
  EVP_CIPHER_CTX *enc_ = nullptr, *dec_ = nullptr;
  EVP_MAC* hmac_ = nullptr;
  EVP_MAC_CTX *mac_tx_ = nullptr, *mac_rx_ = nullptr;
};

class UdpPipeline : public Pipeline {
 public:
  explicit UdpPipeline(std::unique_ptr<Transform> t) : t_(std::move(t)) {
    a_ = Bind();
    b_ = Bind();
    Connect(a_, b_);
    Connect(b_, a_);
    reader_ = std::thread([this] {
      uint8_t buf[2048];
      for (;;) {
        ssize_t n = recv(b_, buf, sizeof buf, 0);
        if (n <= 1) return;  // the one-byte datagram ends the reader
        size_t plain = t_->Unprotect(buf, static_cast<size_t>(n));
        if (plain < kHeader + 8) continue;
        sink.Got(buf + kHeader);
      }
    });
  }
  ~UdpPipeline() override {
    uint8_t stop = 0;
    (void)!send(a_, &stop, 1, 0);
    reader_.join();
    close(a_);
    close(b_);
  }
  void Send(uint16_t seq, const uint8_t* payload) override {
    uint8_t buf[2048];
    const uint8_t header[kHeader] = {0x80, 0x60, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0,
                                     0x12, 0x34, 0x56, 0x78};
    std::memcpy(buf, header, kHeader);
    std::memcpy(buf + kHeader, payload, kPayload);
    size_t n = t_->Protect(buf, kHeader + kPayload);
    (void)!send(a_, buf, n, 0);
  }

 private:
  static int Bind() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
  }
  static void Connect(int fd, int to) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(to, reinterpret_cast<sockaddr*>(&a), &len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) std::abort();
  }
  std::unique_ptr<Transform> t_;
  int a_ = -1, b_ = -1;
  std::thread reader_;
};

// --- Our stack: two peer connections on loopback.

class StackPipeline : public Pipeline {
 public:
  explicit StackPipeline(dtls::SrtpProfile profile)
      : pair_(profile, [this](const uint8_t* packet, size_t len) {
          if (len >= kHeader + 8) sink.Got(packet + kHeader);
        }) {}
  void Send(uint16_t seq, const uint8_t* payload) override {
    rtp::Header h;
    h.sequenceNumber = seq;
    h.timestamp = seq * 3000u;
    pair_.Send(h, std::span<const uint8_t>(payload, kPayload));
  }

 private:
  streamhop::bench::StackPair pair_;
};

// --- Measurement.

struct Figures {
  double cpu_ns = 0;       // per packet delivered
  double wall_pps = 0;
  double p50_us = 0, p99_us = 0;
  uint64_t lost = 0;
};

// Waits until the receiver has count packets, or gives up after a second without progress.
bool Drain(Sink& s, uint64_t count) {
  uint64_t last = s.received.load();
  auto since = Clock::now();
  while (s.received.load(std::memory_order_acquire) < count) {
    std::this_thread::sleep_for(100us);
    uint64_t now = s.received.load();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since > 1s) {
      return false;
    }
  }
  return true;
}

Figures Measure(Pipeline& p, uint64_t packets, uint64_t latency_packets, double rate) {
  Figures f;
  std::vector<uint8_t> payload(kPayload, 0x5a);
  uint16_t seq = 0;
  auto stamp = [&] {
    int64_t t = NowNs();
    std::memcpy(payload.data(), &t, sizeof t);
  };
  // Warm-up: streams created, caches and branch predictors settled.
  for (int i = 0; i < 2000; i++) {
    stamp();
    p.Send(seq++, payload.data());
    if (i % 32 == 31) std::this_thread::sleep_for(200us);
  }
  Drain(p.sink, 1);
  std::this_thread::sleep_for(100ms);

  // Throughput: at most kWindow packets in flight, so no socket buffer overflows.
  uint64_t base = p.sink.received.load();
  double cpu0 = ProcessCpuNs();
  auto t0 = Clock::now();
  uint64_t stalled = 0;
  for (uint64_t i = 0; i < packets; i++) {
    auto since = Clock::now();
    while (i - (p.sink.received.load(std::memory_order_acquire) - base) + stalled >= kWindow) {
      std::this_thread::sleep_for(50us);
      if (Clock::now() - since > 200ms) {  // a lost packet: stop waiting for it
        stalled = i - (p.sink.received.load() - base);
        break;
      }
    }
    stamp();
    p.Send(seq++, payload.data());
  }
  Drain(p.sink, base + packets);
  double cpu1 = ProcessCpuNs();
  auto t1 = Clock::now();
  uint64_t got = p.sink.received.load() - base;
  f.lost = packets - std::min(got, packets);
  f.cpu_ns = (cpu1 - cpu0) / static_cast<double>(std::max<uint64_t>(got, 1));
  f.wall_pps = static_cast<double>(got) / std::chrono::duration<double>(t1 - t0).count();

  // Latency: paced, so every packet finds the path idle.
  std::this_thread::sleep_for(50ms);
  p.sink.latencies.assign(latency_packets + p.sink.received.load() + 16, -1);
  p.sink.record = true;
  uint64_t lbase = p.sink.received.load();
  auto step = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  auto next = Clock::now();
  for (uint64_t i = 0; i < latency_packets; i++) {
    next += step;
    std::this_thread::sleep_until(next);
    stamp();
    p.Send(seq++, payload.data());
  }
  Drain(p.sink, lbase + latency_packets);
  p.sink.record = false;
  std::vector<int64_t> lat;
  for (uint64_t i = lbase; i < lbase + latency_packets; i++)
    if (p.sink.latencies[i] >= 0) lat.push_back(p.sink.latencies[i]);
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50_us = static_cast<double>(lat[lat.size() / 2]) / 1e3;
    f.p99_us = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1e3;
  }
  return f;
}

Figures Median(std::vector<Figures> v) {
  Figures f;
  if (v.empty()) return f;
  auto med = [&](auto field) {
    std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  f.cpu_ns = med(&Figures::cpu_ns);
  f.wall_pps = med(&Figures::wall_pps);
  f.p50_us = med(&Figures::p50_us);
  f.p99_us = med(&Figures::p99_us);
  for (const auto& x : v) f.lost += x.lost;
  return f;
}

void Row(const char* name, const Figures& f) {
  std::printf("  %-22s %9.2f %12.0f %12.0f %9.1f %9.1f %6llu\n", name, f.cpu_ns / 1e3, 1e9 / f.cpu_ns, f.wall_pps, f.p50_us,
              f.p99_us, static_cast<unsigned long long>(f.lost));
}

void Ratios(const char* name, const Figures& ours, const Figures& base) {
  std::printf("  ours / %-15s cpu/packet %.2f   packets/s/core %.2f   latency p50 %.2f (+%.1f us)   p99 %.2f (+%.1f us)\n",
              name, ours.cpu_ns / base.cpu_ns, base.cpu_ns / ours.cpu_ns, ours.p50_us / base.p50_us,
              ours.p50_us - base.p50_us, ours.p99_us / base.p99_us, ours.p99_us - base.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t packets = 100000, latency_packets = 2000;
  double rate = 2000;
  int rounds = 5;  // the medians hold still on a shared machine only from about five on
  std::string only;  // "stack", "evp" or "libsrtp": one pipeline, for profiling
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--packets") packets = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--latency-packets") latency_packets = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rate") rate = std::strtod(argv[i + 1], nullptr);
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("RTP payload %zu bytes, %llu packets per throughput run (<= %llu in flight), latency at %.0f packets/s\n",
              kPayload, static_cast<unsigned long long>(packets), static_cast<unsigned long long>(kWindow), rate);
  struct Case {
    const char* name;
    srtp::Profile profile;
    dtls::SrtpProfile dtls;
  } cases[] = {{"AES-128-GCM", srtp::Profile::kAeadAes128Gcm, dtls::SrtpProfile::kAeadAes128Gcm},
               {"AES-128-CM-HMAC-SHA1-80", srtp::Profile::kAes128CmHmacSha1_80, dtls::SrtpProfile::kAes128CmHmacSha1_80}};
  bool met = true;
  for (const auto& c : cases) {
    // Rounds interleave the pipelines, so a busy machine weighs on all of them alike; each
    // figure is the median over the rounds.
    std::vector<Figures> evp, lib, ours;
    for (int r = 0; r < rounds; r++) {
      if (only.empty() || only == "evp") {
        UdpPipeline p(std::make_unique<EvpTransform>(c.profile));
        evp.push_back(Measure(p, packets, latency_packets, rate));
      }
      if (only.empty() || only == "libsrtp") {
        UdpPipeline p(std::make_unique<LibSrtpTransform>(c.profile));
        lib.push_back(Measure(p, packets, latency_packets, rate));
      }
      if (only.empty() || only == "stack") {
        StackPipeline p(c.dtls);
        ours.push_back(Measure(p, packets, latency_packets, rate));
      }
    }
    Figures e = Median(evp), l = Median(lib), o = Median(ours);
    std::printf("\n%s (median of %d rounds)\n  %-22s %9s %12s %12s %9s %9s %6s\n", c.name, rounds, "pipeline",
                "cpu us/pkt", "pkts/s/core", "pkts/s", "p50 us", "p99 us", "lost");
    Row("UDP + EVP transform", e);
    Row("UDP + libsrtp2", l);
    Row("our peer connections", o);
    Ratios("EVP baseline", o, e);
    Ratios("libsrtp2", o, l);
    met = met && o.cpu_ns <= 1.5 * e.cpu_ns;
  }
  if (!only.empty()) return 0;
  std::printf("\ntarget (cpu per packet <= 1.5x the EVP baseline, both profiles): %s\n", met ? "met" : "NOT met");
  return 0;
}
