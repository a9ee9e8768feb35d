// Our transforms against libsrtp2 (the reference peer) in both directions, plus the session's
// own index rules: replay, resends, per-SSRC state.
#include "rtc/srtp/session.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <map>

#include "base/testing/hex.h"

namespace streamhop::rtc::srtp {
namespace {

using base::testing::Hex;
using Bytes = std::vector<uint8_t>;

const Bytes kKey = Hex("e1f97a0d3e018be0d64fa32c06de4139");
const Bytes kSalt14 = Hex("0ec675ad498afeebb6960b3aabe6");
const Bytes kSalt12 = Hex("0ec675ad498afeebb6960b3a");

const Bytes& SaltFor(Profile p) { return p == Profile::kAeadAes128Gcm ? kSalt12 : kSalt14; }

// libsrtp2 with allow_repeat_tx, as a sender or a receiver of any SSRC.
class LibSrtp {
 public:
  LibSrtp(Profile p, bool outbound) {
    static const bool init = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(init);
    srtp_policy_t pol;
    std::memset(&pol, 0, sizeof pol);
    if (p == Profile::kAeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
    }
    key_ = kKey;
    key_.insert(key_.end(), SaltFor(p).begin(), SaltFor(p).end());
    pol.key = key_.data();
    pol.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    pol.window_size = 128;
    pol.allow_repeat_tx = 1;
    EXPECT_EQ(srtp_create(&s_, &pol), srtp_err_status_ok);
  }
  ~LibSrtp() { srtp_dealloc(s_); }

  // Returns the status; pkt is resized to the result.
  srtp_err_status_t Run(Bytes& pkt, bool rtcp, bool protect) {
    const size_t in = pkt.size();
    pkt.resize(in + SRTP_MAX_TRAILER_LEN + 4);
    int len = static_cast<int>(in);
    srtp_err_status_t st =
        rtcp ? (protect ? srtp_protect_rtcp(s_, pkt.data(), &len) : srtp_unprotect_rtcp(s_, pkt.data(), &len))
             : (protect ? srtp_protect(s_, pkt.data(), &len) : srtp_unprotect(s_, pkt.data(), &len));
    pkt.resize(st == srtp_err_status_ok ? static_cast<size_t>(len) : in);
    return st;
  }

 private:
  srtp_t s_ = nullptr;
  Bytes key_;
};

// An RTP packet; variant 1 adds two CSRCs, variant 2 a one-byte header extension.
Bytes Rtp(uint32_t ssrc, uint16_t seq, size_t payload, int variant = 0) {
  Bytes p = {0x80,
             0x6f,
             static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq),
             0,
             0,
             0x12,
             0x34,
             static_cast<uint8_t>(ssrc >> 24),
             static_cast<uint8_t>(ssrc >> 16),
             static_cast<uint8_t>(ssrc >> 8),
             static_cast<uint8_t>(ssrc)};
  if (variant == 1) {
    p[0] |= 2;
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(0xc0 + i));
  } else if (variant == 2) {
    p[0] |= 0x10;
    for (uint8_t b : {0xbe, 0xde, 0x00, 0x01, 0x10, 0xaa, 0x00, 0x00}) p.push_back(b);
  }
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(seq + i));
  return p;
}

// A receiver report with one block.
Bytes Rtcp(uint32_t ssrc, uint8_t fill) {
  Bytes p = {0x81,
             0xc9,
             0x00,
             0x07,
             static_cast<uint8_t>(ssrc >> 24),
             static_cast<uint8_t>(ssrc >> 16),
             static_cast<uint8_t>(ssrc >> 8),
             static_cast<uint8_t>(ssrc)};
  for (int i = 0; i < 24; ++i) p.push_back(static_cast<uint8_t>(fill + i));
  return p;
}

Session Make(Profile p, SessionOptions o = {}) {
  auto s = Session::Create(p, kKey, SaltFor(p), o);
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

base::Result<Bytes> Ours(Session& s, const Bytes& in, bool rtcp, bool protect) {
  Bytes out(in.size() + kMaxOverhead);
  auto n = rtcp ? (protect ? s.ProtectRtcp(in, out) : s.UnprotectRtcp(in, out))
                : (protect ? s.ProtectRtp(in, out) : s.UnprotectRtp(in, out));
  if (!n) return base::Fail(n.error());
  out.resize(*n);
  return out;
}

class SrtpInterop : public ::testing::TestWithParam<Profile> {};

// Same key, same packet, same index: our output is byte for byte libsrtp's, and each side
// opens the other's, across a sequence wrap (ROC 0 -> 1).
TEST_P(SrtpInterop, RtpBothWaysAcrossWrap) {
  const Profile p = GetParam();
  Session ours_tx = Make(p), ours_rx = Make(p);
  LibSrtp lib_tx(p, true), lib_rx(p, false);
  for (int i = 0; i < 80; ++i) {
    const uint16_t seq = static_cast<uint16_t>(65500 + i);
    const Bytes plain = Rtp(0xcafebabe, seq, (i * 37) % 1200, i % 3);
    SCOPED_TRACE(seq);
    auto protected_ours = Ours(ours_tx, plain, false, true);
    ASSERT_TRUE(protected_ours) << protected_ours.error().Message();
    Bytes protected_lib = plain;
    ASSERT_EQ(lib_tx.Run(protected_lib, false, true), srtp_err_status_ok);
    EXPECT_EQ(*protected_ours, protected_lib);

    Bytes opened = *protected_ours;
    ASSERT_EQ(lib_rx.Run(opened, false, false), srtp_err_status_ok);
    EXPECT_EQ(opened, plain);
    auto opened_ours = Ours(ours_rx, protected_lib, false, false);
    ASSERT_TRUE(opened_ours) << opened_ours.error().Message();
    EXPECT_EQ(*opened_ours, plain);
  }
}

TEST_P(SrtpInterop, RtcpBothWays) {
  const Profile p = GetParam();
  Session ours_tx = Make(p), ours_rx = Make(p);
  LibSrtp lib_tx(p, true), lib_rx(p, false);
  for (int i = 0; i < 20; ++i) {
    const Bytes plain = Rtcp(0x11223344, static_cast<uint8_t>(i));
    auto sealed = Ours(ours_tx, plain, true, true);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), plain.size() + RtcpOverhead(p));
    Bytes opened = *sealed;
    ASSERT_EQ(lib_rx.Run(opened, true, false), srtp_err_status_ok) << i;
    EXPECT_EQ(opened, plain);
    // Replayed to libsrtp: refused.
    Bytes again = *sealed;
    EXPECT_NE(lib_rx.Run(again, true, false), srtp_err_status_ok);

    Bytes from_lib = plain;
    ASSERT_EQ(lib_tx.Run(from_lib, true, true), srtp_err_status_ok);
    auto ours = Ours(ours_rx, from_lib, true, false);
    ASSERT_TRUE(ours) << ours.error().Message();
    EXPECT_EQ(*ours, plain);
    auto replay = Ours(ours_rx, from_lib, true, false);
    ASSERT_FALSE(replay);
    EXPECT_TRUE(base::Is(replay.error(), ReplayDetected()));
  }
}

// Reordering around the wrap from libsrtp's sender: the receiver's ROC guess must follow.
TEST_P(SrtpInterop, ReorderedAcrossWrap) {
  const Profile p = GetParam();
  LibSrtp lib_tx(p, true);
  Session rx = Make(p);
  std::vector<Bytes> sealed;
  for (uint16_t seq : {65533, 65534, 65535, 0, 1, 2}) {
    Bytes b = Rtp(7, seq, 100);
    ASSERT_EQ(lib_tx.Run(b, false, true), srtp_err_status_ok);
    sealed.push_back(b);
  }
  for (int i : {0, 3, 1, 4, 2, 5}) {
    auto r = Ours(rx, sealed[i], false, false);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(*r, Rtp(7, static_cast<uint16_t>(65533 + i), 100));
  }
}

// What the receive side took against what its streams' indexes say was sent: gaps count as
// expected, late packets and replays change nothing expected, a jump past what a stream skips
// is a new run, and RTP and SRTCP add up.
TEST_P(SrtpInterop, ReceivedCountsTheInboundLoss) {
  const Profile p = GetParam();
  Session tx = Make(p), rx = Make(p);
  std::map<uint16_t, Bytes> sealed;
  for (uint16_t seq = 1000; seq < 1020; ++seq) sealed[seq] = *Ours(tx, Rtp(9, seq, 20), false, true);
  for (uint16_t seq : {1000, 1001, 1002, 1005, 1006, 1010}) ASSERT_TRUE(Ours(rx, sealed[seq], false, false));
  EXPECT_EQ(rx.Received().received, 6u);
  EXPECT_EQ(rx.Received().expected, 11u) << "1000..1010";
  ASSERT_TRUE(Ours(rx, sealed[1003], false, false)) << "late";
  EXPECT_FALSE(Ours(rx, sealed[1003], false, false)) << "replayed";
  EXPECT_EQ(rx.Received().received, 7u);
  EXPECT_EQ(rx.Received().expected, 11u);
  const Bytes far = *Ours(tx, Rtp(9, 30000, 20), false, true);
  (void)Ours(tx, Rtp(9, 30001, 20), false, true);
  ASSERT_TRUE(Ours(rx, far, false, false));
  EXPECT_EQ(rx.Received().expected, 12u) << "a new run";
  for (int i = 0; i < 4; ++i) {
    auto rtcp = Ours(tx, Rtcp(0x55, static_cast<uint8_t>(i)), true, true);
    if (i == 2) continue;
    ASSERT_TRUE(Ours(rx, *rtcp, true, false));
  }
  EXPECT_EQ(rx.Received().received, 11u);
  EXPECT_EQ(rx.Received().expected, 16u) << "SRTCP indexes 0..3 with 2 lost";
}

TEST_P(SrtpInterop, ReplayAndTooOldRejected) {
  const Profile p = GetParam();
  Session tx = Make(p), rx = Make(p, {.replay_window = 64});
  LibSrtp lib_rx(p, false);
  std::vector<Bytes> sealed;
  for (uint16_t seq = 100; seq < 300; ++seq) sealed.push_back(*Ours(tx, Rtp(1, seq, 50), false, true));
  for (const auto& s : sealed) ASSERT_TRUE(Ours(rx, s, false, false));
  for (size_t i : {199u, 150u, 136u}) {  // within the 64-packet window: seen
    auto r = Ours(rx, sealed[i], false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ReplayDetected())) << i;
  }
  auto old = Ours(rx, sealed[0], false, false);  // far behind the window
  ASSERT_FALSE(old);
  EXPECT_TRUE(base::Is(old.error(), ReplayDetected()));

  Bytes first = sealed[5], again = sealed[5];
  EXPECT_EQ(lib_rx.Run(first, false, false), srtp_err_status_ok);
  EXPECT_EQ(lib_rx.Run(again, false, false), srtp_err_status_replay_fail);
}

// Any flipped bit of header, payload or tag fails authentication, on both implementations,
// and a failed packet leaves no trace: the genuine one is still accepted afterwards.
TEST_P(SrtpInterop, TamperedRejected) {
  const Profile p = GetParam();
  for (bool rtcp : {false, true}) {
    SCOPED_TRACE(rtcp ? "rtcp" : "rtp");
    Session tx = Make(p), rx = Make(p);
    LibSrtp lib_rx(p, false);
    const Bytes plain = rtcp ? Rtcp(9, 1) : Rtp(9, 4242, 64, 2);
    auto sealed = Ours(tx, plain, rtcp, true);
    ASSERT_TRUE(sealed);
    for (size_t pos : {size_t{1}, size_t{3}, size_t{9}, size_t{20}, sealed->size() - 11, sealed->size() - 1}) {
      Bytes bad = *sealed;
      bad[pos] ^= 0x04;
      auto r = Ours(rx, bad, rtcp, false);
      ASSERT_FALSE(r) << pos;
      EXPECT_TRUE(base::Is(r.error(), AuthenticationFailed()) || base::Is(r.error(), ReplayDetected()))
          << pos << ": " << r.error().Message();
      EXPECT_NE(lib_rx.Run(bad, rtcp, false), srtp_err_status_ok) << pos;
    }
    auto good = Ours(rx, *sealed, rtcp, false);
    ASSERT_TRUE(good) << good.error().Message();
    EXPECT_EQ(*good, plain);
  }
}

// A NACK resend re-protects a sequence number already sent: same bytes, and a receiver that
// missed the first copy accepts exactly one.
TEST_P(SrtpInterop, NackResend) {
  const Profile p = GetParam();
  Session tx = Make(p);
  const Bytes lost = Rtp(0xabc, 10, 300);
  auto first = Ours(tx, lost, false, true);
  ASSERT_TRUE(first);
  for (uint16_t seq = 11; seq < 40; ++seq) ASSERT_TRUE(Ours(tx, Rtp(0xabc, seq, 300), false, true));
  auto resend = Ours(tx, lost, false, true);
  ASSERT_TRUE(resend) << resend.error().Message();
  EXPECT_EQ(*resend, *first);

  Session rx = Make(p);
  LibSrtp lib_rx(p, false);
  EXPECT_TRUE(Ours(rx, *resend, false, false));
  EXPECT_FALSE(Ours(rx, *first, false, false));
  Bytes a = *resend, b = *first;
  EXPECT_EQ(lib_rx.Run(a, false, false), srtp_err_status_ok);
  EXPECT_NE(lib_rx.Run(b, false, false), srtp_err_status_ok);
}

// An RTX resend arrives on its own SSRC with its own sequence numbers: replay state is per
// SSRC, so it is accepted even though its numbers collide with the media stream's.
TEST_P(SrtpInterop, PerSsrcState) {
  const Profile p = GetParam();
  Session tx = Make(p), rx = Make(p);
  for (uint16_t seq = 500; seq < 510; ++seq) {
    ASSERT_TRUE(Ours(rx, *Ours(tx, Rtp(0x1000, seq, 80), false, true), false, false));
  }
  for (uint16_t seq = 500; seq < 510; ++seq) {
    auto r = Ours(rx, *Ours(tx, Rtp(0x2000, seq, 82), false, true), false, false);
    ASSERT_TRUE(r) << r.error().Message();
  }
}

// A forgotten SSRC has no state left: its packets are read as a new stream's, so one already
// accepted passes once more, and the SSRCs kept are not touched.
TEST_P(SrtpInterop, ForgottenStreamStartsAfresh) {
  const Profile p = GetParam();
  Session tx = Make(p), rx = Make(p);
  Bytes a = *Ours(tx, Rtp(0x1000, 700, 80), false, true);
  Bytes b = *Ours(tx, Rtp(0x2000, 700, 80), false, true);
  ASSERT_TRUE(Ours(rx, a, false, false));
  ASSERT_TRUE(Ours(rx, b, false, false));
  rx.ForgetRtpStream(0x1000);
  EXPECT_TRUE(Ours(rx, a, false, false));
  EXPECT_FALSE(Ours(rx, b, false, false)) << "a replay of a kept stream is still refused";
}

// A forged packet of an unknown SSRC must not create receive state: had it set the highest
// sequence number to 40000, the genuine stream starting at 5 would be read with ROC 1.
TEST_P(SrtpInterop, ForgedPacketCreatesNoState) {
  const Profile p = GetParam();
  Session tx = Make(p), rx = Make(p);
  Session other = Make(p);
  Bytes forged = *Ours(other, Rtp(0x77, 40000, 40), false, true);
  forged.back() ^= 1;
  ASSERT_FALSE(Ours(rx, forged, false, false));
  for (uint16_t seq = 5; seq < 8; ++seq) {
    auto r = Ours(rx, *Ours(tx, Rtp(0x77, seq, 40), false, true), false, false);
    ASSERT_TRUE(r) << seq << ": " << r.error().Message();
  }
}

// Kept on request: packets of an SSRC the owner has not kept authenticate as the first of
// their stream and leave nothing (a replay passes again, nothing is counted); once kept, the
// stream's index is tracked across a wrap and replays are refused; forgetting it ends that.
TEST_P(SrtpInterop, StreamsKeptOnRequest) {
  const Profile p = GetParam();
  Session tx = Make(p), rx = Make(p, {.keep_rtp_streams_on_request = true});
  auto open = [&](const Bytes& b, bool* unknown = nullptr) {
    Bytes out(b.size());
    return rx.UnprotectRtp(b, out, unknown);
  };
  const Bytes first = *Ours(tx, Rtp(0x5000, 65530, 60), false, true);
  bool unknown = false;
  ASSERT_TRUE(open(first, &unknown));
  EXPECT_TRUE(unknown);
  EXPECT_TRUE(open(first)) << "nothing was kept, so no replay is seen";
  EXPECT_EQ(rx.RtpStreamsKept(), 0u);
  rx.KeepRtpStream(0x5000, 65530);
  EXPECT_EQ(rx.RtpStreamsKept(), 1u);
  auto replay = open(first, &unknown);
  ASSERT_FALSE(replay);
  EXPECT_TRUE(base::Is(replay.error(), ReplayDetected()));
  for (int i = 1; i < 20; ++i) {
    const auto seq = static_cast<uint16_t>(65530 + i);
    auto r = open(*Ours(tx, Rtp(0x5000, seq, 60), false, true), &unknown);
    ASSERT_TRUE(r) << seq << " (ROC 1 past the wrap): " << r.error().Message();
    EXPECT_FALSE(unknown);
  }
  rx.ForgetRtpStream(0x5000);
  EXPECT_EQ(rx.RtpStreamsKept(), 0u);
  EXPECT_TRUE(open(first));
}

// SRTCP replay windows stay within the limit under a churn of new SSRCs: the least recently
// used window gives way, one in steady use survives, and forgetting a stream drops its window.
TEST_P(SrtpInterop, RtcpWindowsWithinTheLimit) {
  const Profile p = GetParam();
  Session tx = Make(p), rx = Make(p, {.rtcp_stream_limit = 4});
  const uint32_t steady = 0xAAAA;
  Bytes steady_last, churn_first;
  for (uint32_t k = 0; k < 1000; ++k) {
    auto sealed = *Ours(tx, Rtcp(0x10000 + k, static_cast<uint8_t>(k)), true, true);
    if (k == 0) churn_first = sealed;
    ASSERT_TRUE(Ours(rx, sealed, true, false)) << k;
    steady_last = *Ours(tx, Rtcp(steady, static_cast<uint8_t>(k)), true, true);
    ASSERT_TRUE(Ours(rx, steady_last, true, false)) << k;
    ASSERT_LE(rx.RtcpStreamsKept(), 4u);
  }
  struct Case {
    const char* name;
    const Bytes& packet;
    bool refused;
  } cases[] = {
      {"the window in steady use is kept", steady_last, true},
      {"an evicted window no longer refuses its replay", churn_first, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!Ours(rx, c.packet, true, false), c.refused);
  }
  rx.ForgetRtpStream(steady);
  EXPECT_TRUE(Ours(rx, steady_last, true, false)) << "forgotten with its stream";
}

TEST_P(SrtpInterop, InPlace) {
  const Profile p = GetParam();
  Session tx = Make(p), rx = Make(p);
  const Bytes plain = Rtp(3, 77, 1200, 1);
  Bytes buf = plain;
  buf.resize(plain.size() + RtpOverhead(p));
  auto n = tx.ProtectRtp(std::span(buf).first(plain.size()), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, buf.size());
  auto m = rx.UnprotectRtp(buf, buf);
  ASSERT_TRUE(m) << m.error().Message();
  buf.resize(*m);
  EXPECT_EQ(buf, plain);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpInterop,
                         ::testing::Values(Profile::kAes128CmHmacSha1_80, Profile::kAeadAes128Gcm),
                         [](const auto& info) {
                           return info.param == Profile::kAeadAes128Gcm ? std::string("Gcm") : std::string("CmSha1");
                         });

TEST(SrtpSession, MalformedInput) {
  Session s = Make(Profile::kAes128CmHmacSha1_80);
  Bytes out(2000);
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"short header", Hex("80 6f 00 01 00 00 00 00 00 00 00")},
      {"version 1", Hex("40 6f 00 01 00 00 00 00 00 00 00 01 aa bb")},
      {"CSRCs past end", Hex("8f 6f 00 01 00 00 00 00 00 00 00 01 aa bb cc dd")},
      {"extension past end", Hex("90 6f 00 01 00 00 00 00 00 00 00 01 be de 00 04 00 00 00 00")},
  };
  for (const auto& c : cases) {
    auto r = s.ProtectRtp(c.in, out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), MalformedPacket())) << c.name;
    EXPECT_FALSE(s.UnprotectRtp(c.in, out)) << c.name;
  }
  // Header only: too short to carry a tag.
  EXPECT_TRUE(base::Is(s.UnprotectRtp(Rtp(1, 1, 0), out).error(), MalformedPacket()));
  EXPECT_TRUE(base::Is(s.UnprotectRtcp(Hex("81 c9 00 01 00 00 00 01 80 00 00 01"), out).error(), MalformedPacket()));
  EXPECT_FALSE(s.ProtectRtcp(Hex("81 c9 00 00 00 00"), out));
  // Output too small for the tag.
  Bytes small(Rtp(1, 1, 10).size() + 9);
  EXPECT_FALSE(s.ProtectRtp(Rtp(1, 1, 10), small));
}

TEST(SrtpSession, CreateChecksKeys) {
  EXPECT_FALSE(Session::Create(Profile::kAeadAes128Gcm, kKey, kSalt14));
  EXPECT_FALSE(Session::Create(Profile::kAes128CmHmacSha1_80, kKey, kSalt12));
  EXPECT_FALSE(Session::Create(Profile::kAes128CmHmacSha1_80, Hex("00"), kSalt14));
  EXPECT_FALSE(Session::Create(static_cast<Profile>(2), kKey, kSalt14));
  EXPECT_FALSE(Session::Create(Profile::kAes128CmHmacSha1_80, kKey, kSalt14, {.replay_window = 32}));
}

// The two profiles' key sizes as exported by DTLS-SRTP.
static_assert(2 * (MasterKeyLength(Profile::kAes128CmHmacSha1_80) + MasterSaltLength(Profile::kAes128CmHmacSha1_80)) ==
              60);
static_assert(2 * (MasterKeyLength(Profile::kAeadAes128Gcm) + MasterSaltLength(Profile::kAeadAes128Gcm)) == 56);

}  // namespace
}  // namespace streamhop::rtc::srtp
