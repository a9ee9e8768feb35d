#include "connection/video/janus/merge.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace streamhop::connection::video::janus {

namespace {
// Where a run's extended numbers begin: far enough from zero that its packets behind the
// first still have one.
constexpr uint32_t kFirstExt = 1u << 20;

int16_t distance(uint16_t from, uint16_t to) { return static_cast<int16_t>(to - from); }
}  // namespace

StreamMerge::StreamMerge(Options o) : o_(o), rule_(o.sequence) {
  const uint32_t span = uint32_t{o.sequence.max_dropout} + o.sequence.max_misorder + 1;
  passed_.resize(std::bit_ceil(span));
  mask_ = static_cast<uint32_t>(passed_.size() - 1);
}

size_t StreamMerge::AddPath() {
  paths_.emplace_back();
  released_.reserve(paths_.size() * o_.hold_packets);
  return paths_.size() - 1;
}

StreamMerge::Verdict StreamMerge::Offer(size_t path, rtc::rtp::Packet& pkt, Clock::time_point now) {
  released_.clear();
  newRun_ = false;
  const auto& h = pkt.header;
  if (!started_) {
    // The first packet starts the stream, whichever path brings it.
    started_ = true;
    startRun({h.sequenceNumber, h.timestamp, now});
  }
  auto& p = paths_[path];
  const bool others = othersCarry(path, now);
  // A path's packets are judged as the run's under its SSRC, and under a new one while another
  // path carries the stream (the path was subscribed again): if they go on with it, they are
  // that path's stream now.
  if (p.carried ? h.ssrc == p.ssrc || others : !(p.retired && h.ssrc == p.retiredSsrc)) {
    const auto& so = o_.sequence;
    if (rule_.Continues(pos_, h.sequenceNumber, h.timestamp, now, others ? so.max_misorder : so.max_dropout)) {
      if (!p.carried || h.ssrc != p.ssrc || distance(p.top, h.sequenceNumber) > 0) {
        // Its old numbers go on (a repair of one does not count): whatever jump it showed
        // was not the source's.
        p.top = h.sequenceNumber;
        p.j.open = false;
        p.kept = 0;
      }
      p.carried = true;
      p.ssrc = h.ssrc;
      p.lastInRun = now;
      lastInRun_ = now;
      return admit(path, h, now, others);
    }
  }
  return onJump(path, pkt, now);
}

bool StreamMerge::othersCarry(size_t path, Clock::time_point now) const {
  for (size_t i = 0; i < paths_.size(); i++)
    if (i != path && paths_[i].carried && now - paths_[i].lastInRun < o_.carry) return true;
  return false;
}

StreamMerge::Verdict StreamMerge::admit(size_t path, const rtc::rtp::Header& h, Clock::time_point now, bool others) {
  const uint32_t ext = extOf(h.sequenceNumber);
  auto& s = passed_[ext & mask_];
  if (s.used && s.ext == ext) {
    // Two paths brought it alike: the stream has come this far.
    if (s.path != path && s.ts == h.timestamp) moveTo(h, now, ext);
    return Verdict::kDuplicate;
  }
  s = slot{ext, h.timestamp, static_cast<uint16_t>(path), true};
  if (!others) moveTo(h, now, ext);
  return Verdict::kForward;
}

void StreamMerge::moveTo(const rtc::rtp::Header& h, Clock::time_point now, uint32_t ext) {
  if (static_cast<int32_t>(ext - ext_) <= 0) return;
  pos_ = {h.sequenceNumber, h.timestamp, now};
  ext_ = ext;
}

StreamMerge::Verdict StreamMerge::onJump(size_t path, rtc::rtp::Packet& pkt, Clock::time_point now) {
  auto& p = paths_[path];
  auto& j = p.j;
  const auto& h = pkt.header;
  if (j.open && h.ssrc == j.ssrc && now - j.began < o_.hold_for &&
      rule_.Continues(j.pos, h.sequenceNumber, h.timestamp, now)) {
    if (h.sequenceNumber == j.next) {
      j.next++;
      j.following++;
    }
    const auto ahead = static_cast<uint16_t>(h.sequenceNumber - j.pos.seq);
    if (ahead != 0 && ahead <= o_.sequence.max_dropout) j.pos = {h.sequenceNumber, h.timestamp, now};
  } else {
    j = jump{true,
             h.ssrc,
             p.carried && h.ssrc != p.ssrc,
             {h.sequenceNumber, h.timestamp, now},
             static_cast<uint16_t>(h.sequenceNumber + 1),
             1,
             now};
    p.kept = 0;
  }
  // Kept from its first packet on, where the new source's key frame begins.
  const bool kept = p.kept < o_.hold_packets;
  if (kept) {
    if (p.hold.size() == p.kept) p.hold.emplace_back();
    auto& e = p.hold[p.kept++];
    std::swap(e.packet, pkt);
    e.order = order_++;
    e.path = path;
  }
  if (!believed(path, now)) return kept ? Verdict::kHeld : Verdict::kDropped;
  release(path, now);
  return Verdict::kReleased;
}

bool StreamMerge::shows(const pathState& q, const jump& j, Clock::time_point now) const {
  const auto& k = q.j;
  if (!k.open || k.newSource != j.newSource || now - k.began >= o_.hold_for) return false;
  return rule_.Continues(j.pos, k.pos.seq, k.pos.ts, k.pos.at) || rule_.Continues(k.pos, j.pos.seq, j.pos.ts, j.pos.at);
}

bool StreamMerge::believed(size_t path, Clock::time_point now) const {
  const auto& j = paths_[path].j;
  size_t showing = 0;
  bool anyCarries = false;
  for (size_t i = 0; i < paths_.size(); i++) {
    const auto& q = paths_[i];
    const bool carries = q.carried && now - q.lastInRun < o_.carry;
    anyCarries |= carries;
    if (i == path || shows(q, j, now)) showing++;
    else if (carries) return false;
  }
  // The source did it: every path that carries the stream shows it.
  if (showing >= 2) return true;
  // A new source while no path carries the old one.
  if (j.newSource && !anyCarries) return true;
  // One path alone.
  return j.following >= o_.sequence.restart_packets && now - lastInRun_ >= o_.sequence.restart_quiet;
}

void StreamMerge::release(size_t path, Clock::time_point now) {
  const jump j = paths_[path].j;
  // The stream goes on from the place every path that shows the jump has reached.
  rtc::rtp::SequencePosition at = j.pos;
  for (size_t i = 0; i < paths_.size(); i++) {
    auto& q = paths_[i];
    q.showing = i == path || shows(q, j, now);
    if (q.showing && distance(at.seq, q.j.pos.seq) < 0) at = q.j.pos;
  }
  newRun_ = j.newSource || !rule_.Continues(pos_, at.seq, at.ts, now);
  if (newRun_) {
    startRun(at);
  } else if (distance(pos_.seq, at.seq) > 0) {
    ext_ = extOf(at.seq);
    pos_ = at;
  }
  for (auto& q : paths_) {
    if (!q.showing) {
      // What it carried was the old run.
      if (newRun_ && q.carried) {
        q.carried = false;
        q.retired = true;
        q.retiredSsrc = q.ssrc;
      }
      continue;
    }
    for (size_t k = 0; k < q.kept; k++) released_.push_back(&q.hold[k]);
    q.j.open = false;
    q.kept = 0;
    q.carried = true;
    q.ssrc = q.j.ssrc;
    q.top = q.j.pos.seq;
    q.lastInRun = now;
  }
  lastInRun_ = now;
  std::sort(released_.begin(), released_.end(), [&](const held* a, const held* b) {
    const auto da = distance(at.seq, a->packet.header.sequenceNumber);
    const auto db = distance(at.seq, b->packet.header.sequenceNumber);
    return da != db ? da < db : a->order < b->order;
  });
  for (auto* e : released_) {
    const auto& h = e->packet.header;
    const uint32_t ext = extOf(h.sequenceNumber);
    auto& s = passed_[ext & mask_];
    e->duplicate = s.used && s.ext == ext;
    if (!e->duplicate) s = slot{ext, h.timestamp, static_cast<uint16_t>(e->path), true};
  }
}

void StreamMerge::startRun(const rtc::rtp::SequencePosition& at) {
  pos_ = at;
  ext_ = kFirstExt;
  std::fill(passed_.begin(), passed_.end(), slot{});
}

}  // namespace streamhop::connection::video::janus
