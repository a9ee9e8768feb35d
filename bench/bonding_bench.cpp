// Per-packet costs of the video merge's duplicate test and bonding observation against a
// baseline of one uncontended lock around a bit flip, the least either can do. The ratios at
// the end are the figures that matter.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "bonding/bonding.h"
#include "rtc/rtp/receive_log.h"

#include "report.h"

namespace {

using streamhop::rtc::rtp::ReceiveLog;
namespace bonding = streamhop::bonding;
using streamhop::base::Time;

void BM_LockBaseline(benchmark::State& state) {
  std::mutex mu;
  uint64_t bits[512] = {};
  uint16_t seq = 0;
  for (auto _ : state) {
    std::lock_guard g(mu);
    bits[(seq / 64) % 512] ^= uint64_t{1} << (seq % 64);
    seq++;
    benchmark::DoNotOptimize(bits);
  }
}
BENCHMARK(BM_LockBaseline);

// One path, numbers in order across wraps: every packet advances by one.
void BM_ReceiveLogInOrder(benchmark::State& state) {
  auto log = std::make_unique<ReceiveLog>();
  uint16_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(log->GetAndAdd(seq++));
}
BENCHMARK(BM_ReceiveLogInOrder);

// Two paths: each number arrives twice, first copy then duplicate (two tests per item).
void BM_ReceiveLogTwoPaths(benchmark::State& state) {
  auto log = std::make_unique<ReceiveLog>();
  uint16_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(log->GetAndAdd(seq));
    benchmark::DoNotOptimize(log->GetAndAdd(seq));
    seq++;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReceiveLogTwoPaths);

// Worst case: every packet jumps 32767 ahead and clears the rest of the map.
void BM_ReceiveLogMaxJump(benchmark::State& state) {
  auto log = std::make_unique<ReceiveLog>();
  uint16_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(log->GetAndAdd(seq));
    seq = static_cast<uint16_t>(seq + 32767);
  }
}
BENCHMARK(BM_ReceiveLogMaxJump);

// One first copy per packet on one path.
void BM_TrackerObserve(benchmark::State& state) {
  auto t = bonding::New();
  auto s = t->Stream("1", bonding::KindVideo, "eth0");
  int64_t ns = 1'700'000'000'000'000'000;
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    s.Observe(seq++, ts += 3000, false, Time::FromUnixNanos(ns += 1'000'000));
  }
}
BENCHMARK(BM_TrackerObserve);

// Three paths of two MIDs, the first path first and the others duplicates, as the merge
// reports them; per observation.
void BM_TrackerObserveThreePaths(benchmark::State& state) {
  auto t = bonding::New();
  std::vector<bonding::Stream> video, audio;
  for (const char* p : {"eth0", "wlan0", "usb0"}) {
    video.push_back(t->Stream("1", bonding::KindVideo, p));
    audio.push_back(t->Stream("0", bonding::KindAudio, p));
  }
  int64_t ns = 1'700'000'000'000'000'000;
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    auto now = Time::FromUnixNanos(ns += 1'000'000);
    for (size_t i = 0; i < 3; i++) video[i].Observe(seq, ts, i != 0, now);
    for (size_t i = 0; i < 3; i++) audio[i].Observe(seq, ts, i != 0, now);
    seq++;
    ts += 960;
  }
  state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_TrackerObserveThreePaths);

// One sample of two MIDs on three paths each (every 5 s, off the packet path).
void BM_TrackerSamples(benchmark::State& state) {
  auto t = bonding::New();
  std::vector<bonding::Stream> streams;
  for (const char* m : {"0", "1"})
    for (const char* p : {"eth0", "wlan0", "usb0"}) streams.push_back(t->Stream(m, bonding::KindVideo, p));
  auto now = Time::FromUnixNanos(1'700'000'000'000'000'000);
  for (auto& s : streams) s.Observe(1, 0, false, now);
  for (auto _ : state) benchmark::DoNotOptimize(t->Samples(now).size());
}
BENCHMARK(BM_TrackerSamples);

}  // namespace

int main(int argc, char** argv) {
  const std::string lock = "BM_LockBaseline";
  streamhop::bench::RatioReporter reporter(
      {
          {"receive log in order      / lock", "BM_ReceiveLogInOrder", lock},
          {"receive log, per copy     / lock", "BM_ReceiveLogTwoPaths", lock},
          {"receive log max jump      / lock", "BM_ReceiveLogMaxJump", lock},
          {"tracker observe           / lock", "BM_TrackerObserve", lock},
          {"tracker observe, 3 paths  / lock", "BM_TrackerObserveThreePaths", lock},
      },
      {.perItem = true, .showNs = true});
  return streamhop::bench::RunWith(argc, argv, reporter);
}
