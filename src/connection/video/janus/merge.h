// What the first-copy merge of one MID decides for each packet a path brings: no I/O, no lock
// (its owner holds one) and the time handed in. Each path's stream is judged on its own (the
// paths' SSRCs may differ), and no path alone moves the merged stream while another carries it:
//   - A packet of the run (the path's SSRC, or a new one while another path carries the
//     stream, as when the path was subscribed again; within the windows of where the merged
//     stream stands) is a first copy or a duplicate. Where the stream stands moves only with a number
//     two paths brought alike, or with the packets of the one path that carries it; while
//     another path carries it, a path's packet may lie at most the misorder window ahead, so
//     forged numbers cost at most their own numbers and never draw the stream after them.
//   - Anything else is a jump the path shows: a new SSRC, numbers beyond the windows or a
//     timestamp that does not fit. Its packets are held, and released in order once it is
//     believed: at once when every path that carries the stream shows it (two paths at least),
//     or when it is a new SSRC and no path carries the old stream; with one path alone, once
//     it has restart_packets in a row and the old numbers have been quiet for restart_quiet.
//     A new run knows nothing of the old one's numbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/rtp/packet.h"
#include "rtc/rtp/sequence_validator.h"

namespace streamhop::connection::video::janus {

class StreamMerge {
 public:
  using Clock = rtc::rtp::SequenceValidator::Clock;

  struct Options {
    rtc::rtp::SequenceValidator::Options sequence;
    // Another path carries the stream while it has brought a packet of it within this.
    std::chrono::milliseconds carry{1000};
    // Packets of a jump kept per path until it is believed, and for how long a jump not yet
    // believed is watched: longer than carry, so that a jump is still believed from its first
    // packet when a path that carried the stream stopped without showing it.
    size_t hold_packets = 512;
    std::chrono::milliseconds hold_for{2000};
  };

  enum class Verdict {
    kForward,    // a first copy
    kDuplicate,  // another path brought this number first
    kHeld,       // taken (the packet is left empty) until its jump is believed or given up
    kDropped,    // not of the merged stream
    kReleased,   // a jump was believed: Released gives what to deliver, in order
  };

  StreamMerge() : StreamMerge(Options{}) {}
  explicit StreamMerge(Options o);

  // A new path; its index is what Offer takes.
  size_t AddPath();
  // Judges one packet that path brought at now.
  Verdict Offer(size_t path, rtc::rtp::Packet& pkt, Clock::time_point now);
  // After kReleased, until the next Offer: the released packets in order, each with the path
  // that brought it and whether another path's copy of its number came before it.
  struct Release {
    const rtc::rtp::Packet& packet;
    size_t path;
    bool duplicate;
  };
  size_t ReleasedCount() const { return released_.size(); }
  Release Released(size_t i) const { return {released_[i]->packet, released_[i]->path, released_[i]->duplicate}; }
  // Whether the last release began a new run (rather than the stream moving on).
  bool NewRun() const { return newRun_; }

 private:
  struct held {
    rtc::rtp::Packet packet;
    uint64_t order = 0;  // arrival, across paths
    size_t path = 0;
    bool duplicate = false;
  };
  // The jump one path shows: its SSRC (a new one or not), where it stands, the number that
  // would continue it, how many came one on from the last, and when it began.
  struct jump {
    bool open = false;
    uint32_t ssrc = 0;
    bool newSource = false;
    rtc::rtp::SequencePosition pos;
    uint16_t next = 0;
    int following = 0;
    Clock::time_point began{};
  };
  struct pathState {
    bool carried = false;  // brought a packet of the run, under ssrc
    uint32_t ssrc = 0;
    // What it carried of the run before: a later packet of it belongs to no new run.
    bool retired = false;
    uint32_t retiredSsrc = 0;
    uint16_t top = 0;  // the highest number of the run it brought
    Clock::time_point lastInRun{};
    jump j;
    std::vector<held> hold;  // the first `kept` entries are the jump's packets, in arrival order
    size_t kept = 0;
    bool showing = false;  // during a release
  };
  // A number of the run that was passed on: which, its timestamp and the path that brought it.
  struct slot {
    uint32_t ext = 0;
    uint32_t ts = 0;
    uint16_t path = 0;
    bool used = false;
  };

  bool othersCarry(size_t path, Clock::time_point now) const;
  Verdict admit(size_t path, const rtc::rtp::Header& h, Clock::time_point now, bool others);
  void moveTo(const rtc::rtp::Header& h, Clock::time_point now, uint32_t ext);
  Verdict onJump(size_t path, rtc::rtp::Packet& pkt, Clock::time_point now);
  bool shows(const pathState& q, const jump& j, Clock::time_point now) const;
  bool believed(size_t path, Clock::time_point now) const;
  void release(size_t path, Clock::time_point now);
  void startRun(const rtc::rtp::SequencePosition& at);
  uint32_t extOf(uint16_t seq) const { return ext_ + static_cast<uint32_t>(static_cast<int16_t>(seq - pos_.seq)); }

  Options o_;
  rtc::rtp::SequenceValidator rule_;
  std::vector<pathState> paths_;
  // The run: where it stands (ext_ is that number, extended) and when a packet of it last came.
  bool started_ = false;
  rtc::rtp::SequencePosition pos_;
  uint32_t ext_ = 0;
  Clock::time_point lastInRun_{};
  // The numbers passed on, by extended number; as many as the windows span, so no two
  // numbers a packet of the run may carry share a slot.
  std::vector<slot> passed_;
  uint32_t mask_ = 0;
  uint64_t order_ = 0;
  std::vector<held*> released_;
  bool newRun_ = false;
};

}  // namespace streamhop::connection::video::janus
