/*
 * Keeps per-MID, per-path arrival counters under one mutex, fed through Stream handles whose
 * Observe calls land in observe. Snapshot reads the state without changing it. Samples reads it
 * and then closes the window: it stores each path's share and the MID's gap maximum, which later
 * Snapshots show, and resets the window counters. PathAdded and PathRemoved only toggle whether a
 * path is visible; no state is erased.
 */
#include "bonding/bonding.h"

namespace streamhop::bonding {

namespace {

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// Audio RTP uses a 48 kHz clock and every other kind 90 kHz. This rate turns timestamp differences
// into milliseconds.
double clockRate(const Kind& kind) { return kind == KindAudio ? 48000.0 : 90000.0; }

}  // namespace

// The constructor is private and reached only here, because Stream() calls shared_from_this, which
// needs shared_ptr ownership.
std::shared_ptr<Tracker> New() { return std::shared_ptr<Tracker>(new Tracker()); }

void Stream::Observe(const rtc::rtp::Packet& packet, bool duplicate, base::Time now) const {
  Observe(packet.header.sequenceNumber, packet.header.timestamp, duplicate, now);
}

void Stream::Observe(uint16_t sequenceNumber, uint32_t timestamp, bool duplicate, base::Time now) const {
  // A default-constructed Stream has no tracker and records nothing.
  if (!t_) return;
  t_->observe(p_, sequenceNumber, timestamp, duplicate, now);
}

bonding::Stream Tracker::Stream(const std::string& mid, const Kind& kind, const std::string& path) {
  base::LockGuard g(mu_);
  auto [mit, madded] = mids_.try_emplace(mid);
  midState& m = mit->second;
  if (madded) {
    m.mid = mid;
    m.kind = kind;
  }
  auto [pit, padded] = m.paths.try_emplace(path);
  pathState& p = pit->second;
  if (padded) {
    p.mid = &m;
    p.path = path;
    // A path removed before its first stream starts hidden. The pathState address handed to Stream
    // stays valid because std::map nodes do not move.
    p.removed = removedPaths_.contains(path);
  }
  return bonding::Stream(shared_from_this(), &p);
}

void Tracker::PathAdded(const std::string& path) {
  base::LockGuard g(mu_);
  removedPaths_.erase(path);
  for (auto& [_, m] : mids_) {
    auto it = m.paths.find(path);
    if (it == m.paths.end()) continue;
    it->second.removed = false;
    // Clearing seen makes the next packet reset the seq/ts baseline below.
    it->second.seen = false;
  }
}

void Tracker::PathRemoved(const std::string& path) {
  base::LockGuard g(mu_);
  removedPaths_.insert(path);
  for (auto& [_, m] : mids_) {
    auto it = m.paths.find(path);
    if (it != m.paths.end()) it->second.removed = true;
  }
}

void Tracker::observe(pathState* p, uint16_t seq, uint32_t ts, bool duplicate, base::Time now) {
  base::LockGuard g(mu_);
  midState& m = *p->mid;

  // Extend the number relative to the MID's head, which never moves back.
  int64_t ext = m.head.Unwrap(seq);

  // For example, with seq at 5000, ext 4500 keeps 5000 as a late packet, while ext 3900 (below
  // 4000) restarts the baseline at 3900.
  if (!p->seen || ext > p->seq || ext < p->seq - restartJump) {
    p->seq = ext;
    p->ts = ts;
    p->seen = true;
  }
  // Duplicates also refresh lastAt, so a path that only delivers duplicates stays active.
  p->lastAt = now;

  if (duplicate) {
    p->duplicate++;
    return;
  }
  p->accepted++;
  p->acceptedWindow++;
  // The gap spans accepted packets from all paths of the MID. The first accepted packet has
  // nothing to compare with.
  if (!m.lastAcceptAt.IsZero()) {
    auto gap = now.Sub(m.lastAcceptAt);
    if (gap > m.gapMaxWindow) m.gapMaxWindow = gap;
  }
  m.lastAcceptAt = now;
}

MidSnapshot Tracker::snapshot(const midState& m, base::Time now, bool closing, uint64_t* reportedOut) const {
  MidSnapshot s;
  s.Mid = m.mid;
  s.Kind = m.kind;
  s.AcceptGapMaxMs = ms(closing ? m.gapMaxWindow : m.lastGapMax);

  uint64_t reported = 0;
  for (const auto& [_, p] : m.paths) {
    if (!p.removed) reported += p.acceptedWindow;
  }
  if (reportedOut) *reportedOut = reported;

  const pathState* lead = nullptr;
  std::vector<const pathState*> listed;
  for (const auto& [name, p] : m.paths) {
    if (p.removed) continue;
    PathSnapshot ps;
    ps.Path = name;
    ps.Accepted = p.accepted;
    ps.Duplicate = p.duplicate;
    if (closing) {
      // Window first arrivals of 30 and 70 give 30% and 70%. A window with none gives 0.
      ps.FirstArrivalPercent =
          reported == 0 ? 0 : static_cast<double>(p.acceptedWindow) * 100 / static_cast<double>(reported);
    } else {
      ps.FirstArrivalPercent = p.lastShare;
    }
    if (p.seen) {
      auto ago = now.Sub(p.lastAt);
      ps.LastPacketAgoMs = ms(ago);
      ps.Active = ago <= activeWindow;
    }
    if (ps.Active) {
      s.ActivePaths++;
      // Paths come in name order, so on equal numbers the first name keeps the lead.
      if (!lead || p.seq > lead->seq) lead = &p;
    }
    s.Paths.push_back(std::move(ps));
    listed.push_back(&p);
  }

  const double rate = clockRate(m.kind);
  for (size_t i = 0; i < s.Paths.size(); i++) {
    if (!s.Paths[i].Active) continue;
    // lead is set whenever any path is active. The int32 cast handles wrap: lead ts 100 against
    // 4294967196 gives 200 ticks, which is about 2.22 ms for video.
    auto d = static_cast<int32_t>(lead->ts - listed[i]->ts);
    s.Paths[i].HeadOffsetMs = 1000.0 * static_cast<double>(d) / rate;
  }
  return s;
}

bonding::Snapshot Tracker::Snapshot(base::Time now) {
  base::LockGuard g(mu_);
  bonding::Snapshot out;
  out.Mids.reserve(mids_.size());
  for (const auto& [_, m] : mids_) out.Mids.push_back(snapshot(m, now, false, nullptr));
  return out;
}

std::vector<Record> Tracker::Samples(base::Time now) {
  base::LockGuard g(mu_);
  std::vector<Record> out;
  for (auto& [mid, m] : mids_) {
    uint64_t reported = 0;
    MidSnapshot s = snapshot(m, now, true, &reported);

    std::map<std::string, std::string> dims{{"Kind", m.kind}, {"Mid", mid}};
    out.push_back(Record{MetricActivePaths, static_cast<double>(s.ActivePaths), now, dims});
    out.push_back(Record{MetricAcceptGapMaxMs, s.AcceptGapMaxMs, now, dims});
    for (const auto& ps : s.Paths) {
      auto pdims = dims;
      pdims["Path"] = ps.Path;
      out.push_back(Record{MetricPathPacketsAccepted, static_cast<double>(ps.Accepted), now, pdims});
      out.push_back(Record{MetricPathPacketsDuplicate, static_cast<double>(ps.Duplicate), now, pdims});
      // A share is emitted only when the window had first arrivals on visible paths.
      if (reported > 0) out.push_back(Record{MetricPathFirstArrivalShare, ps.FirstArrivalPercent, now, pdims});
      if (ps.Active) out.push_back(Record{MetricPathHeadOffsetMs, ps.HeadOffsetMs, now, pdims});
    }

    // Runs after the records are built, so the values just reported become what non-closing
    // snapshots show until the next Samples.
    m.lastGapMax = m.gapMaxWindow;
    m.gapMaxWindow = std::chrono::nanoseconds(0);
    for (const auto& ps : s.Paths) m.paths.at(ps.Path).lastShare = ps.FirstArrivalPercent;
    for (auto& [_, p] : m.paths) p.acceptedWindow = 0;
  }
  return out;
}

}  // namespace streamhop::bonding
