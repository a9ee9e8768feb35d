/*
 * Detects lost RTP packets on received streams, sends transport-layer NACKs for them at intervals,
 * and keeps repair statistics for each stream. Each received media stream that passes the filter
 * gets a receive log, fed by a RecordingReader, and a streamRepair record. Streams whose MIME type
 * ends in /rtx instead get a RepairObserver, which hands each retransmission to observeRepair. A
 * periodic task started in BindRTCPWriter runs tickOnce: it asks each log for missing numbers,
 * caps the requests in buildNack, lets streamRepair track the open holes, and returns one NACK per
 * stream. Repairs close holes and are sorted into repaired, duplicate or late; the counters reach
 * the statistics report through a process-wide map from peer connection id to generator.
 */
#include "rtc/interceptor/nack_generator.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "rtc/rtcp/nack.h"
#include "rtc/rtp/view.h"

namespace streamhop::rtc::interceptor {

namespace {

// Used as the sender SSRC of this generator's NACKs, drawn once per BindRTCPWriter call.
uint32_t RandomU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

bool EndsWithRtx(const std::string& mime) {
  // Case-insensitive on the last four characters: "video/RTX" matches, and anything shorter than
  // four characters never does.
  if (mime.size() < 4) return false;
  std::string tail = mime.substr(mime.size() - 4);
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == "/rtx";
}

// Records the sequence number of every media packet read.
class RecordingReader : public RTPReader {
 public:
  RecordingReader(std::shared_ptr<rtp::ReceiveLog> log, RTPReaderPtr next)
      : log_(std::move(log)), next_(std::move(next)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& a) override {
    auto n = next_->Read(buf, a);
    if (!n) return n;
    // Parsed from the bytes just read; a header that does not parse turns the read into a failure
    // even though buf was filled.
    auto v = rtc::rtp::ParseHeaderView(std::span<const uint8_t>(buf.data(), *n));
    if (!v) return base::Fail(v.error());
    log_->Add(v->sequenceNumber);
    return n;
  }

 private:
  std::shared_ptr<rtp::ReceiveLog> log_;
  RTPReaderPtr next_;
};

// Sees every retransmission on its way to the application.
class RepairObserver : public RTPReader {
 public:
  RepairObserver(std::shared_ptr<GeneratorInterceptor> g, uint32_t rtx_ssrc, RTPReaderPtr next)
      : g_(std::move(g)), rtx_ssrc_(rtx_ssrc), next_(std::move(next)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& a) override {
    auto n = next_->Read(buf, a);
    // Only successful reads are observed, and the read's result goes back unchanged either way.
    // Holding g_ keeps the generator alive as long as this reader exists.
    if (n) g_->observeRepair(rtx_ssrc_, std::span<const uint8_t>(buf.data(), *n));
    return n;
  }

 private:
  std::shared_ptr<GeneratorInterceptor> g_;
  uint32_t rtx_ssrc_;
  RTPReaderPtr next_;
};

// Process-wide map from peer connection id to the generator that answers repair statistics for it.
struct Registry {
  base::PlainMutex mu;
  std::map<std::string, RepairStatsGetterPtr> byId GUARDED_BY(mu);
};
Registry& nackRepairStats() {
  static Registry r;
  return r;
}

}  // namespace

void streamRepair::resolve(pendingHole& h) {
  // Holes opened inside a jump are not counted either way. Any other hole ends as
  // received-original when the log holds its number, and as unrepaired when it does not.
  if (!h.inJump) {
    if (log->Get(h.seq)) counters.receivedOriginal++;
    else counters.unrepaired++;
  }
  h.active = false;
  active--;
}

void streamRepair::onTick(const std::vector<uint16_t>& missing, const std::vector<uint16_t>& requested,
                          Clock::time_point now) {
  tick++;
  int64_t count = 0;
  const size_t n = pending.size();
  for (uint16_t seq : missing) {
    // pending is a ring indexed by seq % n; a slot counts as this hole only when it is active and
    // holds this exact seq.
    auto& h = pending[seq % n];
    if (h.active && h.seq == seq) {
      h.seen = tick;
      count++;
    }
  }
  for (uint16_t seq : requested) {
    auto& h = pending[seq % n];
    // Already open, so the first loop has marked it seen; requested holds only numbers taken from
    // missing, so it is not counted again.
    if (h.active && h.seq == seq) continue;
    // A different number in the same slot, such as seq + n, ends the older hole before the newer
    // one takes the slot.
    if (h.active) resolve(h);
    h.firstNACK = now;
    h.seen = tick;
    h.seq = seq;
    h.active = true;
    // Whether the log puts this number in a jump is fixed when the hole opens, and it decides
    // which counters the hole feeds.
    h.inJump = log->InJump(seq);
    active++;
    (h.inJump ? counters.packetsRequestedInJump : counters.packetsRequested)++;
    count++;
  }
  counters.nackRequestsSent += requested.size();
  // count is the number of open holes seen this tick, so falling short of active means some open
  // hole is no longer missing. Example: with three open holes and two still missing, count is 2
  // and active is 3, so the sweep resolves the third.
  if (count != active) {
    // A hole stays open exactly as long as its number is missing.
    for (auto& h : pending)
      if (h.active && h.seen != tick) resolve(h);
  }
}

void streamRepair::onRepair(uint16_t seq, size_t payloadLen, Clock::time_point now) {
  counters.retransmittedPackets++;
  counters.retransmittedBytes += payloadLen;
  // The lock makes the classification and the hole update a single step against tickOnce, which
  // calls onTick under the same mutex.
  base::LockGuard g(mu);
  auto cls = log->AddRepair(seq);
  auto& h = pending[seq % pending.size()];
  bool tracked = h.active && h.seq == seq;
  switch (cls) {
    case rtp::RepairClass::kRepaired:
      counters.repaired++;
      // Delay is measured from the hole's first NACK, and only for holes this generator opened
      // outside a jump.
      if (tracked && !h.inJump) {
        auto delay = now - h.firstNACK;
        counters.totalRepairDelay += std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
        counters.repairDelayCount++;
        // Bucket b is the first bound the delay falls below; a delay not below any bound goes to
        // the last bucket, at index repairDelayBounds.size().
        size_t b = 0;
        while (b < repairDelayBounds.size() && !(delay < repairDelayBounds[b])) b++;
        counters.delayBuckets[b]++;
      }
      if (tracked) {
        h.active = false;
        active--;
      }
      break;
    case rtp::RepairClass::kDuplicate:
      counters.duplicates++;
      break;
    case rtp::RepairClass::kLate:
      counters.late++;
      // A late repair ends its hole as unrepaired, except for a hole inside a jump.
      if (tracked) {
        if (!h.inJump) counters.unrepaired++;
        h.active = false;
        active--;
      }
      break;
    case rtp::RepairClass::kIgnored:
      break;
  }
}

GeneratorInterceptor::GeneratorInterceptor()
    : streamsFilter([](const StreamInfo& i) { return i.HasFeedback("nack", ""); }) {}

// Stops the periodic task, which captures this.
GeneratorInterceptor::~GeneratorInterceptor() { wg_.Stop(); }

RTCPWriterPtr GeneratorInterceptor::BindRTCPWriter(RTCPWriterPtr writer) {
  base::LockGuard g(m_);
  // After Close no task is started, and the writer still passes through unchanged.
  if (close_) return writer;
  uint32_t sender = RandomU32();
  // Shared across every run of this task, so LogLimited collapses repeated write failures into
  // counted lines.
  auto errors = std::make_shared<base::LogLimiter>(logInterval);
  wg_.Start(interval, [this, writer, sender, errors] {
    // Each NACK goes out as its own single-packet write.
    for (auto& p : tickOnce(clock->Now(), sender)) {
      Attributes a;
      auto r = writer->Write({p}, a);
      if (!r && log) LogLimited(*log, LogLevel::kWarn, *errors, "failed sending nack: " + r.error().Message());
    }
  });
  // The writer is only used and not wrapped, so RTCP from other interceptors passes through
  // unchanged.
  return writer;
}

RTPReaderPtr GeneratorInterceptor::BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) {
  // This check comes before the filter, so a retransmission stream is observed by its MIME type
  // whatever its own feedback; info.ssrc here is the retransmission SSRC.
  if (EndsWithRtx(info.mime_type))
    return std::make_shared<RepairObserver>(shared_from_this(), info.ssrc, std::move(reader));
  if (!streamsFilter(info)) return reader;
  auto l = rtp::ReceiveLog::New(size);
  // A log that cannot be made leaves the stream unwatched instead of failing the bind.
  if (!l) return reader;
  std::shared_ptr<rtp::ReceiveLog> log(std::move(*l));
  auto sr = std::make_shared<streamRepair>(log, size);
  {
    // Rebinding the same SSRC replaces its log and its repair record.
    base::LockGuard g(receiveLogsMu_);
    receiveLogs_[info.ssrc] = log;
    streams_[info.ssrc] = sr;
    if (info.ssrc_rtx) rtxToMedia_[info.ssrc_rtx] = info.ssrc;
  }
  return std::make_shared<RecordingReader>(log, std::move(reader));
}

void GeneratorInterceptor::UnbindRemoteStream(const StreamInfo& info) {
  // Drops every per-SSRC record, including the per-number NACK counts.
  base::LockGuard g(receiveLogsMu_);
  if (info.ssrc_rtx) rtxToMedia_.erase(info.ssrc_rtx);
  receiveLogs_.erase(info.ssrc);
  streams_.erase(info.ssrc);
  nackCountLogs_.erase(info.ssrc);
}

base::Status GeneratorInterceptor::Close() {
  {
    base::LockGuard g(m_);
    // Set under m_, which BindRTCPWriter also holds while it starts the task, so no task can start
    // after the Stop below.
    close_ = true;
  }
  wg_.Stop();
  // The registry entry is removed only while it still points at this generator, so a newer
  // generator registered under the same id stays.
  removeNackRepairStats(id, this);
  return {};
}

bool GeneratorInterceptor::buildNack(uint32_t ssrc, const std::vector<uint16_t>& missing,
                                     std::vector<uint16_t>& requested) {
  auto it = nackCountLogs_.find(ssrc);
  // A tick with nothing missing, or a stream seen for the first time, starts from an empty count
  // map, so a number that goes missing again after a gap can be requested afresh.
  if (missing.empty() || it == nackCountLogs_.end())
    it = nackCountLogs_.insert_or_assign(ssrc, std::map<uint16_t, uint16_t>{}).first;
  if (missing.empty()) return false;
  auto& counts = it->second;
  // With a cap, a number is requested while its count is below maxNacksPerPacket, and its count
  // grows every tick it is missing. Example: with cap 2, seq 100 missing for three ticks is
  // requested on the first two only.
  if (maxNacksPerPacket > 0) {
    for (uint16_t seq : missing) {
      auto& c = counts[seq];
      if (c < maxNacksPerPacket) requested.push_back(seq);
      c++;
    }
    // When nothing is under the cap, no NACK is built and the counts are kept as they are.
    if (requested.empty()) return false;
  } else {
    requested = missing;
  }
  for (auto c = counts.begin(); c != counts.end();) {
    // Keeps counts only for numbers still missing. The search orders numbers by their distance
    // from missing.front() modulo 65536, so 65534, 65535, 0, 1 is ascending (offsets 0 to 3); it
    // needs missing sorted in that order.
    if (!std::binary_search(missing.begin(), missing.end(), c->first, [&](uint16_t a, uint16_t b) {
          return static_cast<uint16_t>(a - missing.front()) < static_cast<uint16_t>(b - missing.front());
        }))
      c = counts.erase(c);
    else ++c;
  }
  // An empty map is removed, so a stream with no capped counts keeps no entry.
  if (counts.empty()) nackCountLogs_.erase(it);
  return true;
}

std::vector<rtc::rtcp::PacketPtr> GeneratorInterceptor::tickOnce(Clock::time_point t, uint32_t senderSSRC) {
  std::vector<rtc::rtcp::PacketPtr> out;
  // Held for the whole pass; missing_ and requested_ are scratch buffers reused for each stream
  // under this lock.
  base::LockGuard g(receiveLogsMu_);
  // Fills missing_ and requested_ for one stream; whether there is a NACK to send.
  auto collect = [&](uint32_t ssrc, const rtp::ReceiveLog& log) REQUIRES(receiveLogsMu_) {
    missing_.clear();
    requested_.clear();
    log.MissingSeqNumbers(skipLastN, missing_);
    return buildNack(ssrc, missing_, requested_);
  };
  for (auto& [ssrc, log] : receiveLogs_) {
    std::shared_ptr<streamRepair> sr;
    if (auto it = streams_.find(ssrc); it != streams_.end()) sr = it->second;
    bool send = false;
    if (sr) {
      // Under the stream's lock: a repair is classified wholly before or after this look.
      base::LockGuard lk(sr->mu);
      send = collect(ssrc, *log);
      sr->onTick(missing_, requested_, t);
    } else {
      send = collect(ssrc, *log);
    }
    if (!send) continue;
    auto nack = std::make_shared<rtc::rtcp::TransportLayerNack>();
    nack->senderSSRC = senderSSRC;
    nack->mediaSSRC = ssrc;
    // Built from requested_, so numbers past the cap are left out of the NACK even though they are
    // still lost.
    nack->nacks = rtc::rtcp::NackPairsFromSequenceNumbers(requested_);
    out.push_back(nack);
  }
  return out;
}

void GeneratorInterceptor::observeRepair(uint32_t rtxSSRC, std::span<const uint8_t> packet) {
  auto v = rtc::rtp::ParseHeaderView(packet);
  if (!v) return;
  size_t len = v->payload.size();
  if (v->padding) {
    // With the padding bit set, the last payload byte is the padding length, and a length beyond
    // the payload drops the packet. Example: 10 payload bytes ending in 3 leave 7.
    if (len == 0 || v->payload.back() > len) return;
    len -= v->payload.back();
  }
  // The first two payload bytes carry the original sequence number, so shorter payloads are
  // skipped.
  if (len < 2) return;
  std::shared_ptr<streamRepair> sr;
  {
    base::LockGuard g(receiveLogsMu_);
    auto m = rtxToMedia_.find(rtxSSRC);
    if (m == rtxToMedia_.end()) return;
    auto s = streams_.find(m->second);
    if (s == streams_.end()) return;
    sr = s->second;
  }
  uint16_t seq = static_cast<uint16_t>((v->payload[0] << 8) | v->payload[1]);
  // Runs after receiveLogsMu_ is released and takes only the stream's own mutex. Example: leading
  // bytes 0x01 0x02 give sequence 258, and the byte count leaves out those two bytes, so 7 bytes
  // count as 5.
  sr->onRepair(seq, len - 2, clock->Now());
}

std::pair<interceptor::RepairStats, bool> GeneratorInterceptor::RepairStats(uint32_t ssrc) {
  std::shared_ptr<streamRepair> sr;
  {
    base::LockGuard g(receiveLogsMu_);
    auto it = streams_.find(ssrc);
    // An SSRC with no repair record answers false with empty statistics.
    if (it == streams_.end()) return {{}, false};
    sr = it->second;
  }
  auto& c = sr->counters;
  interceptor::RepairStats s;
  s.NACKRequestsSent = c.nackRequestsSent;
  s.PacketsRequested = c.packetsRequested;
  s.PacketsRequestedInJump = c.packetsRequestedInJump;
  s.RetransmittedPacketsReceived = c.retransmittedPackets;
  s.RetransmittedBytesReceived = c.retransmittedBytes;
  s.PacketsRepaired = c.repaired;
  s.DuplicateRetransmissions = c.duplicates;
  s.LateRetransmissions = c.late;
  s.RequestedPacketsReceived = c.receivedOriginal;
  s.PacketsUnrepaired = c.unrepaired;
  s.TotalRepairDelay = std::chrono::nanoseconds(c.totalRepairDelay.load());
  s.RepairDelayCount = c.repairDelayCount;
  s.RepairsUnder200ms = c.delayBuckets[0];
  s.Repairs200To500ms = c.delayBuckets[1];
  s.Repairs500To1000ms = c.delayBuckets[2];
  s.RepairsOver1000ms = c.delayBuckets[3];
  return {s, true};
}

void GeneratorInterceptor::PopulateInboundRTP(const InboundRTPStream& stream, base::json::Json& entry) {
  // Goes through the process-wide map by this generator's id instead of using this, so nothing is
  // written unless RegisterNackRepairStats set up the factory.
  populateRepairStats(entry, lookupNackRepairStats(id), stream);
}

base::Result<InterceptorPtr> GeneratorInterceptorFactory::NewInterceptor(const std::string& id) {
  auto g = std::make_shared<GeneratorInterceptor>();
  g->id = id;
  // Options run in order on the new generator; the first one that fails aborts, and its error is
  // returned.
  for (const auto& o : opts) {
    auto st = o(*g);
    if (!st) return base::Fail(st.error());
  }
  // The logger comes from whichever default factory is current when the generator is made.
  g->log = DefaultLoggerFactory()->NewLogger("nack_generator");
  // An invalid size is reported with the error ReceiveLog::New gives for it.
  if (!rtp::ReceiveLog::ValidSize(g->size)) return base::Fail(rtp::ReceiveLog::New(g->size).error());
  // Called only after every check has passed.
  if (onNewPeerConnection) onNewPeerConnection(id, g);
  return g;
}

std::shared_ptr<GeneratorInterceptorFactory> NewGeneratorInterceptor(std::vector<GeneratorOption> options) {
  auto f = std::make_shared<GeneratorInterceptorFactory>();
  f->opts = std::move(options);
  return f;
}

GeneratorOption GeneratorInterval(std::chrono::nanoseconds d) {
  return [d](GeneratorInterceptor& g) -> base::Status {
    g.interval = d;
    return {};
  };
}

GeneratorOption GeneratorMaxNacksPerPacket(uint16_t n) {
  return [n](GeneratorInterceptor& g) -> base::Status {
    // 0 turns the cap off, and buildNack then requests every missing number each tick.
    g.maxNacksPerPacket = n;
    return {};
  };
}

void RegisterNackRepairStats(GeneratorInterceptorFactory& factory) {
  // Each new generator is registered under its peer connection id, and a later one with the same
  // id replaces the earlier one.
  factory.onNewPeerConnection = [](const std::string& id, RepairStatsGetterPtr g) {
    auto& r = nackRepairStats();
    base::LockGuard lk(r.mu);
    r.byId[id] = std::move(g);
  };
}

RepairStatsGetterPtr lookupNackRepairStats(const std::string& id) {
  auto& r = nackRepairStats();
  base::LockGuard lk(r.mu);
  auto it = r.byId.find(id);
  // Null when no generator is registered for id.
  return it == r.byId.end() ? nullptr : it->second;
}

void removeNackRepairStats(const std::string& id, const RepairStatsGetter* only) {
  auto& r = nackRepairStats();
  base::LockGuard lk(r.mu);
  auto it = r.byId.find(id);
  // A null only removes whatever is registered for id.
  if (it != r.byId.end() && (!only || it->second.get() == only)) r.byId.erase(it);
}

// Writes every field, whether zero or not, unlike the optional fields that populateRepairStats
// sets directly.
void InboundRTPRepairStats::WriteTo(base::json::Json& e) const {
  e["nackRequestsSent"] = NACKRequestsSent;
  e["nackPacketsRequested"] = NACKPacketsRequested;
  e["nackPacketsRequestedInJump"] = NACKPacketsRequestedInJump;
  e["retransmittedPacketsRepaired"] = RetransmittedPacketsRepaired;
  e["retransmittedPacketsDuplicate"] = RetransmittedPacketsDuplicate;
  e["retransmittedPacketsTooLate"] = RetransmittedPacketsTooLate;
  e["retransmittedPacketsDroppedQueueFull"] = RetransmittedPacketsDroppedQueueFull;
  e["nackedPacketsReceivedOriginal"] = NACKedPacketsReceivedOriginal;
  e["nackedPacketsUnrepaired"] = NACKedPacketsUnrepaired;
  e["totalRepairDelay"] = TotalRepairDelay;
  e["repairDelayCount"] = RepairDelayCount;
  e["repairsUnder200ms"] = RepairsUnder200ms;
  e["repairs200To500ms"] = Repairs200To500ms;
  e["repairs500To1000ms"] = Repairs500To1000ms;
  e["repairsOver1000ms"] = RepairsOver1000ms;
}

void populateRepairStats(base::json::Json& entry, const RepairStatsGetterPtr& getter, const InboundRTPStream& track) {
  // With no getter or an unknown SSRC, the entry is left untouched.
  if (!getter) return;
  auto [s, ok] = getter->RepairStats(track.ssrc);
  if (!ok) return;
  // Left out when 0, as the entry's own optional fields are.
  if (track.rtx_ssrc) entry["rtxSsrc"] = track.rtx_ssrc;
  if (s.RetransmittedPacketsReceived) entry["retransmittedPacketsReceived"] = s.RetransmittedPacketsReceived;
  if (s.RetransmittedBytesReceived) entry["retransmittedBytesReceived"] = s.RetransmittedBytesReceived;
  InboundRTPRepairStats r;
  r.NACKRequestsSent = s.NACKRequestsSent;
  r.NACKPacketsRequested = s.PacketsRequested;
  r.NACKPacketsRequestedInJump = s.PacketsRequestedInJump;
  r.RetransmittedPacketsRepaired = s.PacketsRepaired;
  r.RetransmittedPacketsDuplicate = s.DuplicateRetransmissions;
  r.RetransmittedPacketsTooLate = s.LateRetransmissions;
  // The queue-full count comes from the track, not from the generator.
  r.RetransmittedPacketsDroppedQueueFull = track.rtx_dropped_queue_full;
  r.NACKedPacketsReceivedOriginal = s.RequestedPacketsReceived;
  r.NACKedPacketsUnrepaired = s.PacketsUnrepaired;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.TotalRepairDelay);
  // Converts nanoseconds to fractional seconds as whole seconds plus the remainder over 1e9.
  // Example: 1,500,000,000 ns gives 1 + 0.5 = 1.5.
  r.TotalRepairDelay =
      static_cast<double>(secs.count()) + static_cast<double>((s.TotalRepairDelay - secs).count()) / 1e9;
  r.RepairDelayCount = s.RepairDelayCount;
  r.RepairsUnder200ms = s.RepairsUnder200ms;
  r.Repairs200To500ms = s.Repairs200To500ms;
  r.Repairs500To1000ms = s.Repairs500To1000ms;
  r.RepairsOver1000ms = s.RepairsOver1000ms;
  r.WriteTo(entry);
}

}  // namespace streamhop::rtc::interceptor
