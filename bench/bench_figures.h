// The figures a benchmark program prints after its runs: each a measured benchmark against its
// baseline from the same run (or against a fixed bound), as a ratio with its target.
//
// Times are the median over repetitions (--benchmark_repetitions) when there are several, else
// the single run's. QEL_BENCH_SMOKE=1 in the environment asks the programs for a tiny count of
// whatever they repeat by themselves (unloads, round trips); SmokeRun tells them.
#pragma once

#include <string>
#include <vector>

struct Figure {
  enum Goal { kAtMost, kAtLeast, kNoTarget };
  std::string label;
  std::string measured;  // benchmark function name, e.g. "BM_HostArmyDelivery"
  std::string baseline;  // benchmark function name; empty: compare with `bound`
  Goal goal = kNoTarget;
  double target = 0;     // for the ratio
  // Compare a counter of `measured` (its value, milliseconds) with `bound` instead of its time.
  std::string counter;
  double bound = 0;
  // Throughput: the ratio is baseline time over measured time for the same work.
  bool throughput = false;
};

// measured / baseline, with the goal on that ratio.
Figure Ratio(const std::string& label, const std::string& measured, const std::string& baseline,
             Figure::Goal goal = Figure::kNoTarget, double target = 0);
// baseline / measured: the share of the baseline's rate that the measured path reaches.
Figure Throughput(const std::string& label, const std::string& measured,
                  const std::string& baseline, double atLeast);
// A counter of `measured` in milliseconds against a fixed bound; the ratio is counter / bound.
Figure Bound(const std::string& label, const std::string& measured, const std::string& counter,
             double boundMs, Figure::Goal goal, double target);

// Runs the registered benchmarks like BENCHMARK_MAIN, then prints the figures. Returns non-zero
// when a benchmark failed (SkipWithError) or a figure could not be computed.
int RunBenchmarksWithFigures(int argc, char** argv, const std::vector<Figure>& figures);

bool SmokeRun();
