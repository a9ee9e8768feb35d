// One of our peer connections driven by JSON lines, so the Node harness can pair it with
// peers we did not write. Commands on stdin ({"id":1,"cmd":"offer",...}), answers on stdout
// ({"id":1,"ok":true,"result":{...}}) and events ({"event":"connectionState","state":"connected"}).
//
//   create {loopback, address, srtpProfiles, codecs, iceTimeouts, iceServers}
//       loopback: host candidates on 127.0.0.1 only; address: only this local IPv4 address;
//       srtpProfiles: ["SRTP_AEAD_AES_128_GCM", "SRTP_AES128_CM_SHA1_80"] in preference order;
//       codecs: {"audio": ["opus"], "video": ["h264"]}; iceTimeouts: {disconnectedMs,
//       failedMs, keepaliveMs}
//   addTrack {kind, trackId, streamId}   a local track (before offer, or before answer)
//   addTransceiver {kind, direction}     a transceiver without a track (recvonly, inactive)
//   offer {trickle} / answer {sdp, trickle, tracks}
//       without trickle the description waits for gathering and carries every candidate;
//       answer's tracks: kinds to add after the offer is applied and before answering
//   setRemote {type, sdp}
//   addCandidate {candidate, sdpMid, sdpMLineIndex, usernameFragment}
//   waitState {state, ice, timeoutMs}  waits for a connection (or, with ice, ICE) state
//   send {kind, count, intervalMs, file, fps, maxPayload}
//       audio: count Opus frames every intervalMs; video: count frames of an H.264 Annex B
//       file (looped) at fps, single NAL unit packets or FU-A; "sendDone" event at the end
//   stats      {pc: our W3C report, tracks: per remote track, sent: per local track, states,
//               handshake: the DTLS handshake's progress}
//   close      closes the connection and reports how many readers ended
// Events: candidate (null at the end of gathering), connectionState, iceConnectionState,
// gatheringState, track, readerEnded, sendDone.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "jsonlines.h"
#include "rtc/pc/peer_connection.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace std::chrono_literals;
using namespace streamhop::e2e;

namespace {

pc::RTPCodecParameters CodecByName(const std::string& name) {
  if (name == "opus") return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111};
  if (name == "h264")
    return {{"video/H264",
             90000,
             0,
             "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
             {{"nack", ""}, {"nack", "pli"}}},
            102};
  Throw("unknown codec " + name);
}

pc::MediaKind KindByName(const std::string& k) {
  if (k == "audio") return pc::MediaKind::kAudio;
  if (k == "video") return pc::MediaKind::kVideo;
  Throw("unknown kind " + k);
}

dtls::SrtpProfile ProfileByName(const std::string& n) {
  if (n == "SRTP_AEAD_AES_128_GCM" || n == "gcm") return dtls::SrtpProfile::kAeadAes128Gcm;
  if (n == "SRTP_AES128_CM_SHA1_80" || n == "cm") return dtls::SrtpProfile::kAes128CmHmacSha1_80;
  Throw("unknown SRTP profile " + n);
}

// One H.264 access unit: its NAL units without start codes.
using AccessUnit = std::vector<std::vector<uint8_t>>;

// Reads the whole file and splits it at three-byte start codes (00 00 01). Bytes before the first
// start code are dropped, because `start` is still npos when the first code is found. A four-byte
// code 00 00 00 01 works too: its leading zero becomes a trailing zero of the previous unit, and
// `flush` trims it.
std::vector<AccessUnit> ReadAnnexB(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) Throw("cannot open " + path);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> nals;
  size_t i = 0, start = std::string::npos;
  // Closes the unit that began at `start`. Trimming can shrink it to nothing, for example with
  // back-to-back start codes, and such units are skipped. Every stored NAL unit therefore has at
  // least one byte, which the grouping below relies on when it reads `n[0]`.
  auto flush = [&](size_t end) {
    if (start == std::string::npos) return;
    while (end > start && d[end - 1] == 0) --end;  // trailing zero bytes belong to the next start code
    if (end > start) nals.emplace_back(d.begin() + static_cast<long>(start), d.begin() + static_cast<long>(end));
  };
  // The loop only probes positions with three bytes left. The last one or two bytes still end up
  // in the final unit through `flush(d.size())`.
  while (i + 3 <= d.size()) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      flush(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  flush(d.size());
  // A new access unit at an access unit delimiter, or at a parameter set, SEI or the first
  // slice of a picture that follows a slice.
  std::vector<AccessUnit> aus;
  // Example: SPS, PPS, IDR slice, slice, read in that order. The SPS opens the first unit because
  // `aus` is empty. The PPS and the IDR slice join it because `last_vcl` is still false. The next
  // slice has `first_slice` set and follows a slice, so it opens a second unit.
  bool last_vcl = false;
  for (auto& n : nals) {
    uint8_t type = n[0] & 0x1F;
    bool vcl = type >= 1 && type <= 5;
    // In H.264, a set top bit in the byte after the header means first_mb_in_slice is 0, which
    // marks the first slice of a picture.
    bool first_slice = vcl && n.size() > 1 && (n[1] & 0x80);
    bool begins = type == 9 || ((type == 6 || type == 7 || type == 8) && last_vcl) || (first_slice && last_vcl);
    if (aus.empty() || begins) aus.emplace_back();
    // Access unit delimiters (type 9) only mark a boundary and are not kept. Two delimiters in a
    // row therefore leave an empty unit, which is erased below.
    if (type != 9) aus.back().push_back(std::move(n));
    last_vcl = vcl;
  }
  std::erase_if(aus, [](const AccessUnit& a) { return a.empty(); });
  if (aus.empty()) Throw("no H.264 access units in " + path);
  return aus;
}

// The audio and video send threads draw at once: one generator each.
uint32_t Random32() {
  // Used for the random starting RTP sequence number and timestamp of each send.
  thread_local std::mt19937 rng(std::random_device{}());
  return rng();
}

// Written by the reader loop in `Read` while `Stats` and `Close` read it, hence the atomics.
// `first_seq` and `last_seq` stay -1 until the first packet arrives.
struct RemoteTrackState {
  std::shared_ptr<pc::TrackRemote> track;
  std::string kind, mid;
  uint32_t ssrc = 0;
  std::atomic<uint64_t> packets{0}, bytes{0}, missing{0}, reordered{0};
  std::atomic<int64_t> first_seq{-1}, last_seq{-1};
  std::atomic<bool> ended{false};
};

// Owned by `locals_`; the send thread only gets a raw pointer. `sending` lets at most one send run
// on a track at a time. Counters add up over every send on the track and are never reset.
struct LocalTrackState {
  std::shared_ptr<pc::TrackLocalStaticRTP> track;
  std::string kind;
  std::shared_ptr<pc::RTPSender> sender;
  std::atomic<uint64_t> packets{0}, frames{0}, bytes{0}, errors{0};
  std::atomic<bool> sending{false};
  std::thread thread;
};

class Driver {
 public:
  // `stop_` is set before the join so that running send loops end at their next iteration instead
  // of finishing their count. Closing the connection ends the remote readers' `Read` calls.
  ~Driver() {
    stop_ = true;
    if (pc_) (void)pc_->Close();
    for (auto& [k, t] : locals_)
      if (t->thread.joinable()) t->thread.join();
  }

  // Every command except `create` throws until a connection exists.
  Json Handle(const std::string& cmd, const Json& a) {
    if (cmd == "create") return Create(a);
    if (!pc_) Throw("create first");
    if (cmd == "addTrack") return AddTrack(a);
    if (cmd == "addTransceiver") return AddTransceiver(a);
    if (cmd == "offer") return Offer(a);
    if (cmd == "answer") return Answer(a);
    if (cmd == "setRemote") return SetRemote(a);
    if (cmd == "addCandidate") return AddCandidate(a);
    if (cmd == "waitState") return WaitState(a);
    if (cmd == "send") return Send(a);
    if (cmd == "stats") return Stats();
    if (cmd == "close") return Close();
    Throw("unknown command " + cmd);
  }

 private:
  // For each kind under `codecs`, this registers the listed codecs and the mid header extension. A
  // kind left out gets no codecs. The default is opus for audio and h264 for video. The IP filter
  // has three cases: with `loopback`, only IPv4 loopback candidates are allowed; with `address`,
  // only an exact string match of that address; otherwise, any IPv4 address.
  Json Create(const Json& a) {
    if (pc_) Throw("already created");
    pc::MediaEngine me;
    Json codecs = Get<Json>(a, "codecs", Json{{"audio", {"opus"}}, {"video", {"h264"}}});
    for (auto& [kind, list] : codecs.items()) {
      for (const auto& name : list)
        Check(me.RegisterCodec(CodecByName(name.get<std::string>()), KindByName(kind)), "codec");
      Check(me.RegisterHeaderExtension({"urn:ietf:params:rtp-hdrext:sdes:mid"}, KindByName(kind)), "extension");
    }
    pc::SettingEngine se;
    bool loopback = Get<bool>(a, "loopback", false);
    std::string address = Get<std::string>(a, "address", "");
    if (loopback) {
      se.SetIncludeLoopbackCandidate(true);
      se.SetIPFilter([](const net::Addr& x) { return x.IsV4() && x.IsLoopback(); });
    } else if (!address.empty()) {
      se.SetIPFilter([address](const net::Addr& x) { return x.IP() == address; });
    } else {
      se.SetIPFilter([](const net::Addr& x) { return x.IsV4(); });
    }
    // Without an `srtpProfiles` array, the setting engine keeps its own profile order.
    if (const Json* p = base::json::Find(a, "srtpProfiles"); p && p->is_array()) {
      std::vector<dtls::SrtpProfile> profiles;
      for (const auto& n : *p) profiles.push_back(ProfileByName(n.get<std::string>()));
      se.SetSRTPProtectionProfiles(profiles);
    }
    // The defaults of 5000, 30000 and 2000 ms only apply when an `iceTimeouts` object is given;
    // otherwise the engine's own timeouts stay.
    if (const Json* t = base::json::Find(a, "iceTimeouts"); t && t->is_object()) {
      se.SetICETimeouts(std::chrono::milliseconds(Get<int64_t>(*t, "disconnectedMs", 5000)),
                        std::chrono::milliseconds(Get<int64_t>(*t, "failedMs", 30000)),
                        std::chrono::milliseconds(Get<int64_t>(*t, "keepaliveMs", 2000)));
    }
    pc::Configuration cfg;
    // Each URL string becomes one ICE server with that single URL.
    for (const auto& u : Get<std::vector<std::string>>(a, "iceServers", {})) cfg.ice_servers.push_back({{u}});
    pc::API api(std::move(me), std::move(se), interceptor::Registry());
    auto p = api.NewPeerConnection(cfg);
    if (!p) Throw("NewPeerConnection: " + p.error().Message());
    pc_ = *p;
    // A missing candidate is reported as a JSON null, which marks the end of gathering. If the
    // candidate cannot be converted, a default Json value is sent in its place.
    pc_->OnICECandidate([](std::optional<pc::ICECandidate> c) {
      if (!c) {
        Event("candidate", {{"candidate", nullptr}});
        return;
      }
      auto j = base::json::ToJson(c->ToJSON());
      Event("candidate", {{"candidate", j ? *j : Json()}});
    });
    // Each state callback calls `Notify` so that `WaitState`, `Description` and `Close` re-check
    // their conditions.
    pc_->OnConnectionStateChange([this](pc::PeerConnectionState s) {
      Event("connectionState", {{"state", std::string(pc::Name(s))}});
      Notify();
    });
    pc_->OnICEConnectionStateChange([this](pc::ICEConnectionState s) {
      Event("iceConnectionState", {{"state", std::string(pc::Name(s))}});
      Notify();
    });
    pc_->OnICEGatheringStateChange([this](pc::ICEGatheringState s) {
      Event("gatheringState", {{"state", std::string(pc::Name(s))}});
      Notify();
    });
    // `Read` loops until the track's `Read` fails, so this callback does not return before then.
    pc_->OnTrack([this](std::shared_ptr<pc::TrackRemote> t, std::shared_ptr<pc::RTPReceiver>) { Read(std::move(t)); });
    return {{"id", pc_->ID()}};
  }

  // The reader of one remote track: counts every packet and the gaps in its sequence.
  void Read(std::shared_ptr<pc::TrackRemote> t) {
    auto st = std::make_shared<RemoteTrackState>();
    st->track = t;
    st->kind = std::string(pc::Name(t->Kind()));
    st->ssrc = t->SSRC();
    for (const auto& tr : pc_->GetTransceivers())
      if (tr->Receiver() && tr->Receiver()->Track() == t) st->mid = tr->Mid();
    {
      std::lock_guard g(mu_);
      remotes_.push_back(st);
    }
    Event("track", {{"kind", st->kind},
                    {"ssrc", st->ssrc},
                    {"mid", st->mid},
                    {"payloadType", t->PayloadType()},
                    {"mimeType", t->Codec().capability.mime_type}});
    std::vector<uint8_t> buf(1600);
    uint32_t ext = 0;
    for (;;) {
      interceptor::Attributes attrs;
      auto n = t->Read(buf, attrs);
      if (!n) break;
      // Packets shorter than the 12-byte fixed RTP header are ignored and not counted.
      if (*n < 12) continue;
      uint16_t seq = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
      if (st->first_seq < 0) {
        st->first_seq = seq;
        ext = seq;
      } else {
        // `ext` tracks the highest sequence number seen. The signed 16-bit difference handles
        // wrap-around: with `ext` at 65535, sequence 0 gives d = 1. Example: `ext` 100 and seq 103
        // give d = 3, so missing grows by 2 and `ext` becomes 103. A late 101 then gives d = -2
        // and counts as reordered, while missing keeps its 2. A duplicate gives d = 0, which also
        // counts as reordered.
        int16_t d = static_cast<int16_t>(seq - static_cast<uint16_t>(ext));
        if (d > 0) {
          st->missing += static_cast<uint64_t>(d - 1);
          ext += static_cast<uint32_t>(d);
        } else {
          st->reordered++;
        }
      }
      st->last_seq = seq;
      st->bytes += *n;
      st->packets++;
    }
    // `Notify` wakes `Close`, which waits until every reader has ended.
    st->ended = true;
    Event("readerEnded", {{"kind", st->kind}, {"ssrc", st->ssrc}, {"packets", st->packets.load()}});
    Notify();
  }

  Json AddTrack(const Json& a) {
    std::string kind = Get<std::string>(a, "kind", "audio");
    // The default track id is the kind plus the number of local tracks so far, for example
    // "audio-0".
    AddLocal(kind, Get<std::string>(a, "trackId", kind + "-" + std::to_string(locals_.size())),
             Get<std::string>(a, "streamId", "rtcpeer"));
    return {{"added", kind}};
  }

  // Only recvonly and inactive are accepted. Sending transceivers come from `addTrack`, which also
  // sets up the state that `send` needs.
  Json AddTransceiver(const Json& a) {
    std::string kind = Get<std::string>(a, "kind", "audio");
    std::string dir = Get<std::string>(a, "direction", "recvonly");
    pc::TransceiverInit init;
    if (dir == "recvonly") init.direction = pc::RTPTransceiverDirection::kRecvonly;
    else if (dir == "inactive") init.direction = pc::RTPTransceiverDirection::kInactive;
    else Throw("addTransceiver takes recvonly or inactive (tracks come with addTrack)");
    auto t = pc_->AddTransceiverFromKind(KindByName(kind), init);
    if (!t) Throw("AddTransceiverFromKind: " + t.error().Message());
    return {{"added", kind}};
  }

  // `locals_` is keyed by kind, so there is at most one local track per kind. The state is stored
  // only after `AddTrack` succeeds, so a failure leaves no entry behind.
  void AddLocal(const std::string& kind, const std::string& id, const std::string& stream) {
    if (locals_.count(kind)) Throw("already sending " + kind);
    auto codecs = api_codecs(kind);
    auto st = std::make_unique<LocalTrackState>();
    st->kind = kind;
    st->track = std::make_shared<pc::TrackLocalStaticRTP>(codecs.capability, id, stream);
    auto s = pc_->AddTrack(st->track);
    if (!s) Throw("AddTrack: " + s.error().Message());
    st->sender = *s;
    locals_[kind] = std::move(st);
  }

  // The sending codec is fixed by kind and does not depend on the `codecs` given to `create`. Any
  // kind other than "audio" maps to h264.
  pc::RTPCodecParameters api_codecs(const std::string& kind) { return CodecByName(kind == "audio" ? "opus" : "h264"); }

  // A trickling side sends the description as created; otherwise the one with every candidate.
  Json Description(const pc::SessionDescription& created, bool trickle) {
    if (trickle) return {{"type", std::string(pc::Name(created.type))}, {"sdp", created.sdp}};
    {
      std::unique_lock lk(wait_mu_);
      wait_cv_.wait_for(lk, 10s, [&] { return pc_->ICEGatheringStateValue() == pc::ICEGatheringState::kComplete; });
    }
    auto type = created.type;
    auto d = pc_->LocalDescription();
    if (!d) Throw("no local description");
    return {{"type", std::string(pc::Name(type))}, {"sdp", d->sdp}};
  }

  Json Offer(const Json& a) {
    auto o = pc_->CreateOffer();
    if (!o) Throw("CreateOffer: " + o.error().Message());
    // The local description must be set before `Description`, since the wait there is for the
    // gathering that this call starts.
    Check(pc_->SetLocalDescription(*o), "SetLocalDescription");
    return Description(*o, Get<bool>(a, "trickle", false));
  }

  Json Answer(const Json& a) {
    // The remote offer is applied before any `tracks` are added, and those tracks are added before
    // the answer is created, so the answer includes them.
    Check(pc_->SetRemoteDescription({pc::SDPType::kOffer, Get<std::string>(a, "sdp", "")}), "SetRemoteDescription");
    for (const auto& k : Get<std::vector<std::string>>(a, "tracks", {})) AddLocal(k, k + "-track", "rtcpeer");
    auto ans = pc_->CreateAnswer();
    if (!ans) Throw("CreateAnswer: " + ans.error().Message());
    Check(pc_->SetLocalDescription(*ans), "SetLocalDescription");
    return Description(*ans, Get<bool>(a, "trickle", false));
  }

  Json SetRemote(const Json& a) {
    // The type defaults to "answer", which fits the usual case where this side created the offer.
    auto type = pc::ParseSDPType(Get<std::string>(a, "type", "answer"));
    Check(pc_->SetRemoteDescription({type, Get<std::string>(a, "sdp", "")}), "SetRemoteDescription");
    return Json::object();
  }

  Json AddCandidate(const Json& a) {
    pc::ICECandidateInit c;
    // The whole argument object is parsed as the candidate, so its keys follow
    // `ICECandidateInit`'s JSON form.
    Check(base::json::FromJson(a, c), "candidate");
    Check(pc_->AddICECandidate(c), "AddICECandidate");
    return Json::object();
  }

  // The target state is compared by name, for example "connected". The predicate is checked under
  // `wait_mu_` right away and again on each `Notify`, so a state already reached returns at once.
  // On timeout, the error names the state actually reached.
  Json WaitState(const Json& a) {
    std::string want = Get<std::string>(a, "state", "connected");
    bool ice = Get<bool>(a, "ice", false);
    auto timeout = std::chrono::milliseconds(Get<int64_t>(a, "timeoutMs", 20000));
    auto current = [&] {
      return std::string(ice ? pc::Name(pc_->ICEConnectionStateValue()) : pc::Name(pc_->ConnectionState()));
    };
    std::unique_lock lk(wait_mu_);
    if (!wait_cv_.wait_for(lk, timeout, [&] { return current() == want; }))
      Throw("state " + current() + " after " + std::to_string(timeout.count()) + " ms, not " + want);
    return {{"state", want}};
  }

  Json Send(const Json& a) {
    std::string kind = Get<std::string>(a, "kind", "audio");
    auto it = locals_.find(kind);
    if (it == locals_.end()) Throw("no local " + kind + " track");
    LocalTrackState* st = it->second.get();
    // `exchange` claims the track in one step, so a second `send` while one is running throws.
    if (st->sending.exchange(true)) Throw("already sending " + kind);
    int64_t count = Get<int64_t>(a, "count", 100);
    // The previous thread has finished once `sending` was false. It must be joined before the new
    // thread is assigned, because assigning to a joinable `std::thread` terminates the program.
    if (st->thread.joinable()) st->thread.join();
    if (kind == "audio") {
      auto interval = std::chrono::milliseconds(Get<int64_t>(a, "intervalMs", 20));
      st->thread = std::thread([this, st, count, interval] { SendAudio(st, count, interval); });
    } else {
      // The file is parsed on the command thread, so a bad file throws to the caller. The access
      // units go to the thread through a `shared_ptr` so they outlive this call.
      auto aus = std::make_shared<std::vector<AccessUnit>>(ReadAnnexB(Get<std::string>(a, "file", "")));
      int fps = static_cast<int>(Get<int64_t>(a, "fps", 30));
      size_t max_payload = static_cast<size_t>(Get<int64_t>(a, "maxPayload", 1200));
      st->thread =
          std::thread([this, st, count, fps, aus, max_payload] { SendVideo(st, count, fps, *aus, max_payload); });
    }
    return {{"started", kind}};
  }

  // Packets and payload bytes are counted even when the write fails; failures are counted
  // separately in `errors`. The sequence number always advances, so a failed write leaves a gap at
  // the receiver.
  void Write(LocalTrackState* st, rtp::Header& h, std::span<const uint8_t> payload) {
    auto r = st->track->WriteRTP(h, payload);
    if (!r) st->errors++;
    st->packets++;
    st->bytes += payload.size();
    h.sequenceNumber++;
  }

  // The marker bit is set only on the first packet. The timestamp grows by 960 per frame, which is
  // 20 ms at 48 kHz, whatever `intervalMs` is. Sleeping until `next` (an absolute time) keeps
  // timing errors from adding up.
  void SendAudio(LocalTrackState* st, int64_t count, std::chrono::milliseconds interval) {
    rtp::Header h;
    h.sequenceNumber = static_cast<uint16_t>(Random32());
    h.timestamp = Random32();
    // A 20 ms Opus frame of silence (CELT fullband, mono).
    const uint8_t frame[] = {0xf8, 0xff, 0xfe};
    auto next = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < count && !stop_; ++i) {
      h.marker = i == 0;
      Write(st, h, frame);
      st->frames++;
      h.timestamp += 960;
      next += interval;
      std::this_thread::sleep_until(next);
    }
    Done(st);
  }

  // All NAL units of an access unit share one timestamp, and the marker goes on the last packet of
  // the unit. With fps 30, `step` is 33333 µs and the timestamp grows by 3000 per frame. `count`
  // counts frames, and the access units loop when `count` exceeds their number.
  void SendVideo(LocalTrackState* st, int64_t count, int fps, const std::vector<AccessUnit>& aus, size_t max_payload) {
    rtp::Header h;
    h.sequenceNumber = static_cast<uint16_t>(Random32());
    h.timestamp = Random32();
    auto next = std::chrono::steady_clock::now();
    auto step = std::chrono::microseconds(1000000 / fps);
    std::vector<uint8_t> fu;
    for (int64_t i = 0; i < count && !stop_; ++i) {
      const AccessUnit& au = aus[static_cast<size_t>(i) % aus.size()];
      for (size_t n = 0; n < au.size(); ++n) {
        const auto& nal = au[n];
        bool last_nal = n + 1 == au.size();
        if (nal.size() <= max_payload) {
          h.marker = last_nal;
          Write(st, h, nal);
          continue;
        }
        // FU-A: the NAL header's F/NRI bits with type 28, then S/E flags and the NAL type.
        uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | 28);
        // The original header byte is not copied, since the indicator and FU header carry its
        // bits. Each chunk leaves 2 bytes for these headers. Example: a 3000-byte NAL unit with
        // `max_payload` 1200 splits 2999 bytes into 1198, 1198 and 603, giving packets of 1200,
        // 1200 and 605 bytes.
        size_t off = 1;
        while (off < nal.size()) {
          size_t chunk = std::min(max_payload - 2, nal.size() - off);
          bool first = off == 1, end = off + chunk == nal.size();
          fu.assign({indicator, static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F))});
          fu.insert(fu.end(), nal.begin() + static_cast<long>(off), nal.begin() + static_cast<long>(off + chunk));
          h.marker = last_nal && end;
          Write(st, h, fu);
          off += chunk;
        }
      }
      st->frames++;
      h.timestamp += static_cast<uint32_t>(90000 / fps);
      next += step;
      std::this_thread::sleep_until(next);
    }
    Done(st);
  }

  // Clearing `sending` allows a new `send` on this track. The reported counters add up over all
  // sends on the track.
  void Done(LocalTrackState* st) {
    st->sending = false;
    Event("sendDone", {{"kind", st->kind},
                       {"packets", st->packets.load()},
                       {"frames", st->frames.load()},
                       {"errors", st->errors.load()}});
  }

  // Remote track states are copied under `mu_` while reader threads keep updating them. `ago`
  // captures `now` once, so all handshake ages are measured from the same instant.
  Json Stats() {
    Json tracks = Json::array();
    {
      std::lock_guard g(mu_);
      for (const auto& r : remotes_) {
        tracks.push_back({{"kind", r->kind},
                          {"mid", r->mid},
                          {"ssrc", r->ssrc},
                          {"packets", r->packets.load()},
                          {"bytes", r->bytes.load()},
                          {"missing", r->missing.load()},
                          {"reordered", r->reordered.load()},
                          {"firstSeq", r->first_seq.load()},
                          {"lastSeq", r->last_seq.load()},
                          {"ended", r->ended.load()}});
      }
    }
    Json sent = Json::array();
    for (const auto& [k, l] : locals_) {
      sent.push_back({{"kind", k},
                      {"ssrc", l->sender->SSRC()},
                      {"packets", l->packets.load()},
                      {"frames", l->frames.load()},
                      {"errors", l->errors.load()},
                      {"sending", l->sending.load()}});
    }
    // How long ago the handshake last moved and last heard from the peer (null: never).
    auto hp = pc_->DTLSHandshakeProgress();
    auto ago = [now = base::Clock::now()](const std::optional<base::Clock::time_point>& t) {
      return t ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(now - *t).count()) : Json();
    };
    Json handshake = {{"done", hp.done},
                      {"lastPeerRecordMsAgo", ago(hp.last_peer_record)},
                      {"lastAdvanceMsAgo", ago(hp.last_advance)},
                      {"retransmissions", hp.retransmissions}};
    return {{"connectionState", std::string(pc::Name(pc_->ConnectionState()))},
            {"iceConnectionState", std::string(pc::Name(pc_->ICEConnectionStateValue()))},
            {"handshake", handshake},
            {"tracks", tracks},
            {"sent", sent},
            {"pc", pc_->GetStats()}};
  }

  // `stop_` ends the send loops, and closing the connection ends the readers. The wait lasts at
  // most 5 s and is woken by each reader's `Notify`. The counts are reported even if some readers
  // have not ended. Send threads are not joined here; the destructor joins them.
  Json Close() {
    stop_ = true;
    Check(pc_->Close(), "Close");
    std::unique_lock lk(wait_mu_);
    // This takes `mu_` inside `wait_mu_`. `Read` does not hold `mu_` when it calls `Notify`, so
    // the two locks are never taken in opposite order.
    auto all_ended = [&] {
      std::lock_guard g(mu_);
      for (const auto& r : remotes_)
        if (!r->ended) return false;
      return true;
    };
    wait_cv_.wait_for(lk, 5s, all_ended);
    size_t ended = 0, readers = 0;
    {
      std::lock_guard g(mu_);
      readers = remotes_.size();
      for (const auto& r : remotes_) ended += r->ended ? 1 : 0;
    }
    return {{"readers", readers}, {"readersEnded", ended}, {"state", std::string(pc::Name(pc_->ConnectionState()))}};
  }

  void Notify() {
    // Holding `wait_mu_` while notifying means a waiter that has just checked its predicate cannot
    // miss the wake-up.
    std::lock_guard g(wait_mu_);
    wait_cv_.notify_all();
  }

  // Null until `create`; `Handle` refuses every other command before then.
  std::shared_ptr<pc::PeerConnection> pc_;
  // Guards the `remotes_` vector; the counters inside each state are atomics.
  std::mutex mu_;
  std::vector<std::shared_ptr<RemoteTrackState>> remotes_;
  std::map<std::string, std::unique_ptr<LocalTrackState>> locals_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  // Set by `close` and by the destructor and read by the send loops; it is never reset.
  std::atomic<bool> stop_{false};
};

}  // namespace

int main() {
  // `driver` outlives `Serve`, so its destructor closes the connection and joins the send threads
  // after serving ends.
  Driver driver;
  e2e::Serve([&driver](const std::string& cmd, const Json& args) { return driver.Handle(cmd, args); },
             {.announceExit = true});
}
