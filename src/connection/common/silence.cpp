#include "connection/common/silence.h"

#include <algorithm>
#include <cmath>

namespace streamhop::connection::common::detail {

namespace {

constexpr double kLossBoundZ = 1.0;

// A counter that dropped belongs to a new peer connection: it counts from zero again.
uint64_t grown(uint64_t now, uint64_t before) { return now >= before ? now - before : now; }

}  // namespace

void Followed::Look(base::Clock::time_point now, const Hearing& h, base::Duration keep) {
  arrived = grown(h.heard.count, raw_.count);
  const uint64_t expected = grown(h.expected, rawExpected_);
  // Late packets can make more arrive than was counted as sent; loss is never negative.
  count_ += arrived;
  received_ += std::min(grown(h.received, rawReceived_), expected);
  expected_ += expected;
  if (samples_.empty()) last = h.heard.last;
  raw_ = h.heard;
  rawReceived_ = h.received;
  rawExpected_ = h.expected;
  sent_ += grown(h.checksSent, rawSent_);
  answered_ += grown(h.checksAnswered, rawAnswered_);
  rawSent_ = h.checksSent;
  rawAnswered_ = h.checksAnswered;
  samples_.push_back({now, count_, received_, expected_, sent_, answered_});
  while (samples_.size() > 2 && now - samples_[1].at > keep) samples_.pop_front();
  up = h.up;
  if (!up) since = now;
}

void Followed::Lively() { last = raw_.last; }

double Followed::Loss(base::Clock::time_point until, base::Duration window) const {
  const Sample* from = nullptr;
  const Sample* to = nullptr;
  for (const auto& s : samples_) {
    if (s.at > until) break;
    if (!from && s.at >= until - window) from = &s;
    to = &s;
  }
  uint64_t sent = 0, got = 0;
  if (from && to) {
    sent = to->expected - from->expected;
    got = to->received - from->received;
  }
  // The upper end of what the record allows (Wilson's bound, one standard error): a short or
  // lucky record does not make a lossy path look clean, and none at all is even odds or worse.
  const double n = static_cast<double>(sent), k = static_cast<double>(sent - got), z = kLossBoundZ;
  return (k + z * z / 2 + z * std::sqrt((n > 0 ? k * (n - k) / n : 0) + z * z / 4)) / (n + z * z);
}

Followed::Heard Followed::After(base::Clock::time_point from) const {
  // The first look at or after `from` is the baseline: what it counted may have come before.
  auto base = At(from);
  if (base == samples_.end()) return {};
  Heard h;
  h.count = samples_.back().count - base->count;
  auto first = std::find_if(base, samples_.end(), [&](const Sample& s) { return s.count > base->count; });
  if (first != samples_.end()) h.first = first->at;
  return h;
}

std::deque<Followed::Sample>::const_iterator Followed::At(base::Clock::time_point from) const {
  return std::find_if(samples_.begin(), samples_.end(), [&](const Sample& s) { return s.at >= from; });
}

double Followed::RoundTripLoss(base::Clock::time_point quiet, base::Duration window) const {
  const auto lost = [](const Sample& from, const Sample& to) {
    const uint64_t sent = to.checksSent - from.checksSent;
    const uint64_t answered = std::min(to.checksAnswered - from.checksAnswered, sent);
    return sent == 0 ? 0.0 : static_cast<double>(sent - answered) / static_cast<double>(sent);
  };
  const auto begin = At(quiet - window), mid = At(quiet);
  if (begin == samples_.end()) return 0;
  if (mid == samples_.end()) return lost(*begin, samples_.back());
  double r = lost(*begin, *mid);
  if (samples_.back().checksAnswered > mid->checksAnswered) r = std::max(r, lost(*mid, samples_.back()));
  return r;
}

uint64_t ArrivalsToRuleOutLoss(double p, double chance) {
  // A path that loses nearly everything is never ruled dead for loss alone.
  p = std::clamp(p, 1e-6, 0.95);
  // Rounding must not turn a whole count (0.1 and 1e-5: five) into one more.
  return static_cast<uint64_t>(std::ceil(std::log(chance) / std::log(p) - 1e-9));
}

}  // namespace streamhop::connection::common::detail
