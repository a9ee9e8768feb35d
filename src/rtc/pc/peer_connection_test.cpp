#include "rtc/pc/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>

#include "base/task.h"
#include "base/testing/wait.h"
#include "rtc/interceptor/logger.h"
#include "rtc/pc/peer_connection_impl.h"
#include "rtc/net/testing/loopback.h"
#include "rtc/pc/testing/loopback.h"
#include "rtc/rtcp/compound.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace std::chrono_literals;
using base::testing::WaitUntil;
using pc::MediaKind;

namespace {

pc::RTPCodecParameters Opus() { return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}; }
pc::RTPCodecParameters H264() {
  return {{"video/H264",
           90000,
           0,
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
           {{"nack", ""}, {"nack", "pli"}}},
          98};
}

std::shared_ptr<pc::PeerConnection> NewPC(std::vector<dtls::SrtpProfile> profiles = {},
                                          const std::function<void(pc::SettingEngine&)>& tune = nullptr,
                                          interceptor::Registry registry = interceptor::Registry()) {
  pc::MediaEngine me;
  EXPECT_TRUE(me.RegisterCodec(Opus(), MediaKind::kAudio));
  EXPECT_TRUE(me.RegisterCodec(H264(), MediaKind::kVideo));
  EXPECT_TRUE(me.RegisterHeaderExtension({"urn:ietf:params:rtp-hdrext:sdes:mid"}, MediaKind::kAudio));
  EXPECT_TRUE(me.RegisterHeaderExtension({"urn:ietf:params:rtp-hdrext:sdes:mid"}, MediaKind::kVideo));
  pc::SettingEngine se = pc::testing::LoopbackSettingEngine();
  if (!profiles.empty()) se.SetSRTPProtectionProfiles(profiles);
  if (tune) tune(se);
  pc::API api(std::move(me), std::move(se), std::move(registry));
  auto p = api.NewPeerConnection({});
  EXPECT_TRUE(p);
  return *p;
}

// Offer, answer and trickled candidates until both sides are connected.
void MustConnect(const std::shared_ptr<pc::PeerConnection>& offerer,
                 const std::shared_ptr<pc::PeerConnection>& answerer, pc::testing::ConnectOptions opts = {}) {
  auto st = pc::testing::Connect(offerer, answerer, std::move(opts));
  ASSERT_TRUE(st) << st.error().Message();
}

// The offer without its SSRC lines: every stream arrives unannounced.
std::string WithoutSSRCLines(std::string sdp) {
  std::string stripped;
  for (size_t pos = 0; pos < sdp.size();) {
    size_t end = sdp.find("\r\n", pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    if (line.rfind("a=ssrc", 0) != 0) stripped += line + "\r\n";
    pos = end + 2;
  }
  return stripped;
}

struct Received {
  base::PlainMutex mu;
  std::vector<std::shared_ptr<pc::TrackRemote>> tracks GUARDED_BY(mu);
  std::atomic<int> packets{0};
};

void RunPair(std::vector<dtls::SrtpProfile> offer_profiles, std::vector<dtls::SrtpProfile> answer_profiles) {
  auto offerer = NewPC(offer_profiles);
  auto answerer = NewPC(answer_profiles);
  auto audio = std::make_shared<pc::TrackLocalStaticRTP>(Opus().capability, "a0", "stream");
  auto video = std::make_shared<pc::TrackLocalStaticRTP>(H264().capability, "v0", "stream");
  ASSERT_TRUE(offerer->AddTrack(audio));
  ASSERT_TRUE(offerer->AddTrack(video));

  auto rx = std::make_shared<Received>();
  answerer->OnTrack([rx](std::shared_ptr<pc::TrackRemote> t, std::shared_ptr<pc::RTPReceiver>) {
    {
      base::LockGuard g(rx->mu);
      rx->tracks.push_back(t);
    }
    for (;;) {
      auto p = t->ReadRTP();
      if (!p) return;
      rx->packets++;
    }
  });
  MustConnect(offerer, answerer);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(answerer->GetTransceivers().size(), 2u);
  EXPECT_EQ(answerer->GetTransceivers()[0]->Direction(), pc::RTPTransceiverDirection::kRecvonly);

  std::vector<uint8_t> payload(1000, 0xAB);
  for (int i = 0; i < 50; i++) {
    rtp::Header h;
    h.sequenceNumber = static_cast<uint16_t>(65530 + i);
    h.timestamp = static_cast<uint32_t>(i * 960);
    ASSERT_TRUE(audio->WriteRTP(h, payload));
    ASSERT_TRUE(video->WriteRTP(h, payload));
    // Paced like media, so the receiving socket's buffer is not what is tested.
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return rx->packets.load() == 100; })) << rx->packets.load();
  {
    base::LockGuard g(rx->mu);
    ASSERT_EQ(rx->tracks.size(), 2u);
  }
  auto stats = answerer->GetStats();
  int inbound = 0;
  for (auto& [id, e] : stats.items())
    if (e["type"] == "inbound-rtp") {
      inbound++;
      EXPECT_EQ(e["packetsReceived"], 50);
    }
  EXPECT_EQ(inbound, 2);

  // RTCP reaches the sender the report is about.
  auto sender = offerer->GetTransceivers()[0]->Sender();
  auto pli = std::make_shared<rtcp::PictureLossIndication>();
  pli->senderSSRC = 1;
  pli->mediaSSRC = sender->SSRC();
  ASSERT_TRUE(answerer->WriteRTCP({pli}));
  auto got = sender->ReadRTCP();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->first.size(), 1u);

  // Closing ends every blocked reader.
  ASSERT_TRUE(answerer->Close());
  EXPECT_EQ(answerer->ConnectionState(), pc::PeerConnectionState::kClosed);
  std::shared_ptr<pc::TrackRemote> t0;
  {
    base::LockGuard g(rx->mu);
    t0 = rx->tracks[0];
  }
  EXPECT_FALSE(t0->ReadRTP());
  ASSERT_TRUE(offerer->Close());
}

}  // namespace

TEST(PeerConnectionTest, OfferAnswerMediaAndRtcpWithGcm) { RunPair({}, {}); }

TEST(PeerConnectionTest, OfferAnswerMediaWithAesCm) {
  RunPair({dtls::SrtpProfile::kAes128CmHmacSha1_80}, {dtls::SrtpProfile::kAes128CmHmacSha1_80});
}

TEST(PeerConnectionTest, RejectsApplicationSectionsAndBadInput) {
  auto a = NewPC();
  std::string offer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:"
      "abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
      "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
      "a=setup:actpass\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sctp-port:5000\r\n";
  ASSERT_TRUE(a->SetRemoteDescription({pc::SDPType::kOffer, offer}));
  auto ans = a->CreateAnswer();
  ASSERT_TRUE(ans);
  EXPECT_NE(ans->sdp.find("m=application 0 "), std::string::npos) << ans->sdp;
  EXPECT_NE(ans->sdp.find("a=setup:active"), std::string::npos);
  EXPECT_FALSE(a->SetRemoteDescription({pc::SDPType::kOffer, "not sdp"}));
  EXPECT_FALSE(a->AddICECandidate({"candidate:garbage", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(a->Close());
  EXPECT_FALSE(a->CreateOffer());
}

// Preferences built without feedback (as a leg writes them) still offer and answer with the
// feedback the media engine registered for the matching codec, RED included; RTX never takes
// any, and a preferred codec the engine lacks stays as given.
TEST(PeerConnectionTest, CodecPreferencesKeepTheEngineFeedback) {
  auto bare = [](const char* mime, uint32_t rate, uint16_t ch, const char* fmtp, uint8_t pt) {
    return pc::RTPCodecParameters{{mime, rate, ch, fmtp, {}}, pt};
  };
  auto red = bare("audio/red", 48000, 2, "111/111", 63);
  auto opus = bare("audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111);
  auto make = [&](bool withVideo) {
    pc::MediaEngine me;
    EXPECT_TRUE(me.RegisterCodec(opus, MediaKind::kAudio));
    EXPECT_TRUE(me.RegisterCodec(red, MediaKind::kAudio));
    if (withVideo) {
      EXPECT_TRUE(me.RegisterCodec(H264(), MediaKind::kVideo));
      EXPECT_TRUE(me.RegisterCodec(bare("video/rtx", 90000, 0, "apt=98", 99), MediaKind::kVideo));
    }
    me.RegisterFeedback({"nack", ""}, MediaKind::kAudio);
    for (auto kind : {MediaKind::kAudio, MediaKind::kVideo}) me.RegisterFeedback({"transport-cc", ""}, kind);
    auto p =
        pc::API(std::move(me), pc::testing::LoopbackSettingEngine(), interceptor::Registry()).NewPeerConnection({});
    EXPECT_TRUE(p);
    return *p;
  };
  auto lines = [](const std::string& sdp, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = sdp.find("\r\n" + prefix, at)) != std::string::npos) {
      at += 2;
      out.push_back(sdp.substr(at, sdp.find("\r\n", at) - at));
    }
    return out;
  };

  auto offerer = make(true);
  auto audio = offerer->AddTrack(std::make_shared<pc::TrackLocalStaticRTP>(opus.capability, "a0", "stream"));
  ASSERT_TRUE(audio);
  ASSERT_TRUE(offerer->AddTransceiverFromKind(MediaKind::kVideo, {pc::RTPTransceiverDirection::kRecvonly}));
  auto pcmu = bare("audio/PCMU", 8000, 0, "", 0);
  ASSERT_TRUE(offerer->GetTransceivers()[0]->SetCodecPreferences({red, opus, pcmu}));
  auto offer = offerer->CreateOffer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(lines(offer->sdp, "m="),
            (std::vector<std::string>{"m=audio 9 UDP/TLS/RTP/SAVPF 63 111 0", "m=video 9 UDP/TLS/RTP/SAVPF 98 99"}));
  EXPECT_EQ(lines(offer->sdp, "a=rtcp-fb:"),
            (std::vector<std::string>{"a=rtcp-fb:63 nack", "a=rtcp-fb:63 transport-cc", "a=rtcp-fb:111 nack",
                                      "a=rtcp-fb:111 transport-cc", "a=rtcp-fb:98 nack", "a=rtcp-fb:98 nack pli",
                                      "a=rtcp-fb:98 transport-cc"}))
      << offer->sdp;
  // The preferences themselves are kept as set.
  EXPECT_TRUE(offerer->GetTransceivers()[0]->CodecPreferences()[1].capability.rtcp_feedback.empty());

  // The answering side's preferences take the engine's feedback too, kept where both list it.
  auto answerer = make(false);
  ASSERT_TRUE(answerer->SetRemoteDescription(*offer));
  ASSERT_TRUE(answerer->GetTransceivers()[0]->SetCodecPreferences({opus}));
  auto answer = answerer->CreateAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(lines(answer->sdp, "a=rtcp-fb:"),
            (std::vector<std::string>{"a=rtcp-fb:111 nack", "a=rtcp-fb:111 transport-cc"}))
      << answer->sdp;
  EXPECT_TRUE(offerer->Close());
  EXPECT_TRUE(answerer->Close());
}

// A remote offer that only wants to receive video creates a transceiver; a track added before
// answering must take it, so the answer sends on the offered section.
TEST(PeerConnectionTest, AddTrackTakesTheTransceiverOfARemoteOffer) {
  auto offerer = NewPC();
  auto answerer = NewPC();
  ASSERT_TRUE(offerer->AddTransceiverFromKind(MediaKind::kVideo, {pc::RTPTransceiverDirection::kRecvonly}));
  auto offer = offerer->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(answerer->SetRemoteDescription(*offer));
  auto video = std::make_shared<pc::TrackLocalStaticRTP>(H264().capability, "v0", "stream");
  auto sender = answerer->AddTrack(video);
  ASSERT_TRUE(sender);
  ASSERT_EQ(answerer->GetTransceivers().size(), 1u);
  EXPECT_EQ(answerer->GetTransceivers()[0]->Sender(), *sender);
  auto answer = answerer->CreateAnswer();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->sdp.find("a=sendonly"), std::string::npos) << answer->sdp;
  EXPECT_NE(answer->sdp.find("a=ssrc:" + std::to_string((*sender)->SSRC()) + " "), std::string::npos) << answer->sdp;
  EXPECT_TRUE(offerer->Close());
  EXPECT_TRUE(answerer->Close());
}

// Two video sections with the same payload type and no SSRCs in the offer: only the MID the
// sender writes into every packet tells the answerer which section a stream belongs to.
TEST(PeerConnectionTest, SenderWritesTheMidSoUndeclaredStreamsRouteBySection) {
  auto offerer = NewPC();
  auto answerer = NewPC();
  auto v0 = std::make_shared<pc::TrackLocalStaticRTP>(H264().capability, "v0", "stream");
  auto v1 = std::make_shared<pc::TrackLocalStaticRTP>(H264().capability, "v1", "stream");
  ASSERT_TRUE(offerer->AddTrack(v0));
  ASSERT_TRUE(offerer->AddTrack(v1));

  struct Got {
    std::string mid;       // of the transceiver the stream landed on
    std::string track_id;  // from the section's msid
    std::string ext_mid;   // as the first packet carried it
  };
  auto got = std::make_shared<base::Queue<Got>>(8);
  std::weak_ptr<pc::PeerConnection> wa = answerer;
  answerer->OnTrack([got, wa](std::shared_ptr<pc::TrackRemote> t, std::shared_ptr<pc::RTPReceiver> r) {
    Got g;
    g.track_id = t->ID();
    int id = 0;
    if (auto a = wa.lock()) {
      for (const auto& x : a->GetTransceivers()) {
        if (x->Receiver() != r) continue;
        g.mid = x->Mid();
        for (const auto& e : x->extensions_)
          if (e.uri == "urn:ietf:params:rtp-hdrext:sdes:mid") id = e.id;
      }
    }
    auto p = t->ReadRTP();
    if (p && id > 0) {
      if (auto v = p->first.header.GetExtension(static_cast<uint8_t>(id))) g.ext_mid.assign(v->begin(), v->end());
    }
    got->TryPush(g);
    while (t->ReadRTP()) {
    }
  });
  // The offer without its SSRC lines: the streams arrive undeclared.
  pc::testing::ConnectOptions undeclared;
  undeclared.munge = [](std::string sdp) {
    auto stripped = WithoutSSRCLines(std::move(sdp));
    EXPECT_EQ(stripped.find("a=ssrc"), std::string::npos);
    return stripped;
  };
  MustConnect(offerer, answerer, undeclared);
  if (::testing::Test::HasFatalFailure()) return;
  auto mid_of = [&](const std::string& track_id) {
    for (const auto& t : offerer->GetTransceivers())
      if (t->Sender() && t->Sender()->Track() && t->Sender()->Track()->ID() == track_id) return t->Mid();
    return std::string();
  };
  std::vector<uint8_t> payload(200, 0x11);
  // The second section's stream first: without the MID it would take the first free section.
  for (auto& track : {v1, v0}) {
    std::optional<Got> g;
    for (int i = 0; i < 100 && !g; i++) {
      rtp::Header h;
      h.sequenceNumber = static_cast<uint16_t>(i);
      ASSERT_TRUE(track->WriteRTP(h, payload));
      if (auto r = got->Pop(base::Background(), 20ms)) g = std::move(*r);
    }
    ASSERT_TRUE(g) << track->ID();
    EXPECT_EQ(g->mid, mid_of(track->ID())) << track->ID();
    EXPECT_EQ(g->track_id, track->ID());
    EXPECT_EQ(g->ext_mid, g->mid);
  }
  EXPECT_TRUE(answerer->Close());
  EXPECT_TRUE(offerer->Close());
}

// A repair queued while the application's read waits for media ends that wait, whether the
// reader is reading the socket itself or waiting for its turn behind another track's reader.
// Nothing else arrives meanwhile: keepalives are far apart and no media follows.
TEST(PeerConnectionTest, RepairQueuedWhileAReadWaitsIsReturnedWithoutMoreMedia) {
  auto quiet = [](pc::SettingEngine& se) { se.SetICETimeouts(30s, 60s, 60s); };
  auto offerer = NewPC({}, quiet);
  auto answerer = NewPC({}, quiet);
  auto audio = std::make_shared<pc::TrackLocalStaticRTP>(Opus().capability, "a0", "stream");
  auto video = std::make_shared<pc::TrackLocalStaticRTP>(H264().capability, "v0", "stream");
  ASSERT_TRUE(offerer->AddTrack(audio));
  ASSERT_TRUE(offerer->AddTrack(video));
  auto arrived = std::make_shared<base::Queue<std::shared_ptr<pc::TrackRemote>>>(4);
  answerer->OnTrack(
      [arrived](std::shared_ptr<pc::TrackRemote> t, std::shared_ptr<pc::RTPReceiver>) { arrived->TryPush(t); });
  MustConnect(offerer, answerer);
  if (HasFatalFailure()) return;

  std::map<MediaKind, std::shared_ptr<pc::TrackRemote>> tracks;
  std::vector<uint8_t> payload(100, 0x22);
  auto write_both = [&](uint16_t seq) {
    rtp::Header h;
    h.sequenceNumber = seq;
    EXPECT_TRUE(audio->WriteRTP(h, payload));
    EXPECT_TRUE(video->WriteRTP(h, payload));
  };
  for (uint16_t i = 0; i < 100 && tracks.size() < 2; i++) {
    write_both(i);
    while (auto t = arrived->Pop(base::Background(), 20ms)) tracks[(*t)->Kind()] = *t;
  }
  ASSERT_EQ(tracks.size(), 2u);
  // Both queues emptied: from here on every read waits.
  write_both(1000);
  for (auto& [kind, t] : tracks) {
    for (;;) {
      auto p = t->ReadRTP();
      ASSERT_TRUE(p);
      if (p->first.header.sequenceNumber == 1000) break;
    }
  }

  struct Reader {
    explicit Reader(std::shared_ptr<pc::TrackRemote> t) : track(std::move(t)) {}
    std::shared_ptr<pc::TrackRemote> track;
    base::Queue<base::Result<std::pair<rtp::Packet, interceptor::Attributes>>> got{1};
    std::thread th;
  };
  auto start = [](Reader& r) { r.th = std::thread([&r] { r.got.TryPush(r.track->ReadRTP()); }); };
  auto repair = [](pc::TrackRemote& t, uint16_t seq) {
    rtp::Header h;
    h.ssrc = t.SSRC();
    h.payloadType = t.PayloadType();
    h.sequenceNumber = seq;
    auto wire = *rtp::Packet{h, {1, 2, 3}, 0}.Marshal();
    pc::TrackRemote::Repair r{wire, wire.size(), {}, nullptr};
    return t.OfferRepair(std::move(r));
  };
  Reader first(tracks[MediaKind::kAudio]), second(tracks[MediaKind::kVideo]);
  start(first);
  std::this_thread::sleep_for(200ms);  // the first reader now reads the socket itself
  start(second);
  std::this_thread::sleep_for(200ms);  // and the second one waits for its turn
  struct Case {
    const char* name;
    Reader* r;
    uint16_t seq;
  } cases[] = {{"waiting for its turn", &second, 4000}, {"reading the socket", &first, 5000}};
  bool woken = true;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair(*c.r->track, c.seq), pc::TrackRemote::OfferResult::kQueued);
    auto got = c.r->got.Pop(base::Background(), 2s);
    woken &= got && *got;
    EXPECT_TRUE(got && *got) << "the read still waits";
    if (got && *got) {
      EXPECT_EQ((*got)->first.header.sequenceNumber, c.seq);
    }
  }
  Reader blocked(tracks[MediaKind::kVideo]);
  if (woken) {
    // Media still reaches a reader that was woken, and a blocked read still ends with the
    // connection.
    write_both(1001);
    auto p = tracks[MediaKind::kAudio]->ReadRTP();
    EXPECT_TRUE(p && p->first.header.sequenceNumber == 1001);
    auto v = tracks[MediaKind::kVideo]->ReadRTP();
    EXPECT_TRUE(v && v->first.header.sequenceNumber == 1001);
    start(blocked);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answerer->Close());  // also ends the reads that were never woken
  if (woken) {
    auto end = blocked.got.Pop(base::Background(), 5s);
    EXPECT_TRUE(end && !*end) << "Close ends a blocked read";
  }
  for (auto* r : {&first, &second, &blocked})
    if (r->th.joinable()) r->th.join();
  EXPECT_TRUE(offerer->Close());
}

namespace {

// Sends every packet of the connection's local streams with the SSRC set here (0: its own),
// and with the MID header extension as it is, left out, or naming no section.
struct SSRCOverride : interceptor::Interceptor {
  enum Mid { kKeep, kStrip, kUnknown };
  std::shared_ptr<std::atomic<uint32_t>> ssrc = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<int>> mid = std::make_shared<std::atomic<int>>(kKeep);
  interceptor::RTPWriterPtr BindLocalStream(const interceptor::StreamInfo& info,
                                            interceptor::RTPWriterPtr next) override {
    struct Writer : interceptor::RTPWriter {
      interceptor::RTPWriterPtr next;
      std::shared_ptr<std::atomic<uint32_t>> ssrc;
      std::shared_ptr<std::atomic<int>> mid;
      uint8_t mid_id = 0;
      base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> p,
                                 interceptor::Attributes& a) override {
        rtp::Header out = h;
        if (auto s = ssrc->load()) out.ssrc = s;
        if (mid->load() == kStrip) out.DelExtension(mid_id);
        static constexpr uint8_t kNoSection[] = {'9'};
        if (mid->load() == kUnknown) {
          EXPECT_TRUE(out.SetExtension(mid_id, kNoSection));
        }
        return next->Write(out, p, a);
      }
    };
    auto w = std::make_shared<Writer>();
    w->next = std::move(next);
    w->ssrc = ssrc;
    w->mid = mid;
    for (const auto& e : info.rtp_header_extensions)
      if (e.uri == "urn:ietf:params:rtp-hdrext:sdes:mid") w->mid_id = static_cast<uint8_t>(e.id);
    return w;
  }
};

// Counts the remote streams bound to and unbound from the chain.
struct StreamCount : interceptor::Interceptor {
  std::atomic<int> bound{0}, unbound{0};
  interceptor::RTPReaderPtr BindRemoteStream(const interceptor::StreamInfo&, interceptor::RTPReaderPtr r) override {
    bound++;
    return r;
  }
  void UnbindRemoteStream(const interceptor::StreamInfo&) override { unbound++; }
};

struct WarnLines : interceptor::LoggerFactory, interceptor::LeveledLogger, std::enable_shared_from_this<WarnLines> {
  base::PlainMutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  interceptor::LeveledLoggerPtr NewLogger(std::string_view) override { return shared_from_this(); }
  bool Enabled(interceptor::LogLevel l) const override { return l >= interceptor::LogLevel::kWarn; }
  void Log(interceptor::LogLevel l, std::string_view m) override {
    if (l < interceptor::LogLevel::kWarn) return;
    base::LockGuard g(mu);
    lines.emplace_back(m);
  }
  size_t Count() {
    base::LockGuard g(mu);
    return lines.size();
  }
};

template <class T>
interceptor::Registry RegistryOf(std::shared_ptr<T> i) {
  interceptor::Registry r;
  r.Add(std::make_shared<interceptor::FuncFactory>(
      [i](const std::string&) -> base::Result<interceptor::InterceptorPtr> { return i; }));
  return r;
}

// One audio section between two connections. The sending side writes any SSRC under its own
// SRTP keys; the receiving side reads the track OnTrack hands out on a thread of its own and
// records what it reads.
struct DemuxPair {
  struct Options {
    size_t limit = 4;
    std::chrono::milliseconds hold{std::chrono::hours(1)};
    bool announced = true;
  };
  struct Read {
    uint32_t ssrc;
    uint16_t seq;
  };

  explicit DemuxPair(Options o) {
    interceptor::SetDefaultLoggerFactory(lines);
    // Both sides get the limit: each keeps SRTCP state within it.
    offerer = NewPC(
        {}, [o](pc::SettingEngine& se) { se.SetUnknownSSRCLimit(o.limit, std::chrono::hours(1)); }, RegistryOf(forge));
    answerer = NewPC(
        {},
        [o](pc::SettingEngine& se) {
          se.SetUnknownSSRCLimit(o.limit, std::chrono::hours(1));
          se.SetStreamHold(o.hold);
        },
        RegistryOf(count));
    interceptor::SetDefaultLoggerFactory(nullptr);
    EXPECT_TRUE(offerer->AddTrack(audio));
    answerer->OnTrack([this](std::shared_ptr<pc::TrackRemote> t, std::shared_ptr<pc::RTPReceiver> r) {
      if (on_track++ > 0) return;
      track = t;
      receiver = r;
      reader = std::thread([this, t] {
        for (;;) {
          auto p = t->ReadRTP();
          if (!p) {
            {
              base::LockGuard g(mu);
              error = p.error();
            }
            reads.Close();
            return;
          }
          EXPECT_TRUE(reads.TryPush({p->first.header.ssrc, p->first.header.sequenceNumber}));
        }
      });
    });
    pc::testing::ConnectOptions opts;
    if (!o.announced) opts.munge = WithoutSSRCLines;
    MustConnect(offerer, answerer, opts);
    announced = offerer->GetTransceivers()[0]->Sender()->SSRC();
  }
  ~DemuxPair() {
    EXPECT_TRUE(answerer->Close());
    EXPECT_TRUE(offerer->Close());
    if (reader.joinable()) reader.join();
    auto e = Error();
    EXPECT_TRUE(e && base::Is(*e, base::EndOfStream())) << (e ? e->Message() : "no error");
  }
  // What ended the reader, if anything did.
  std::optional<base::Error> Error() {
    base::LockGuard g(mu);
    return error;
  }

  // count packets under ssrc (0: the announced one), paced like media.
  void Send(uint32_t ssrc, int count, SSRCOverride::Mid mid = SSRCOverride::kKeep) {
    forge->ssrc->store(ssrc);
    forge->mid->store(mid);
    std::vector<uint8_t> payload(100, 0x5A);
    for (int i = 0; i < count; i++) {
      rtp::Header h;
      h.sequenceNumber = seq[ssrc]++;
      ASSERT_TRUE(audio->WriteRTP(h, payload));
      std::this_thread::sleep_for(1ms);
    }
  }
  // Reads until a packet of ssrc with sequence number seq arrives; what was read on the way.
  std::vector<Read> ReadUntil(uint32_t ssrc, uint16_t s) {
    std::vector<Read> out;
    while (auto r = reads.Pop(base::Background(), 5s)) {
      out.push_back(*r);
      if (r->ssrc == ssrc && r->seq == s) return out;
    }
    ADD_FAILURE() << "no packet " << s << " of ssrc " << ssrc << " after " << out.size() << " reads";
    return out;
  }
  // Receive state SRTP holds for RTP streams.
  size_t RtpStreamsKept() { return answerer->SrtpState().rtp_streams; }
  std::set<uint32_t> InboundSSRCs() {
    std::set<uint32_t> out;
    auto stats = answerer->GetStats();
    for (auto& [id, e] : stats.items())
      if (e["type"] == "inbound-rtp") out.insert(e["ssrc"].get<uint32_t>());
    return out;
  }

  std::shared_ptr<WarnLines> lines = std::make_shared<WarnLines>();
  std::shared_ptr<SSRCOverride> forge = std::make_shared<SSRCOverride>();
  std::shared_ptr<StreamCount> count = std::make_shared<StreamCount>();
  std::shared_ptr<pc::PeerConnection> offerer, answerer;
  std::shared_ptr<pc::TrackLocalStaticRTP> audio =
      std::make_shared<pc::TrackLocalStaticRTP>(Opus().capability, "a0", "stream");
  uint32_t announced = 0;
  std::map<uint32_t, uint16_t> seq;
  std::atomic<int> on_track{0};
  // Set by the first OnTrack before its reader starts; read once the reader has read.
  std::shared_ptr<pc::TrackRemote> track;
  std::shared_ptr<pc::RTPReceiver> receiver;
  std::thread reader;
  base::Queue<Read> reads{4096};
  base::PlainMutex mu;
  std::optional<base::Error> error GUARDED_BY(mu);
};

}  // namespace

// A burst of streams under the section's MID that the remote description did not announce,
// far beyond the limit, and then the first stream again: its packets reach the reader of the
// track OnTrack handed out, which never sees an error. While the receiver's stream is live and
// held, announced or not, no stray packet is read and nothing is kept for them; unheld, strays
// may be read in between.
TEST(PeerConnectionDemux, FirstStreamResumesAfterABurstOfStrays) {
  struct Case {
    const char* name;
    DemuxPair::Options opts;
    bool strays_read;
  } cases[] = {
      {"announced, held", {4, std::chrono::hours(1), true}, false},
      {"nothing announced, held", {4, std::chrono::hours(1), false}, false},
      {"announced, not held", {4, 0ms, true}, true},
      {"nothing announced, not held", {4, 0ms, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DemuxPair p(c.opts);
    if (HasFatalFailure()) return;
    p.Send(0, 5);
    auto before = p.ReadUntil(p.announced, 4);
    ASSERT_EQ(before.size(), 5u);
    for (uint32_t k = 1; k <= 40; k++) p.Send(0x10000 + k, 1);
    p.Send(0, 10);
    auto after = p.ReadUntil(p.announced, 14);
    std::vector<uint16_t> first;
    size_t strays = 0;
    for (const auto& r : after) {
      if (r.ssrc == p.announced) first.push_back(r.seq);
      else strays++;
    }
    EXPECT_EQ(first, (std::vector<uint16_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14})) << "every packet, in order";
    if (!c.strays_read) {
      EXPECT_EQ(strays, 0u);
      EXPECT_EQ(p.count->bound.load(), 1) << "no stream made for a stray";
      EXPECT_EQ(p.RtpStreamsKept(), 1u) << "nor SRTP state";
    }
    EXPECT_LE(strays, 40u);
    EXPECT_EQ(p.on_track.load(), 1) << "one track per section";
    if (auto e = p.Error()) ADD_FAILURE() << "the read failed: " << e->Message();
    auto inbound = p.InboundSSRCs();
    EXPECT_LE(inbound.size(), c.opts.limit + 1);
    EXPECT_TRUE(inbound.contains(p.announced));
    EXPECT_LE(p.RtpStreamsKept(), inbound.size()) << "SRTP keeps no more than the streams";
    EXPECT_EQ(p.lines->Count(), 1u) << "one warning per interval, however many strays";
  }
}

// An SFU that moves the section to a new SSRC: once the receiver's stream has been quiet for
// the hold time the receiver follows the new one (what came before is dropped) and the reader
// gets every packet of it from then on; a second move is followed in the same way, announced
// or not.
TEST(PeerConnectionDemux, FollowsAnSSRCSwitchUnderTheMid) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "nothing announced");
    DemuxPair p({16, 200ms, announced});
    if (HasFatalFailure()) return;
    p.Send(0, 5);
    p.ReadUntil(p.announced, 4);
    uint32_t from = p.announced;
    for (uint32_t next : {0x20000u, 0x30000u}) {
      SCOPED_TRACE(next);
      int sent = 0;
      size_t before = p.reads.Size();
      while (sent < 2000 && p.reads.Size() == before) {
        p.Send(next, 10);
        sent += 10;
        std::this_thread::sleep_for(10ms);
      }
      p.Send(next, 10);
      sent += 10;
      auto moved = p.ReadUntil(next, static_cast<uint16_t>(sent - 1));
      ASSERT_FALSE(moved.empty());
      std::vector<uint16_t> want(static_cast<size_t>(sent - moved.front().seq)), got;
      std::iota(want.begin(), want.end(), moved.front().seq);
      for (const auto& r : moved) {
        EXPECT_EQ(r.ssrc, next);
        got.push_back(r.seq);
      }
      EXPECT_EQ(got, want) << "every packet from the switch on, in order";
      EXPECT_GT(moved.front().seq, 0) << "not before the hold time was over";
      EXPECT_EQ(p.receiver->Track()->SSRC(), next);
      EXPECT_NE(from, next);
      from = next;
    }
    EXPECT_EQ(p.on_track.load(), 1);
  }
}

// Routing of a stream that is not announced: without a MID the only section that negotiated
// its payload type takes it while that section has no track, and nothing takes it once it has
// one; a MID that names no section drops it.
TEST(PeerConnectionDemux, UnannouncedStreamsWithoutAKnownMidAreDropped) {
  DemuxPair p({16, 0ms, false});
  if (HasFatalFailure()) return;
  p.Send(0x40000, 3, SSRCOverride::kStrip);
  p.ReadUntil(0x40000, 2);
  EXPECT_EQ(p.count->bound.load(), 1);
  struct Case {
    const char* name;
    SSRCOverride::Mid mid;
  } cases[] = {{"no MID, the section has a track", SSRCOverride::kStrip},
               {"a MID of no section", SSRCOverride::kUnknown}};
  uint32_t ssrc = 0x50000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.Send(++ssrc, 5, c.mid);
    p.Send(0x40000, 1, SSRCOverride::kStrip);
    auto r = p.ReadUntil(0x40000, static_cast<uint16_t>(p.seq[0x40000] - 1));
    EXPECT_EQ(r.size(), 1u) << "nothing of the dropped stream is read";
    EXPECT_EQ(p.count->bound.load(), 1);
    EXPECT_EQ(p.InboundSSRCs(), std::set<uint32_t>{0x40000});
    EXPECT_EQ(p.RtpStreamsKept(), 1u);
  }
}

// Beyond the limit, an unannounced stream that is neither its receiver's current one nor live
// goes, chain and SRTP state included, strays (the fewest packets) before a stream received for
// long; so the first stream keeps its SRTP rollover state through a burst and its packets after
// the wrap are still read, announced or not. While the receiver's stream is current and live
// (held), strays are not kept at all.
TEST(PeerConnectionDemux, CapKeepsTheReceiversStream) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    bool announced;
    int bound, unbound;
    std::set<uint32_t> strays_kept;
    uint32_t current;  // 0: the first one
  } cases[] = {
      {"announced, not held", 0ms, true, 11, 6, {5007, 5008, 5009, 5010}, 5010},
      {"announced, held", std::chrono::hours(1), true, 1, 0, {}, 0},
      {"nothing announced, not held", 0ms, false, 11, 7, {5008, 5009, 5010}, 5010},
      {"nothing announced, held", std::chrono::hours(1), false, 1, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DemuxPair p({4, c.hold, c.announced});
    if (HasFatalFailure()) return;
    p.seq[0] = 65500;
    p.Send(0, 37);  // across the wrap: ROC 1 from here on
    p.ReadUntil(p.announced, 0);
    for (uint32_t k = 1; k <= 10; k++) p.Send(5000 + k, 3);
    ASSERT_TRUE(WaitUntil([&] { return p.receiver->Track()->SSRC() == (c.current ? c.current : p.announced); }));
    p.Send(0, 1);
    p.ReadUntil(p.announced, 1);
    EXPECT_EQ(p.count->bound.load(), c.bound);
    EXPECT_EQ(p.count->unbound.load(), c.unbound);
    auto kept = c.strays_kept;
    kept.insert(p.announced);
    EXPECT_EQ(p.InboundSSRCs(), kept);
    EXPECT_EQ(p.RtpStreamsKept(), kept.size()) << "SRTP state goes with the stream";
    EXPECT_EQ(p.receiver->Track()->SSRC(), p.announced);
    EXPECT_EQ(p.lines->Count(), 1u) << "one warning per interval";
    if (auto e = p.Error()) ADD_FAILURE() << "the read failed: " << e->Message();
  }
}

// A peer that sends RTCP under ever new SSRCs (sender reports of streams it never sends, as a
// synchroniser's feedback or an SFU's reports might come) leaves each connection at most the
// cap's worth of SRTCP replay windows, in both directions, and the media goes on.
TEST(PeerConnectionDemux, RtcpFromNewSSRCsStaysWithinTheCap) {
  DemuxPair p({4, std::chrono::hours(1), true});
  if (HasFatalFailure()) return;
  p.Send(0, 3);
  p.ReadUntil(p.announced, 2);
  const size_t cap = 4 + 3 * 1 + 1;  // the unannounced-stream limit and three per section
  for (uint32_t k = 0; k < 300; k++) {
    auto sr = std::make_shared<rtcp::SenderReport>();
    sr->ssrc = 0x100000 + k;
    ASSERT_TRUE(p.answerer->WriteRTCP({sr}));
    ASSERT_TRUE(p.offerer->WriteRTCP({sr}));
    if (k % 50 == 0) std::this_thread::sleep_for(5ms);
  }
  for (auto* pc : {p.offerer.get(), p.answerer.get()}) {
    EXPECT_TRUE(WaitUntil([&] { return pc->SrtpState().rtcp_windows == cap; })) << pc->SrtpState().rtcp_windows;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pc->SrtpState().rtcp_windows, cap);
  }
  EXPECT_EQ(p.RtpStreamsKept(), 1u);
  p.Send(0, 3);
  p.ReadUntil(p.announced, 5);
}

namespace {

// A loopback UDP socket whose sends, while stalled, go to a socket whose buffer is full, as a
// path whose queue stopped.
struct StallableConn : net::PacketConn {
  std::shared_ptr<net::UDPConn> inner = *net::UDPConn::Listen(*net::Addr::Parse("127.0.0.1", 0));
  net::testing::FullPair full;
  std::atomic<bool> stalled{false};
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, net::Addr& from) override { return inner->ReadFrom(buf, from); }
  base::Result<size_t> WriteTo(std::span<const uint8_t> data, const net::Addr& to) override {
    if (stalled) return full.conn()->WriteTo(data, net::Addr());
    return inner->WriteTo(data, to);
  }
  base::Status Close() override { return inner->Close(); }
  net::Addr LocalAddr() const override { return inner->LocalAddr(); }
  base::Status SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    return inner->SetReadDeadline(t);
  }
};

base::json::Json SelectedPairStats(pc::PeerConnection& p) {
  auto stats = p.GetStats();
  std::string id = stats["iceTransport"].value("selectedCandidatePairId", "");
  return stats.contains(id) ? stats[id] : base::json::Json();
}

}  // namespace

// Media written while the path's socket is full leaves the writer at once and without error;
// the selected pair counts each discarded packet and its bytes, and media flows again once the
// socket has room.
TEST(PeerConnectionTest, SendsOnAFullSocketAreDiscardedAndCountedOnThePair) {
  auto conn = std::make_shared<StallableConn>();
  ASSERT_TRUE(conn->full.ok());
  ASSERT_GT(conn->full.fill(1200), 0u);
  auto offerer = NewPC({}, [&](pc::SettingEngine& se) { se.SetICEUDPMux(conn); });
  auto answerer = NewPC();
  auto audio = std::make_shared<pc::TrackLocalStaticRTP>(Opus().capability, "a0", "stream");
  ASSERT_TRUE(offerer->AddTrack(audio));
  auto rx = std::make_shared<Received>();
  answerer->OnTrack([rx](std::shared_ptr<pc::TrackRemote> t, std::shared_ptr<pc::RTPReceiver>) {
    for (;;) {
      if (!t->ReadRTP()) return;
      rx->packets++;
    }
  });
  MustConnect(offerer, answerer);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<uint8_t> payload(160, 0x11);
  uint16_t seq = 0;
  auto write = [&](int n) {
    for (int i = 0; i < n; i++) {
      rtp::Header h;
      h.sequenceNumber = seq++;
      auto st = audio->WriteRTP(h, payload);
      ASSERT_TRUE(st) << st.error().Message();
      std::this_thread::sleep_for(1ms);
    }
  };
  write(10);
  ASSERT_TRUE(WaitUntil([&] { return rx->packets.load() == 10; })) << rx->packets.load();
  auto before = SelectedPairStats(*offerer);
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["packetsDiscardedOnSend"], 0);
  EXPECT_EQ(before["bytesDiscardedOnSend"], 0);

  conn->stalled = true;
  write(20);
  auto during = SelectedPairStats(*offerer);
  conn->stalled = false;
  write(10);
  ASSERT_TRUE(WaitUntil([&] { return rx->packets.load() == 20; })) << rx->packets.load();
  auto after = SelectedPairStats(*offerer);

  // Every packet has the same size, so the ten sent after the stall give it.
  const uint64_t size = (after["bytesSent"].get<uint64_t>() - during["bytesSent"].get<uint64_t>()) / 10;
  EXPECT_EQ(after["packetsSent"].get<uint64_t>() - during["packetsSent"].get<uint64_t>(), 10u);
  EXPECT_GT(size, payload.size());
  EXPECT_EQ(during["packetsSent"], before["packetsSent"]);
  EXPECT_EQ(during["packetsDiscardedOnSend"], 20);
  EXPECT_EQ(during["bytesDiscardedOnSend"].get<uint64_t>(), 20 * size);
  EXPECT_EQ(after["packetsDiscardedOnSend"], 20);
  EXPECT_EQ(rx->packets.load(), 20);
  EXPECT_TRUE(answerer->Close());
  EXPECT_TRUE(offerer->Close());
}

// Callbacks of one kind run in order across drains (the queue empties between bursts), one
// that throws is reported and the next still runs, and Stop lets what was posted before it run.
TEST(DispatcherTest, OrderAcrossDrainsThrowsReportedAndStop) {
  base::PlainMutex mu;
  std::vector<int> ran;
  std::vector<std::string> reports;
  base::SetTaskExceptionReporter([&](const std::string& what) {
    base::LockGuard g(mu);
    reports.push_back(what);
  });
  auto count = [&] {
    base::LockGuard g(mu);
    return ran.size();
  };
  {
    pc::Dispatcher d;
    int next = 0;
    for (int burst = 0; burst < 20; ++burst) {
      for (int i = 0; i < 50; ++i) {
        int v = next++;
        d.Post([&, v] {
          if (v == 7) throw std::runtime_error("callback failed");
          base::LockGuard g(mu);
          ran.push_back(v);
        });
      }
      // Every other burst waits for the drain to end, so a new one starts.
      if (burst % 2 == 0) {
        ASSERT_TRUE(WaitUntil([&] { return count() == static_cast<size_t>(next - (next > 7)); }));
      }
    }
    d.Post([&] {
      std::this_thread::sleep_for(20ms);
      base::LockGuard g(mu);
      ran.push_back(-1);
    });
    d.Stop();
    d.Post([&] {
      base::LockGuard g(mu);
      ran.push_back(-2);
    });
    ASSERT_TRUE(WaitUntil([&] { return count() == 1000; }));
  }
  std::this_thread::sleep_for(50ms);
  base::SetTaskExceptionReporter(nullptr);
  base::LockGuard g(mu);
  ASSERT_EQ(ran.size(), 1000u);
  for (size_t i = 0; i < 999; ++i) EXPECT_EQ(ran[i], static_cast<int>(i < 7 ? i : i + 1));
  EXPECT_EQ(ran.back(), -1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("callback failed"), std::string::npos);
}
