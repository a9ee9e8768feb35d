// Two of our peer connections over loopback with the interceptor chains of the synchroniser
// leg (sending audio) and the SFU leg (receiving video with retransmissions), built as the legs
// build them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/lock.h"
#include "base/testing/wait.h"
#include "peerconnection/chains.h"
#include "peerconnection/codecs.h"
#include "rtc/interceptor/nack_generator.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/repair_reader.h"
#include "rtc/pc/testing/loopback.h"
#include "rtc/rtcp/compound.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace std::chrono_literals;
namespace pcn = streamhop::peerconnection;
namespace icpt = streamhop::rtc::interceptor;
namespace chain = streamhop::peerconnection::chain;
using pc::MediaKind;
using Clock = std::chrono::steady_clock;

namespace {

// The RTX packets' own SSRC. AddFid declares it in the offer, and the receiver's inbound stats
// must report it as rtxSsrc.
constexpr uint32_t kRtxSSRC = 0x5EED0001;

// Connecting and streaming over loopback take longer on a loaded machine.
bool WaitUntil(const std::function<bool()>& f) { return base::testing::WaitUntil(f, 15s); }

// Builds a connection on loopback settings; repair_reader turns on the repair stream reader, which
// the receiver of the retransmission test uses.
std::shared_ptr<pc::PeerConnection> NewPC(pc::MediaEngine me, icpt::Registry reg, bool repair_reader = false) {
  auto se = pc::testing::LoopbackSettingEngine();
  if (repair_reader) pc::ConfigureRepairStreamReader(se);
  pc::API api(std::move(me), std::move(se), std::move(reg));
  auto p = api.NewPeerConnection({});
  // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(p) << p.error().Message();
  return *p;
}

// Offer, answer (the offer edited by munge first), candidates; waits until both are connected.
void Connect(const std::shared_ptr<pc::PeerConnection>& offerer, const std::shared_ptr<pc::PeerConnection>& answerer,
             std::function<std::string(std::string)> munge = {}) {
  auto st = pc::testing::Connect(offerer, answerer, {.munge = std::move(munge), .limit = 15s});
  ASSERT_TRUE(st) << st.error().Message();
}

// The sender's side of retransmission for the test: loses chosen packets on their first
// transmission and answers NACKs with RTX packets (RFC 4588) on their own SSRC.
class RtxSender : public icpt::Interceptor, public std::enable_shared_from_this<RtxSender> {
 public:
  // Counts RTX packets that were written below the shim successfully.
  std::atomic<int> resent{0};

  // The packet with this number is lost on its first transmission.
  void LoseOnce(uint16_t seq) {
    base::LockGuard g(mu_);
    lose_once_.insert(seq);
  }

  icpt::RTPWriterPtr BindLocalStream(const icpt::StreamInfo& info, icpt::RTPWriterPtr writer) override {
    // Only the H264 stream is wrapped. below_ keeps the writer beneath the shim, so resends skip
    // the loss logic in Writer.
    if (info.mime_type != "video/H264") return writer;
    below_ = writer;
    // shared_from_this needs the shim to be owned by a shared_ptr, which the test's make_shared
    // provides.
    return std::make_shared<Writer>(shared_from_this(), writer);
  }
  icpt::RTCPReaderPtr BindRTCPReader(icpt::RTCPReaderPtr reader) override {
    // All incoming RTCP passes through here, so the receiver's NACKs reach Resend.
    return std::make_shared<Reader>(shared_from_this(), reader);
  }

 private:
  struct Writer : icpt::RTPWriter {
    Writer(std::shared_ptr<RtxSender> o, icpt::RTPWriterPtr n) : o(std::move(o)), next(std::move(n)) {}
    base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> p, icpt::Attributes& a) override {
      {
        base::LockGuard g(o->mu_);
        // Each packet is stored by sequence number before the loss check, so a dropped packet can
        // be resent later.
        o->sent_[h.sequenceNumber] = {h, std::vector<uint8_t>(p.begin(), p.end())};
        // erase returns 1 only the first time, so that transmission reports success without being
        // passed on.
        if (o->lose_once_.erase(h.sequenceNumber)) return p.size();
      }
      return next->Write(h, p, a);
    }
    std::shared_ptr<RtxSender> o;
    icpt::RTPWriterPtr next;
  };
  struct Reader : icpt::RTCPReader {
    Reader(std::shared_ptr<RtxSender> o, icpt::RTCPReaderPtr n) : o(std::move(o)), next(std::move(n)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf, icpt::Attributes& a) override {
      auto n = next->Read(buf, a);
      if (n) {
        // Only successful reads are parsed; the data goes up unchanged either way.
        if (auto pkts = rtcp::Unmarshal(std::span<const uint8_t>(buf.data(), *n)))
          for (auto& p : *pkts)
            if (auto* nack = dynamic_cast<rtcp::TransportLayerNack*>(p.get()))
              for (auto seq : rtcp::SequenceNumbersFromNackPairs(nack->nacks)) o->Resend(seq);
      }
      return n;
    }
    std::shared_ptr<RtxSender> o;
    icpt::RTCPReaderPtr next;
  };
  void Resend(uint16_t seq) {
    rtp::Header h;
    // The RTX payload starts with the original sequence number, high byte first, followed by the
    // original payload.
    std::vector<uint8_t> payload{static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    {
      base::LockGuard g(mu_);
      auto it = sent_.find(seq);
      // Numbers never sent are ignored.
      if (it == sent_.end()) return;
      h = it->second.first;
      payload.insert(payload.end(), it->second.second.begin(), it->second.second.end());
      h.ssrc = kRtxSSRC;
      h.payloadType = pcn::RtxPayloadType;
      // RTX packets number their own sequence upward from 100, one per resend.
      h.sequenceNumber = rtx_seq_++;
    }
    icpt::Attributes a;
    // The write happens outside the lock, and only successful writes count.
    if (below_->Write(h, payload, a)) resent++;
  }
  base::PlainMutex mu_;
  std::set<uint16_t> lose_once_ GUARDED_BY(mu_);
  std::map<uint16_t, std::pair<rtp::Header, std::vector<uint8_t>>> sent_ GUARDED_BY(mu_);
  icpt::RTPWriterPtr below_;  // bound with the video stream, before its first packet
  uint16_t rtx_seq_ GUARDED_BY(mu_) = 100;
};

// Declares the retransmission SSRC beside the video sender's, as an SFU's offer does.
std::string AddFid(std::string sdp, uint32_t media) {
  // Puts the group and the RTX SSRC line before the first a=ssrc line of the media SSRC; the
  // EXPECT flags an SDP that lacks that line.
  std::string line = "a=ssrc:" + std::to_string(media) + " ";
  auto at = sdp.find(line);
  EXPECT_NE(at, std::string::npos);
  sdp.insert(at, "a=ssrc-group:FID " + std::to_string(media) + " " + std::to_string(kRtxSSRC) +
                     "\r\na=ssrc:" + std::to_string(kRtxSSRC) + " cname:stream\r\n");
  return sdp;
}

// Filled by the track-reading callback and read by the test under mu. packets and at stay
// index-aligned, and at holds each packet's arrival time.
struct Reception {
  base::PlainMutex mu;
  std::vector<rtp::Packet> packets GUARDED_BY(mu);
  std::vector<Clock::time_point> at GUARDED_BY(mu);
  std::shared_ptr<pc::TrackRemote> track GUARDED_BY(mu);
  size_t Count() {
    base::LockGuard g(mu);
    return packets.size();
  }
};

void ReadInto(const std::shared_ptr<pc::PeerConnection>& p, std::shared_ptr<Reception> rx) {
  // Each track's callback keeps reading until ReadRTP fails, recording each packet with its
  // arrival time.
  p->OnTrack([rx](std::shared_ptr<pc::TrackRemote> t, std::shared_ptr<pc::RTPReceiver>) {
    {
      base::LockGuard g(rx->mu);
      rx->track = t;
    }
    for (;;) {
      auto r = t->ReadRTP();
      if (!r) return;
      base::LockGuard g(rx->mu);
      rx->packets.push_back(std::move(r->first));
      rx->at.push_back(Clock::now());
    }
  });
}

// Returns the first inbound-rtp stats entry, or an empty Json if there is none; each test receives
// a single stream.
base::json::Json Inbound(const std::shared_ptr<pc::PeerConnection>& p) {
  auto report = p->GetStats();
  for (auto& [id, e] : report.items())
    if (e["type"] == "inbound-rtp") return e;
  return {};
}

}  // namespace

TEST(LoopbackTest, SfuLegRepairsLossWithRetransmissions) {
  pc::MediaEngine sme;
  ASSERT_TRUE(sme.RegisterCodec(pcn::H264Codec(), MediaKind::kVideo));
  ASSERT_TRUE(sme.RegisterCodec(pcn::RtxCodec(), MediaKind::kVideo));
  auto shim = std::make_shared<RtxSender>();
  // Loses 7, 27, …, 187: ten packets, which is why the stats below expect exactly 10 requested and
  // repaired.
  for (uint16_t s = 7; s < 200; s += 20) shim->LoseOnce(s);
  icpt::Registry sreg;
  // The factory hands out the same shim for each connection, so the test keeps a handle to its
  // counters.
  sreg.Add(std::make_shared<icpt::FuncFactory>(
      [shim](const std::string&) -> base::Result<icpt::InterceptorPtr> { return shim; }));
  auto sender = NewPC(std::move(sme), std::move(sreg));

  // The receiving side as the SFU connection builds it.
  pc::MediaEngine rme;
  ASSERT_TRUE(rme.RegisterCodec(pcn::OpusCodec(), MediaKind::kAudio));
  ASSERT_TRUE(rme.RegisterCodec(pcn::H264Codec(), MediaKind::kVideo));
  ASSERT_TRUE(rme.RegisterCodec(pcn::RtxCodec(), MediaKind::kVideo));
  pcn::RegisterSimulcastHeaderExtensions(rme);
  icpt::Registry rreg;
  // Drop rate and delay stay at zero, so the shim causes every loss. NACKs go out every 20 ms, at
  // most 50 per packet, for video.
  pcn::ConfigureInterceptorChain({chain::PacketDropper{icpt::NewPacketDropperDropRate(0)},
                                  chain::PacketDelayer{base::Background(), icpt::NewPacketDelayerDelay(0ns)},
                                  chain::Statistics{}, chain::NackGenerator{20ms, 50, {MediaKind::kVideo}},
                                  chain::ReceiverReports{}, chain::SenderReports{}, chain::TransportCC{}},
                                 rme, rreg);
  auto receiver = NewPC(std::move(rme), std::move(rreg), true);

  auto video = std::make_shared<pc::TrackLocalStaticRTP>(pcn::H264Codec().capability, "v0", "gameVideo");
  auto s = sender->AddTrack(video);
  ASSERT_TRUE(s);
  auto rx = std::make_shared<Reception>();
  ReadInto(receiver, rx);
  uint32_t media_ssrc = (*s)->SSRC();
  // Adds the FID group to the offer so the receiver can tie RTX packets to the video stream.
  Connect(sender, receiver, [&](std::string sdp) { return AddFid(sdp, media_ssrc); });

  // Each payload's first byte carries its index, letting the checks below confirm that a repaired
  // packet kept its own payload.
  std::vector<uint8_t> payload(900, 0x42);
  for (int i = 0; i < 200; i++) {
    rtp::Header h;
    h.sequenceNumber = static_cast<uint16_t>(i);
    h.timestamp = static_cast<uint32_t>(i * 3000);
    payload[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(video->WriteRTP(h, payload));
    std::this_thread::sleep_for(3ms);
  }
  auto distinct = [&] {
    base::LockGuard g(rx->mu);
    std::set<uint16_t> seqs;
    for (auto& p : rx->packets) seqs.insert(p.header.sequenceNumber);
    return seqs.size();
  };
  // Counts distinct numbers, not packets, because a number can also arrive again by
  // retransmission.
  ASSERT_TRUE(WaitUntil([&] { return distinct() == 200; })) << distinct();
  {
    base::LockGuard g(rx->mu);
    for (auto& p : rx->packets) {
      // Repaired packets arrive as the original: media SSRC, H264 payload type and the 900-byte
      // payload without the two-byte RTX prefix.
      EXPECT_EQ(p.header.ssrc, media_ssrc);
      EXPECT_EQ(p.header.payloadType, pcn::H264PayloadType);
      EXPECT_EQ(p.payload.size(), 900u);
      EXPECT_EQ(p.payload[0], static_cast<uint8_t>(p.header.sequenceNumber)) << "the repaired packet's own payload";
    }
  }
  // At least 10, since a packet can be asked for and resent more than once.
  EXPECT_GE(shim->resent.load(), 10);
  auto e = Inbound(receiver);
  EXPECT_EQ(e["rtxSsrc"], kRtxSSRC);
  EXPECT_EQ(e["nackPacketsRequested"], 10) << e.dump();
  EXPECT_EQ(e["retransmittedPacketsRepaired"], 10);
  EXPECT_EQ(e["repairDelayCount"], 10);
  EXPECT_GE(e["retransmittedPacketsReceived"].get<int>(), 10);
  // Received bytes count only the restored 900-byte payloads, not the RTX prefix.
  EXPECT_EQ(e["retransmittedBytesReceived"].get<int>(), 900 * e["retransmittedPacketsReceived"].get<int>());
  EXPECT_EQ(e["nackedPacketsUnrepaired"], 0);
  EXPECT_EQ(e["retransmittedPacketsDroppedQueueFull"], 0);
  EXPECT_GE(e["nackCount"].get<int>(), 1) << "the statistics interceptor saw the NACKs go out";
  EXPECT_GT(e["totalRepairDelay"].get<double>(), 0);

  std::string id = receiver->ID();
  // The repair stats are findable by the connection's id while it is open and are gone after
  // Close.
  EXPECT_NE(icpt::lookupNackRepairStats(id), nullptr);
  ASSERT_TRUE(receiver->Close());
  EXPECT_EQ(icpt::lookupNackRepairStats(id), nullptr);
  ASSERT_TRUE(sender->Close());
}

TEST(LoopbackTest, SynchroniserLegRedundancyLossAndDelay) {
  // The sending side as the synchroniser connection builds it.
  pc::MediaEngine sme;
  ASSERT_TRUE(sme.RegisterCodec(pcn::OpusCodec(), MediaKind::kAudio));
  pcn::RegisterSimulcastHeaderExtensions(sme);
  icpt::Registry sreg;
  auto rate = icpt::NewPacketDropperDropRate(0);
  auto delay = icpt::NewPacketDelayerDelay(0ns);
  // rate and delay are kept so the test can raise them after the clean phase.
  pcn::ConfigureInterceptorChain(
      {chain::PacketDropper{rate}, chain::PacketDelayer{base::Background(), delay}, chain::RedundantAudio{},
       chain::ReceiverReports{}, chain::SenderReports{}, chain::Statistics{}, chain::TransportCC{},
       chain::NackResponder{{.stream_filter = icpt::AllStreams}, {MediaKind::kAudio}}},
      sme, sreg);
  auto sender = NewPC(std::move(sme), std::move(sreg));

  pc::MediaEngine rme;
  ASSERT_TRUE(rme.RegisterCodec(pcn::OpusCodec(), MediaKind::kAudio));
  ASSERT_TRUE(rme.RegisterCodec(pcn::RedOpusCodec(), MediaKind::kAudio));
  // The receiver has codecs only and an empty interceptor registry.
  auto receiver = NewPC(std::move(rme), {});

  auto audio = std::make_shared<pc::TrackLocalStaticRTP>(pcn::OpusCodec().capability, "a0", "commentaryAudio");
  ASSERT_TRUE(sender->AddTrack(audio));
  // RED is listed before plain Opus, so packets go out with the RED payload type.
  ASSERT_TRUE(sender->GetTransceivers()[0]->SetCodecPreferences({pcn::RedOpusCodec(), pcn::OpusCodec()}));
  auto rx = std::make_shared<Reception>();
  ReadInto(receiver, rx);
  Connect(sender, receiver);

  // Each payload: its index and the send time.
  auto write = [&](int i) {
    std::vector<uint8_t> p(60, static_cast<uint8_t>(i));
    int64_t now = Clock::now().time_since_epoch().count();
    // Bytes 4 to 11 carry the steady-clock send time; the others keep the index byte.
    std::memcpy(p.data() + 4, &now, sizeof now);
    rtp::Header h;
    h.sequenceNumber = static_cast<uint16_t>(i);
    h.timestamp = static_cast<uint32_t>(i * 960);
    ASSERT_TRUE(audio->WriteRTP(h, p));
  };
  for (int i = 0; i < 20; i++) {
    write(i);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return rx->Count() == 20; }));
  {
    base::LockGuard g(rx->mu);
    auto& first = rx->packets[0];
    EXPECT_EQ(first.header.payloadType, pcn::RedOpusPayloadType);
    // The first packet has no predecessor, so its payload is a single header byte plus the 60-byte
    // primary.
    ASSERT_EQ(first.payload.size(), 61u);
    EXPECT_EQ(first.payload[0], pcn::OpusPayloadType);
    for (size_t k = 1; k < rx->packets.size(); k++) {
      auto& p = rx->packets[k].payload;
      // Later packets carry five header bytes, then the previous 60-byte payload, then their own.
      ASSERT_EQ(p.size(), 4u + 1 + 60 + 60);
      EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 5), (std::vector<uint8_t>{0xEF, 0x0F, 0x00, 60, 111}));
      // p[5] opens the redundant block and p[65] opens the primary block.
      EXPECT_EQ(p[5], static_cast<uint8_t>(rx->packets[k].header.sequenceNumber - 1)) << "the previous payload";
      EXPECT_EQ(p[65], static_cast<uint8_t>(rx->packets[k].header.sequenceNumber));
    }
    // Cleared so the loss and delay phase counts from zero.
    rx->packets.clear();
    rx->at.clear();
  }

  // A quarter dropped and 100 ms of delay, measured at the far end.
  rate->Set(0.25);
  delay->Set(100ms);
  constexpr int kSent = 400;
  for (int i = 20; i < 20 + kSent; i++) {
    write(i);
    std::this_thread::sleep_for(2ms);
  }
  // A last packet, never dropped, behind the others in the delayer: once it is in, every one
  // before it has come or was dropped, however late a busy machine lets them through.
  rate->Set(0);
  const int marker = 20 + kSent;
  write(marker);
  ASSERT_TRUE(WaitUntil([&] {
    base::LockGuard g(rx->mu);
    return !rx->packets.empty() && rx->packets.back().header.sequenceNumber == marker;
  }));
  base::LockGuard g(rx->mu);
  size_t got = rx->packets.size() - 1;
  // 400 sent at a 0.25 drop rate; the check passes for 268 to 332 received.
  EXPECT_NEAR(static_cast<double>(got) / kSent, 0.75, 0.08) << got;
  std::vector<double> delays;
  for (size_t k = 0; k < got; k++) {
    auto& p = rx->packets[k].payload;
    int64_t sent;
    // Read from the last 60 bytes, so the primary block is found whether or not a redundant block
    // precedes it.
    std::memcpy(&sent, p.data() + p.size() - 60 + 4, sizeof sent);  // the primary block's
    delays.push_back(
        std::chrono::duration<double, std::milli>(rx->at[k].time_since_epoch() - Clock::duration(sent)).count());
  }
  std::sort(delays.begin(), delays.end());
  ASSERT_FALSE(delays.empty());
  // The fastest packet must still show the full 100 ms, with a 1 ms margin.
  EXPECT_GE(delays.front(), 99.0);
  // A delay applied twice would put every packet at 200 ms or more; below that is room for a
  // busy machine.
  EXPECT_LT(delays[delays.size() / 2], 200.0) << "median";
  ASSERT_TRUE(sender->Close());
  ASSERT_TRUE(receiver->Close());
}
