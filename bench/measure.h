// The measurement the media-path benches share: a pipeline is warmed up, driven with a bounded
// number of packets in flight for its CPU cost, then paced for its latency; rounds interleave
// the pipelines and each figure is the median over the rounds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace streamhop::bench {

using MeasureClock = std::chrono::steady_clock;

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MeasureClock::now().time_since_epoch()).count();
}

// CPU time of all threads of the process.
inline double ProcessCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// What the measurement drives. Send records the send time its own way, as close to the
// packet going in as it can.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // One packet in; paced is set for the packets of the latency run.
  virtual void Send(uint16_t seq, bool paced) = 0;
  virtual uint64_t Delivered() = 0;          // packets that came out (everywhere)
  virtual int Copies() const { return 1; }   // input packets per sequence number
  // Latencies (ns) of the next packets, of at most that many.
  virtual void StartRecording(uint64_t packets) = 0;
  virtual std::vector<int64_t> StopRecording() = 0;
};

struct Figures {
  double cpu_ns = 0;  // per input packet delivered
  double wall_pps = 0;
  double p50_us = 0, p99_us = 0;
  uint64_t lost = 0;
};

struct MeasureOptions {
  uint64_t packets = 0;         // in the cost run
  uint64_t latencyPackets = 0;  // in the latency run
  double rate = 1000;           // packets per second in the latency run
  uint64_t window = 64;         // packets in flight at most in the cost run
  uint64_t warmupDrain = 2000;  // warm-up packets waited for before the cost run
  std::chrono::nanoseconds settle = std::chrono::milliseconds(50);  // quiet time after the warm-up
  std::chrono::nanoseconds poll = std::chrono::microseconds(50);    // while the window is full
};

// Waits until count packets came out, or gives up after a second without progress.
inline bool Drain(Pipeline& p, uint64_t count) {
  using namespace std::chrono_literals;
  uint64_t last = p.Delivered();
  auto since = MeasureClock::now();
  while (p.Delivered() < count) {
    std::this_thread::sleep_for(100us);
    uint64_t now = p.Delivered();
    if (now != last) {
      last = now;
      since = MeasureClock::now();
    } else if (MeasureClock::now() - since > 1s) {
      return false;
    }
  }
  return true;
}

inline Figures Measure(Pipeline& p, const MeasureOptions& o) {
  using namespace std::chrono_literals;
  Figures f;
  uint16_t seq = 0;
  // Warm-up: streams created, caches and branch predictors settled.
  for (int i = 0; i < 2000; i++) {
    p.Send(seq++, false);
    if (i % 32 == 31) std::this_thread::sleep_for(200us);
  }
  Drain(p, o.warmupDrain);
  std::this_thread::sleep_for(o.settle);

  // Cost: at most o.window packets in flight, so no queue or socket buffer overflows.
  uint64_t start = p.Delivered();
  double cpu0 = ProcessCpuNs();
  auto t0 = MeasureClock::now();
  uint64_t stalled = 0;
  for (uint64_t i = 0; i < o.packets; i++) {
    auto since = MeasureClock::now();
    while (i - (p.Delivered() - start) + stalled >= o.window) {
      std::this_thread::sleep_for(o.poll);
      if (MeasureClock::now() - since > 200ms) {  // a lost packet: stop waiting for it
        stalled = i - (p.Delivered() - start);
        break;
      }
    }
    p.Send(seq++, false);
  }
  Drain(p, start + o.packets);
  double cpu1 = ProcessCpuNs();
  auto t1 = MeasureClock::now();
  uint64_t got = p.Delivered() - start;
  f.lost = o.packets - std::min(got, o.packets);
  f.cpu_ns = (cpu1 - cpu0) / static_cast<double>(std::max<uint64_t>(got, 1) * p.Copies());
  f.wall_pps = static_cast<double>(got) / std::chrono::duration<double>(t1 - t0).count();

  // Latency: paced, so every packet finds the path idle.
  std::this_thread::sleep_for(50ms);
  p.StartRecording(o.latencyPackets);
  uint64_t lstart = p.Delivered();
  auto step = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / o.rate));
  auto next = MeasureClock::now();
  for (uint64_t i = 0; i < o.latencyPackets; i++) {
    next += step;
    std::this_thread::sleep_until(next);
    p.Send(seq++, true);
  }
  Drain(p, lstart + o.latencyPackets);
  auto lat = p.StopRecording();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50_us = static_cast<double>(lat[lat.size() / 2]) / 1e3;
    f.p99_us = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1e3;
  }
  return f;
}

// Each figure's median over the rounds; the losses add up.
inline Figures Median(std::vector<Figures> v) {
  Figures f;
  if (v.empty()) return f;
  auto med = [&](double Figures::*field) {
    std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  f.cpu_ns = med(&Figures::cpu_ns);
  f.wall_pps = med(&Figures::wall_pps);
  f.p50_us = med(&Figures::p50_us);
  f.p99_us = med(&Figures::p99_us);
  for (const auto& x : v) f.lost += x.lost;
  return f;
}

// Runs every measurement once a round, rounds times, and gives each one's medians. The rounds
// interleave them, so a busy moment of the machine weighs on all of them alike. An empty
// measurement is skipped (its figures stay zero).
inline std::vector<Figures> MedianOfRounds(int rounds, const std::vector<std::function<Figures()>>& runs) {
  std::vector<std::vector<Figures>> all(runs.size());
  for (int r = 0; r < rounds; r++)
    for (size_t i = 0; i < runs.size(); i++)
      if (runs[i]) all[i].push_back(runs[i]());
  std::vector<Figures> out;
  for (auto& v : all) out.push_back(Median(std::move(v)));
  return out;
}

// The bare pair and the pipeline under test with each number of paths, interleaved over the
// rounds: the bare pair's medians first, then one per path count.
template <class Bare, class Paths>
std::vector<Figures> BareAndPaths(int rounds, const MeasureOptions& o, std::span<const int> pathCounts) {
  std::vector<std::function<Figures()>> runs{[&] {
    Bare p;
    return Measure(p, o);
  }};
  for (int n : pathCounts)
    runs.push_back([&, n] {
      Paths p(n);
      return Measure(p, o);
    });
  return MedianOfRounds(rounds, runs);
}

// The table of those medians: one row each, the CPU column cpuWidth wide.
inline void PrintPathsTable(int rounds, const char* cpuLabel, int cpuWidth, const std::vector<Figures>& med,
                            const std::string& name, std::span<const int> pathCounts) {
  std::printf("\n(median of %d rounds)\n  %-22s %*s %9s %9s %6s\n", rounds, "pipeline", cpuWidth, cpuLabel, "p50 us",
              "p99 us", "lost");
  auto row = [&](const std::string& label, const Figures& f) {
    std::printf("  %-22s %*.2f %9.1f %9.1f %6llu\n", label.c_str(), cpuWidth, f.cpu_ns / 1e3, f.p50_us, f.p99_us,
                static_cast<unsigned long long>(f.lost));
  };
  row("bare stack pair", med[0]);
  for (size_t i = 0; i < pathCounts.size(); i++)
    row(name + ", " + std::to_string(pathCounts[i]) + (pathCounts[i] == 1 ? " path" : " paths"), med[i + 1]);
}

struct RunOptions {
  uint64_t packets = 0, latencyPackets = 0;
  double rate = 0;
  int rounds = 0;
};

// Reads --packets, --latency-packets, --rate and --rounds over the defaults; other flags with
// a value go to other.
inline RunOptions ParseRunOptions(int argc, char** argv, RunOptions o,
                                  const std::function<void(const std::string&, const char*)>& other = {}) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--packets") o.packets = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--latency-packets") o.latencyPackets = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rate") o.rate = std::strtod(argv[i + 1], nullptr);
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (other) other(a, argv[i + 1]);
  }
  return o;
}

}  // namespace streamhop::bench
