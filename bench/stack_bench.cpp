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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/srtp/session.h"
#include "libsrtp.h"
#include "measure.h"
#include "stackpair.h"

namespace {

using namespace streamhop;
using namespace streamhop::rtc;
using namespace std::chrono_literals;

constexpr size_t kPayload = 1200;
constexpr size_t kHeader = 12;
constexpr uint64_t kWindow = 64;  // packets in flight at most in the throughput run

using bench::kKey;

using bench::Figures;
using bench::NowNs;

// What the receiving side of every pipeline reports: the send time travels in the payload.
struct Sink {
  std::atomic<uint64_t> received{0};
  std::vector<int64_t> latencies;  // ns by arrival, filled while recording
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

// Every pipeline: a packet whose payload starts with the send time.
class Pipeline : public bench::Pipeline {
 public:
  void Send(uint16_t seq, bool) final {
    int64_t t = NowNs();
    std::memcpy(payload_.data(), &t, sizeof t);
    Put(seq, payload_.data());
  }
  uint64_t Delivered() final { return sink.received.load(std::memory_order_acquire); }
  void StartRecording(uint64_t packets) final {
    from_ = sink.received.load();
    sink.latencies.assign(from_ + packets + 16, -1);
    sink.record = true;
  }
  std::vector<int64_t> StopRecording() final {
    sink.record = false;
    std::vector<int64_t> lat;
    for (uint64_t i = from_; i < sink.latencies.size(); i++)
      if (sink.latencies[i] >= 0) lat.push_back(sink.latencies[i]);
    return lat;
  }
  Sink sink;

 protected:
  virtual void Put(uint16_t seq, const uint8_t* payload) = 0;

 private:
  std::vector<uint8_t> payload_ = std::vector<uint8_t>(kPayload, 0x5a);
  uint64_t from_ = 0;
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
  explicit LibSrtpTransform(srtp::Profile profile)
      : tx_(bench::NewLibSrtp(profile, true)), rx_(bench::NewLibSrtp(profile, false)) {}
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
  void Put(uint16_t seq, const uint8_t* payload) override {
    uint8_t buf[2048];
    const uint8_t header[kHeader] = {
        0x80, 0x60, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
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
  void Put(uint16_t seq, const uint8_t* payload) override {
    rtp::Header h;
    h.sequenceNumber = seq;
    h.timestamp = seq * 3000u;
    pair_.Send(h, std::span<const uint8_t>(payload, kPayload));
  }

 private:
  streamhop::bench::StackPair pair_;
};

void Row(const char* name, const Figures& f) {
  std::printf("  %-22s %9.2f %12.0f %12.0f %9.1f %9.1f %6llu\n", name, f.cpu_ns / 1e3, 1e9 / f.cpu_ns, f.wall_pps,
              f.p50_us, f.p99_us, static_cast<unsigned long long>(f.lost));
}

void Ratios(const char* name, const Figures& ours, const Figures& base) {
  std::printf(
      "  ours / %-15s cpu/packet %.2f   packets/s/core %.2f   latency p50 %.2f (+%.1f us)   p99 %.2f (+%.1f us)\n",
      name, ours.cpu_ns / base.cpu_ns, base.cpu_ns / ours.cpu_ns, ours.p50_us / base.p50_us, ours.p50_us - base.p50_us,
      ours.p99_us / base.p99_us, ours.p99_us - base.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;  // "stack", "evp" or "libsrtp": one pipeline, for profiling
  // The medians hold still on a shared machine only from about five rounds on.
  const auto opt =
      bench::ParseRunOptions(argc, argv, {.packets = 100000, .latencyPackets = 2000, .rate = 2000, .rounds = 5},
                             [&](const std::string& flag, const char* value) {
                               if (flag == "--only") only = value;
                             });
  const bench::MeasureOptions mo{.packets = opt.packets,
                                 .latencyPackets = opt.latencyPackets,
                                 .rate = opt.rate,
                                 .window = kWindow,
                                 .warmupDrain = 1,
                                 .settle = 100ms};
  std::printf("RTP payload %zu bytes, %llu packets per throughput run (<= %llu in flight), latency at %.0f packets/s\n",
              kPayload, static_cast<unsigned long long>(opt.packets), static_cast<unsigned long long>(kWindow),
              opt.rate);
  struct Case {
    const char* name;
    srtp::Profile profile;
    dtls::SrtpProfile dtls;
  } cases[] = {
      {"AES-128-GCM", srtp::Profile::kAeadAes128Gcm, dtls::SrtpProfile::kAeadAes128Gcm},
      {"AES-128-CM-HMAC-SHA1-80", srtp::Profile::kAes128CmHmacSha1_80, dtls::SrtpProfile::kAes128CmHmacSha1_80}};
  bool met = true;
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  for (const auto& c : cases) {
    std::vector<std::function<Figures()>> runs(3);
    if (wanted("evp"))
      runs[0] = [&] {
        UdpPipeline p(std::make_unique<EvpTransform>(c.profile));
        return bench::Measure(p, mo);
      };
    if (wanted("libsrtp"))
      runs[1] = [&] {
        UdpPipeline p(std::make_unique<LibSrtpTransform>(c.profile));
        return bench::Measure(p, mo);
      };
    if (wanted("stack"))
      runs[2] = [&] {
        StackPipeline p(c.dtls);
        return bench::Measure(p, mo);
      };
    const auto med = bench::MedianOfRounds(opt.rounds, runs);
    const Figures &e = med[0], &l = med[1], &o = med[2];
    std::printf("\n%s (median of %d rounds)\n  %-22s %9s %12s %12s %9s %9s %6s\n", c.name, opt.rounds, "pipeline",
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
