// The bodies and figures of a benchmark program.
//
// A body runs what it measures a given number of times and returns the nanoseconds that count:
// all of its run, or (manual time) only the part it timed itself, without its waits for other
// threads. Every body is also a Google Benchmark of its name, so a program run without --qel_
// options is a plain Google Benchmark program: that is how a single benchmark is looked at, and
// how scripts/bench.sh --compare runs two trees, older ones included, side by side.
//
// With --qel_figures the program measures its figures instead and prints them:
// - a ratio (or a throughput) puts a measured body against its baseline in pairs run back to
//   back, in alternating order, each side a batch long enough to time (5 ms unless the body
//   asks for more); the ratio is
//   taken per pair, so both sides of it see the same machine. The figure is the median over the
//   pairs, with its spread: half the distance between the first and the third quartile of the
//   pair ratios, relative to the median;
// - a percentile of a fixed-count distribution (round trips, unloads) against a fixed bound or
//   against another distribution, with its spread from resampling the samples;
// - with --qel_instructions as well, instruction counts under callgrind (bench_callgrind.h).
// A figure whose spread exceeds +-15 % is printed as unstable: its target is neither met nor
// missed.
//
// Options of ours, taken out before Google Benchmark reads the rest:
//   --qel_figures               measure and print the figures
//   --qel_instructions[=PROG]   also count instructions, of PROG (another tree's build of this
//                               program) instead of this program
//   --qel_pairs=N               pairs per ratio (default 41)
//   --qel_tsv                   figures as tab-separated lines (for scripts/bench.sh --compare)
//   --qel_list_figures          print the figure definitions as tab-separated lines and exit
//   --qel_serve                 run bodies on request, one a line on standard input (for
//                               bench_compare, which interleaves two trees batch by batch)
// --benchmark_filter selects figures too: a figure runs when the filter matches its measured or
// its baseline body. QEL_BENCH_SMOKE=1 in the environment (scripts/bench.sh --smoke) asks for
// one pair of tiny batches and a few samples per distribution: enough to show that every body
// and every figure runs.
//
// Everything here runs on the program's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One run of a body.
struct Batch {
  uint64_t iterations = 0;
  std::string error;  // set by the body: the run failed (the program then exits non-zero)
};
using Body = std::function<double(Batch&)>;
// A distribution body: `count` samples in milliseconds.
using SampleBody = std::function<std::vector<double>(size_t count, std::string& error)>;

enum class Timing {
  kWhole,   // the body's whole run counts; Google Benchmark times it itself
  kManual,  // only what the body returns counts (UseManualTime)
  kReal,    // the whole run, by the wall clock, in Google Benchmark too (UseRealTime)
};

// Registers a body under `name` (a Google Benchmark name such as "BM_HostArmyDelivery"). A batch
// of it in a pair aims at `batchMs` of counted time: longer for bodies whose iterations vary
// much among themselves (bursts through a socket).
void AddBody(const std::string& name, Timing timing, Body body, double batchMs = 5);
// Registers a distribution: `count` samples in a figure run, 3 in a smoke run; as a Google
// Benchmark it runs `count` iterations once and reports p50_ms, p99_ms and max_ms.
void AddSamples(const std::string& name, size_t count, SampleBody body);

// A function of the measured code whose instructions per call callgrind counts: `object` is
// the start of the file name of the module holding it ("libQelHelper", "libjsoncpp"; empty: this
// program), `function` its name without argument list ("QelOnArmyUnits",
// "QelQosReporter::Report", "Json::FastWriter::write").
struct CallSite {
  std::string object;
  std::string function;
};

struct Figure {
  enum Kind { kRatio, kThroughput, kPercentile, kInstructions };
  enum Goal { kAtMost, kAtLeast, kNoTarget };
  Kind kind = kRatio;
  std::string label;
  std::string measured;  // body or distribution name
  std::string baseline;  // body or distribution name; empty for a percentile against a bound
  Goal goal = kNoTarget;
  double target = 0;
  double fraction = 0.5;  // percentile figures
  double boundMs = 0;     // percentile figures without a baseline distribution
  CallSite measuredCall;  // instruction figures
  CallSite baselineCall;
};

// measured / baseline, per pair.
Figure Ratio(const std::string& label, const std::string& measured, const std::string& baseline,
             Figure::Goal goal = Figure::kNoTarget, double target = 0);
// baseline / measured for the same work: the share of the baseline's rate the measured reaches.
Figure Throughput(const std::string& label, const std::string& measured,
                  const std::string& baseline, Figure::Goal goal, double target);
// The `fraction` percentile of a distribution over a fixed bound in milliseconds.
Figure Quantile(const std::string& label, const std::string& samples, double fraction,
                double boundMs, Figure::Goal goal = Figure::kNoTarget, double target = 0);
// The `fraction` percentile of one distribution over the same percentile of another.
Figure QuantileRatio(const std::string& label, const std::string& samples,
                     const std::string& baselineSamples, double fraction);
// Instructions per call of `measuredCall` over those of `baselineCall`, counted while the bodies
// `measured` and `baseline` run (baseline may be the same body, or empty when baselineCall is
// run by `measured` as well).
Figure Instructions(const std::string& label, const std::string& measured,
                    const CallSite& measuredCall, const std::string& baseline,
                    const CallSite& baselineCall, Figure::Goal goal = Figure::kNoTarget,
                    double target = 0);

// Parses the options above, then either runs Google Benchmark (no --qel_figures) or the
// figures. Returns non-zero when a body failed or a figure could not be computed; a missed
// target is not a failure.
int RunBenchmarkProgram(int argc, char** argv, const std::vector<Figure>& figures);

bool SmokeRun();

// Median and spread of a set of values; the spread is half the interquartile range relative
// to the median (0.05 = +-5 %).
struct Summary {
  double median = 0;
  double spread = 0;
};
Summary Summarize(std::vector<double> values);
// The value below which `fraction` of the samples lie (nearest rank); 0 for none.
double Percentile(std::vector<double> samples, double fraction);

// "12.34 us": a time in the unit that suits it.
std::string FormatNanoseconds(double ns);

// Spreads above this are unstable.
constexpr double kUnstableSpread = 0.15;
