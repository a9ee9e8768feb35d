// One of our peer connections with the interceptor chain of one of the service's legs, driven
// by JSON lines so the repair and fault-injection suites can pair it with werift. Commands on
// stdin ({"id":1,"cmd":"offer"}), answers on stdout ({"id":1,"ok":true,"result":{...}}), events
// as {"event":"sendDone",...}.
//
//   create {chain}         "sfu": receives H.264 with RTX, dropper, delayer, statistics, NACK
//                          generator, reports, TWCC and the retransmission-stream reader;
//                          "sync": sends Opus as RED with dropper, delayer, reports, statistics,
//                          TWCC and a NACK responder for every stream;
//                          "video": sends H.264 with the NACK responder for "nack" streams
//   setDropRate {rate} / setDelay {ms}     the shared holders of the dropper and the delayer
//   addTrack {kind}
//   offer {} / answer {sdp} / setRemote {type, sdp}     descriptions carry every candidate
//   waitState {state, timeoutMs}
//   send {kind, count, intervalMs, firstSeq, sizeMin, sizeMax, sizes, skip, tsExtra, record}
//       count packets of sizeMin..sizeMax bytes (sizes: {index: bytes} for chosen ones); skip:
//       indices whose sequence number is left out; tsExtra: {index: ticks} added to the
//       timestamp before that packet; with record the sendDone event lists [seq, timestamp,
//       length, fnv] per packet
//   reads {kind}   what the track's reader got: [seq, payload type, ssrc, length, fnv,
//                  rtx sequence number or -1] per read
//   stats / close   close waits up to 5 s for the track readers to end and counts them
//
// Payload of packet i: a leading byte (0x41 video, 0xf8 audio), i (4 bytes), the send time in
// microseconds of the monotonic clock, which every process of the machine shares (8 bytes),
// then a pattern; all big-endian.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "jsonlines.h"
#include "peerconnection/codecs.h"
#include "rtc/interceptor/delayer.h"
#include "rtc/interceptor/dropper.h"
#include "rtc/interceptor/nack_generator.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/receiver_report.h"
#include "rtc/interceptor/rtx_reader.h"
#include "rtc/interceptor/sender_report.h"
#include "rtc/interceptor/stats.h"
#include "rtc/interceptor/twcc.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/repair_reader.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace std::chrono_literals;
namespace pcn = streamhop::peerconnection;
namespace icpt = streamhop::rtc::interceptor;
using namespace streamhop::e2e;

namespace {

// The 32-bit FNV-1a hash: each byte is xored into the hash, which is then multiplied by the FNV
// prime. Sent and received payloads are hashed alike, so the suites can match them.
uint32_t Fnv(std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;
  for (uint8_t c : b) h = (h ^ c) * 16777619u;
  return h;
}

// The audio and video send threads draw at once: one generator each.
uint32_t Random32() {
  // Each thread's generator is seeded once from random_device. It gives the first sequence number
  // and the first timestamp of a send.
  thread_local std::mt19937 rng(std::random_device{}());
  return rng();
}

// One received RTP packet as the reads command lists it. rtx_seq is taken from the retransmission
// attribute and is -1 when the packet had none.
struct Read {
  uint16_t seq;
  uint8_t pt;
  uint32_t ssrc;
  size_t len;
  uint32_t fnv;
  int rtx_seq;
};

// Shared between the track's ReadTrack loop and the reads and close commands. mu guards reads, and
// ended turns true once ReadRTP fails.
struct Remote {
  std::shared_ptr<pc::TrackRemote> track;
  std::string kind;
  std::mutex mu;
  std::vector<Read> reads;
  std::atomic<bool> ended{false};
};

// One per kind. thread runs SendLoop, and sending stays true from a send command until that loop
// ends.
struct Local {
  std::string kind;
  std::shared_ptr<pc::TrackLocalStaticRTP> track;
  std::shared_ptr<pc::RTPSender> sender;
  std::thread thread;
  std::atomic<bool> sending{false};
};

// Owns one peer connection and answers what Serve hands it. waitState runs on its own thread
// beside the other commands, so shared state sits behind mu_ or wait_mu_ or is atomic. Connection
// callbacks call Notify to wake waiters.
class Driver {
 public:
  // stop_ ends the send loops, closing pc_ makes each ReadRTP fail, the send threads are joined,
  // and the context given to the delayer is cancelled last.
  ~Driver() {
    stop_ = true;
    if (pc_) (void)pc_->Close();
    for (auto& [k, l] : locals_)
      if (l->thread.joinable()) l->thread.join();
    cancel_();
  }

  // Every command but create needs pc_. An unknown command becomes an error reply through Throw.
  Json Handle(const std::string& cmd, const Json& a) {
    if (cmd == "create") return Create(a);
    if (!pc_) Throw("create first");
    if (cmd == "setDropRate") {
      // Changes the shared holder the dropper was configured with, so the new rate applies to a
      // live connection.
      dropRate_->Set(Get<double>(a, "rate", 0));
      return Json::object();
    }
    if (cmd == "setDelay") {
      delay_->Set(std::chrono::milliseconds(Get<int64_t>(a, "ms", 0)));
      return Json::object();
    }
    if (cmd == "addTrack") return AddTrack(a);
    if (cmd == "offer") return Offer();
    if (cmd == "answer") return Answer(a);
    if (cmd == "setRemote") {
      Check(pc_->SetRemoteDescription(
                {pc::ParseSDPType(Get<std::string>(a, "type", "answer")), Get<std::string>(a, "sdp", "")}),
            "SetRemoteDescription");
      return Json::object();
    }
    if (cmd == "waitState") return WaitState(a);
    if (cmd == "send") return Send(a);
    if (cmd == "reads") return Reads(a);
    if (cmd == "stats") return Stats();
    if (cmd == "close") return Close();
    Throw("unknown command " + cmd);
  }

 private:
  // An unknown chain throws before pc_ is set, so create can be sent again. The default chain is
  // "sync".
  Json Create(const Json& a) {
    if (pc_) Throw("already created");
    chain_ = Get<std::string>(a, "chain", "sync");
    pc::MediaEngine me;
    pc::SettingEngine se;
    // Only IPv4 loopback candidates, loopback included, are kept, so both peers meet on this
    // machine.
    se.SetIncludeLoopbackCandidate(true);
    se.SetIPFilter([](const net::Addr& x) { return x.IsV4() && x.IsLoopback(); });
    icpt::Registry reg;
    // The fault injectors first, so they sit nearest the network, as on every leg.
    rtc::interceptor::ConfigurePacketDropperInterceptor(reg, dropRate_);
    rtc::interceptor::ConfigurePacketDelayerInterceptor(reg, ctx_, delay_);
    if (chain_ == "sfu") {
      Check(me.RegisterCodec(pcn::OpusCodec(), pc::MediaKind::kAudio), "codec");
      Check(me.RegisterCodec(pcn::H264Codec(), pc::MediaKind::kVideo), "codec");
      Check(me.RegisterCodec(pcn::RtxCodec(), pc::MediaKind::kVideo), "codec");
      reg.Add(icpt::NewStatsInterceptor());
      // The NACK interval (default 20 ms) and the NACKs per packet (default 50) come from the
      // create arguments. maxNacks is cut to 16 bits.
      auto gen = rtc::interceptor::NewGeneratorInterceptor(
          {rtc::interceptor::GeneratorInterval(std::chrono::milliseconds(Get<int64_t>(a, "nackIntervalMs", 20))),
           rtc::interceptor::GeneratorMaxNacksPerPacket(static_cast<uint16_t>(Get<int64_t>(a, "maxNacks", 50)))});
      rtc::interceptor::RegisterNackRepairStats(*gen);
      reg.Add(gen);
      me.RegisterFeedback({"nack", ""}, pc::MediaKind::kVideo);
      reg.Add(icpt::NewReceiverReportInterceptor());
      reg.Add(icpt::NewSenderReportInterceptor());
      for (auto kind : {pc::MediaKind::kVideo, pc::MediaKind::kAudio}) {
        (void)me.RegisterHeaderExtension({icpt::kTransportCCURI}, kind);
        me.RegisterFeedback({"transport-cc", ""}, kind);
      }
      reg.Add(icpt::NewTWCCReceiverInterceptor());
      rtc::pc::ConfigureRepairStreamReader(se);
    } else if (chain_ == "sync") {
      Check(me.RegisterCodec(pcn::OpusCodec(), pc::MediaKind::kAudio), "codec");
      pcn::ConfigureRedundantAudioEncoder(me, reg);
      reg.Add(icpt::NewReceiverReportInterceptor());
      reg.Add(icpt::NewSenderReportInterceptor());
      reg.Add(icpt::NewStatsInterceptor());
      (void)me.RegisterHeaderExtension({icpt::kTransportCCURI}, pc::MediaKind::kAudio);
      me.RegisterFeedback({"transport-cc", ""}, pc::MediaKind::kAudio);
      reg.Add(icpt::NewTWCCReceiverInterceptor());
      reg.Add(icpt::NewNackResponderInterceptor({1024, icpt::AllStreams}));
      me.RegisterFeedback({"nack", ""}, pc::MediaKind::kAudio);
    } else if (chain_ == "video") {
      Check(me.RegisterCodec(pcn::H264Codec(), pc::MediaKind::kVideo), "codec");
      reg.Add(icpt::NewReceiverReportInterceptor());
      reg.Add(icpt::NewSenderReportInterceptor());
      reg.Add(icpt::NewStatsInterceptor());
      reg.Add(icpt::NewNackResponderInterceptor());
    } else {
      Throw("unknown chain " + chain_);
    }
    (void)me.RegisterHeaderExtension({"urn:ietf:params:rtp-hdrext:sdes:mid"}, pc::MediaKind::kAudio);
    (void)me.RegisterHeaderExtension({"urn:ietf:params:rtp-hdrext:sdes:mid"}, pc::MediaKind::kVideo);
    // The engines and the registry are moved into the API and not used again.
    pc::API api(std::move(me), std::move(se), std::move(reg));
    auto p = api.NewPeerConnection({});
    if (!p) Throw("NewPeerConnection: " + p.error().Message());
    pc_ = *p;
    // Each state change is emitted as an event and wakes WaitState.
    pc_->OnConnectionStateChange([this](pc::PeerConnectionState s) {
      Event("connectionState", {{"state", std::string(pc::Name(s))}});
      Notify();
    });
    // Gathering changes wake Description.
    pc_->OnICEGatheringStateChange([this](pc::ICEGatheringState) { Notify(); });
    pc_->OnTrack(
        [this](std::shared_ptr<pc::TrackRemote> t, std::shared_ptr<pc::RTPReceiver>) { ReadTrack(std::move(t)); });
    return {{"id", pc_->ID()}};
  }

  void ReadTrack(std::shared_ptr<pc::TrackRemote> t) {
    auto r = std::make_shared<Remote>();
    r->track = t;
    // Registered before the first read, so the reads command finds the track even before any
    // packet.
    r->kind = std::string(pc::Name(t->Kind()));
    {
      std::lock_guard g(mu_);
      remotes_.push_back(r);
    }
    Event("track", {{"kind", r->kind}, {"ssrc", t->SSRC()}, {"payloadType", t->PayloadType()}});
    for (;;) {
      auto got = t->ReadRTP();
      if (!got) break;
      auto& [p, attrs] = *got;
      // A packet without the attribute is recorded with -1.
      const uint16_t* rtx = attrs.GetAs<uint16_t>(rtc::interceptor::kRtxSequenceNumberAttr);
      std::lock_guard g(r->mu);
      r->reads.push_back({p.header.sequenceNumber, p.header.payloadType, p.header.ssrc, p.payload.size(),
                          Fnv(p.payload), rtx ? int(*rtx) : -1});
    }
    // Set after the loop so the predicate in Close sees it, then Notify wakes Close.
    r->ended = true;
    Notify();
  }

  Json AddTrack(const Json& a) {
    std::string kind = Get<std::string>(a, "kind", "audio");
    // One local track per kind; a second addTrack for the same kind is refused.
    if (locals_.count(kind)) Throw("already sending " + kind);
    // Any kind other than "audio" gets H.264.
    auto codec = kind == "audio" ? pcn::OpusCodec() : pcn::H264Codec();
    auto l = std::make_unique<Local>();
    l->kind = kind;
    l->track = std::make_shared<pc::TrackLocalStaticRTP>(codec.capability, kind + "-0", "nackpeer");
    auto s = pc_->AddTrack(l->track);
    if (!s) Throw("AddTrack: " + s.error().Message());
    l->sender = *s;
    // The synchroniser leg's preference: RED first, then plain Opus.
    if (chain_ == "sync" && kind == "audio")
      for (auto& t : pc_->GetTransceivers())
        if (t->Sender() == l->sender)
          Check(t->SetCodecPreferences({pcn::RedOpusCodec(), pcn::OpusCodec()}), "preferences");
    locals_[kind] = std::move(l);
    return {{"ssrc", (*s)->SSRC()}};
  }

  Json Description() {
    std::unique_lock lk(wait_mu_);
    // Waits at most 10 s for gathering to complete, so the SDP carries every candidate. On timeout
    // it returns the description as it stands.
    wait_cv_.wait_for(lk, 10s, [&] { return pc_->ICEGatheringStateValue() == pc::ICEGatheringState::kComplete; });
    auto d = pc_->LocalDescription();
    if (!d) Throw("no local description");
    return {{"type", std::string(pc::Name(d->type))}, {"sdp", d->sdp}};
  }

  Json Offer() {
    auto o = pc_->CreateOffer();
    if (!o) Throw("CreateOffer: " + o.error().Message());
    Check(pc_->SetLocalDescription(*o), "SetLocalDescription");
    return Description();
  }

  Json Answer(const Json& a) {
    // The given sdp is always applied as an offer.
    Check(pc_->SetRemoteDescription({pc::SDPType::kOffer, Get<std::string>(a, "sdp", "")}), "SetRemoteDescription");
    auto ans = pc_->CreateAnswer();
    if (!ans) Throw("CreateAnswer: " + ans.error().Message());
    Check(pc_->SetLocalDescription(*ans), "SetLocalDescription");
    return Description();
  }

  Json WaitState(const Json& a) {
    std::string want = Get<std::string>(a, "state", "connected");
    auto timeout = std::chrono::milliseconds(Get<int64_t>(a, "timeoutMs", 20000));
    std::unique_lock lk(wait_mu_);
    auto current = [&] { return std::string(pc::Name(pc_->ConnectionState())); };
    // The predicate is re-checked on every Notify. On timeout the error names both states, for
    // example "state connecting, not connected".
    if (!wait_cv_.wait_for(lk, timeout, [&] { return current() == want; }))
      Throw("state " + current() + ", not " + want);
    return {{"state", want}};
  }

  Local& LocalOf(const Json& a) {
    auto it = locals_.find(Get<std::string>(a, "kind", "audio"));
    if (it == locals_.end()) Throw("no such local track");
    return *it->second;
  }

  Json Send(const Json& a) {
    Local& l = LocalOf(a);
    // exchange sets the flag and reports whether a send was already running, so two sends of one
    // kind cannot both start.
    if (l.sending.exchange(true)) Throw("already sending");
    // An earlier, finished send leaves a joinable thread. Assigning a new thread to a joinable
    // std::thread would call terminate.
    if (l.thread.joinable()) l.thread.join();
    Options o;
    o.count = Get<int64_t>(a, "count", 100);
    // intervalMs may be fractional; 0.5 becomes 500 µs.
    o.interval = std::chrono::microseconds(static_cast<int64_t>(Get<double>(a, "intervalMs", 20) * 1000));
    o.size_min = static_cast<size_t>(Get<int64_t>(a, "sizeMin", 60));
    o.size_max = static_cast<size_t>(Get<int64_t>(a, "sizeMax", o.size_min));
    // At least 13 bytes: the leading byte, the 4-byte index and the 8-byte time. size_max is then
    // raised to at least size_min.
    o.size_min = std::max<size_t>(o.size_min, 13);
    o.size_max = std::max(o.size_max, o.size_min);
    for (auto i : Get<std::vector<int64_t>>(a, "skip", {})) o.skip[i] = true;
    // JSON object keys are strings, so the indices are parsed with stoll.
    for (auto& [i, n] : Get<std::map<std::string, int64_t>>(a, "sizes", {}))
      o.sizes[std::stoll(i)] = static_cast<size_t>(n);
    for (auto& [i, n] : Get<std::map<std::string, int64_t>>(a, "tsExtra", {}))
      o.ts_extra[std::stoll(i)] = static_cast<uint32_t>(n);
    o.record = Get<bool>(a, "record", false);
    o.first_seq = Get<int64_t>(a, "firstSeq", -1);
    // o is captured by copy, so the loop keeps its own options. l is captured by reference to the
    // Local held in locals_.
    l.thread = std::thread([this, &l, o] { SendLoop(l, o); });
    return {{"started", l.kind}};
  }

  struct Options {
    int64_t count = 0;
    std::chrono::microseconds interval{20000};
    size_t size_min = 60, size_max = 60;
    std::map<int64_t, bool> skip;
    std::map<int64_t, size_t> sizes;  // sizes of chosen indices, beside the range
    std::map<int64_t, uint32_t> ts_extra;  // timestamp steps added before chosen indices
    bool record = false;
    int64_t first_seq = -1;  // random when negative
  };

  void SendLoop(Local& l, const Options& o) {
    bool audio = l.kind == "audio";
    rtp::Header h;
    // When firstSeq is negative, the random value is cut to 16 bits.
    h.sequenceNumber = static_cast<uint16_t>(o.first_seq >= 0 ? o.first_seq : Random32());
    h.timestamp = Random32();
    // Each packet moves the timestamp by this fixed step, plus any tsExtra given for the next
    // index.
    uint32_t step = audio ? 960 : 3000;
    Json sent = Json::array();
    uint64_t errors = 0;
    // Pacing follows a fixed schedule from the start. next advances by one interval per packet,
    // and sleep_until returns at once when the loop is late, so a slow write does not shift later
    // packets.
    auto next = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < o.count && !stop_; ++i) {
      // A skipped index bumps the number before the write, leaving a gap in the sequence; the
      // packet itself is still sent.
      if (o.skip.count(i)) h.sequenceNumber++;  // a number never written
      if (auto x = o.ts_extra.find(i); x != o.ts_extra.end()) h.timestamp += x->second;
      size_t span = o.size_max - o.size_min + 1;
      auto sized = o.sizes.find(i);
      std::vector<uint8_t> p(sized != o.sizes.end() ? std::max<size_t>(sized->second, 13)
                                                    : o.size_min + static_cast<size_t>(i * 37) % span);
      p[0] = audio ? 0xf8 : 0x41;
      uint64_t us = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
      // Index i goes big-endian into bytes 1 to 4, and the microsecond time into bytes 5 to 12.
      for (int k = 0; k < 4; k++) p[1 + k] = static_cast<uint8_t>(i >> (24 - 8 * k));
      for (int k = 0; k < 8; k++) p[5 + k] = static_cast<uint8_t>(us >> (56 - 8 * k));
      // The pattern depends on both index and offset, so the hashes of different packets differ.
      for (size_t k = 13; k < p.size(); k++) p[k] = static_cast<uint8_t>(i * 31 + static_cast<int64_t>(k));
      h.marker = !audio;
      // A failed write is counted, not fatal, and the packet is still recorded.
      if (!l.track->WriteRTP(h, p)) errors++;
      if (o.record) sent.push_back({h.sequenceNumber, h.timestamp, p.size(), Fnv(p)});
      h.sequenceNumber++;
      h.timestamp += step;
      next += o.interval;
      std::this_thread::sleep_until(next);
    }
    // Cleared before the event, so a send issued after sendDone is not refused.
    l.sending = false;
    // packets reports the requested count, even when stop_ ended the loop early.
    Json done = {{"kind", l.kind}, {"packets", o.count}, {"errors", errors}};
    if (o.record) done["sent"] = std::move(sent);
    Event("sendDone", done);
  }

  Json Reads(const Json& a) {
    std::string kind = Get<std::string>(a, "kind", "video");
    std::lock_guard g(mu_);
    // Only the first remote track of the requested kind is reported.
    for (auto& r : remotes_) {
      if (r->kind != kind) continue;
      std::lock_guard g2(r->mu);
      Json list = Json::array();
      for (auto& x : r->reads) list.push_back({x.seq, x.pt, x.ssrc, x.len, x.fnv, x.rtx_seq});
      return {
          {"ssrc", r->track->SSRC()}, {"rtxSsrc", r->track->RtxSSRC()}, {"reads", list}, {"ended", r->ended.load()}};
    }
    Throw("no remote " + kind + " track");
  }

  Json Stats() {
    Json out = {{"connectionState", std::string(pc::Name(pc_->ConnectionState()))}, {"pc", pc_->GetStats()}};
    // Tells whether NACK repair statistics are registered under this connection's ID.
    out["repairRegistered"] = rtc::interceptor::lookupNackRepairStats(pc_->ID()) != nullptr;
    return out;
  }

  Json Close() {
    stop_ = true;
    std::string id = pc_->ID();
    Check(pc_->Close(), "Close");
    std::unique_lock lk(wait_mu_);
    // Waits up to 5 s for every reader to end. The predicate takes mu_ while wait_mu_ is held, and
    // ReadTrack calls Notify without holding mu_.
    wait_cv_.wait_for(lk, 5s, [&] {
      std::lock_guard g(mu_);
      for (auto& r : remotes_)
        if (!r->ended) return false;
      return true;
    });
    // Counted again after the wait, so a timeout shows how many readers were still running.
    size_t readers = 0, ended = 0;
    {
      std::lock_guard g(mu_);
      readers = remotes_.size();
      for (auto& r : remotes_) ended += r->ended ? 1 : 0;
    }
    // The lookup uses the ID saved before Close.
    return {{"state", std::string(pc::Name(pc_->ConnectionState()))},
            {"repairRegistered", rtc::interceptor::lookupNackRepairStats(id) != nullptr},
            {"readers", readers},
            {"readersEnded", ended}};
  }

  // Notifying under wait_mu_ means a waiter cannot miss a change between checking its predicate
  // and going to sleep.
  void Notify() {
    std::lock_guard g(wait_mu_);
    wait_cv_.notify_all();
  }

  std::string chain_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // Both holders start at zero and exist before Create, which hands them to the dropper and
  // delayer configuration.
  std::shared_ptr<rtc::interceptor::PacketDropperDropRate> dropRate_ = rtc::interceptor::NewPacketDropperDropRate(0);
  std::shared_ptr<rtc::interceptor::PacketDelayerDelay> delay_ =
      rtc::interceptor::NewPacketDelayerDelay(base::Duration(0));
  std::shared_ptr<pc::PeerConnection> pc_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Remote>> remotes_;
  std::map<std::string, std::unique_ptr<Local>> locals_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  std::atomic<bool> stop_{false};

 public:
  // ctx_ is the child context given to the delayer; the destructor cancels it.
  Driver() { std::tie(ctx_, cancel_) = base::WithCancel(base::Background()); }
};

}  // namespace

// Serve never returns; it ends the process with _exit once stdin closes.
int main() {
  Driver driver;
  e2e::Serve([&driver](const std::string& cmd, const Json& args) { return driver.Handle(cmd, args); });
}
