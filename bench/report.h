// Console output of a Google Benchmark run followed by the ratios of chosen runs to their
// baselines, all from the same run; and the main every such bench shares.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace streamhop::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string label, run, baseline;
  };
  struct Options {
    bool realTime = false;  // compare wall time instead of CPU time
    bool perItem = false;   // runs that count items are compared per item
    bool showNs = false;    // print the run's own time per item beside the ratio
  };

  explicit RatioReporter(std::vector<Ratio> ratios) : RatioReporter(std::move(ratios), Options{}) {}
  RatioReporter(std::vector<Ratio> ratios, Options o)
      // Colour codes only where someone reads them.
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular), ratios_(std::move(ratios)), o_(o) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median is used, else the single run.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Iteration && !median_.count(name)) {
        ns_[name] = Ns(r);
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns_[name] = Ns(r);
        median_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!median_.empty()) std::printf("(ratios of the medians)\n");
    for (const auto& q : ratios_) {
      auto a = ns_.find(q.run), b = ns_.find(q.baseline);
      if (a == ns_.end() || b == ns_.end() || b->second <= 0) continue;
      if (o_.showNs) std::printf("%s: %.2f (%.1f ns per packet)\n", q.label.c_str(), a->second / b->second, a->second);
      else std::printf("%s: %.2f\n", q.label.c_str(), a->second / b->second);
    }
  }

 private:
  double Ns(const Run& r) const {
    if (o_.perItem) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && it->second.value > 0) return 1e9 / it->second.value;
    }
    return o_.realTime ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
  }

  std::vector<Ratio> ratios_;
  Options o_;
  std::map<std::string, double> ns_;
  std::set<std::string> median_;
};

// Runs the registered benchmarks with the reporter as the console output. Unless the command
// line says otherwise, every benchmark runs 15 short repetitions, interleaved at random with
// the others' and the median is shown and compared: on a busy machine a single run moves by
// tens of per cent, and a baseline measured in the same moments as its run moves with it.
inline int RunWith(int argc, char** argv, RatioReporter& reporter) {
  static char repetitions[] = "--benchmark_repetitions=15";
  static char minTime[] = "--benchmark_min_time=0.1";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  // The defaults come first, so the caller's own flags override them.
  std::vector<char*> args{argv[0], repetitions, minTime, aggregates, interleave};
  args.insert(args.end(), argv + 1, argv + argc);
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace streamhop::bench
