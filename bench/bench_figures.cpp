/*
 * Registers named bodies and distributions and measures them either as plain Google Benchmarks or
 * as figures that set one against another. AddBody and AddSamples fill two maps keyed by name, and
 * every run looks its body up there, so registration has to come before RunBenchmarkProgram. That
 * function strips the --qel_ options and then takes one path: list the figures, serve requests,
 * run Google Benchmark or compute figures. A ratio passes through Calibrate, RunBatch and
 * Summarize; a percentile through Samples and Resampled; instruction figures are collected and
 * share one callgrind run at the end. In a figure run a failure travels as an error string beside
 * a Result whose ok is false, and ends as a failed row and exit status 1.
 */
#include "bench_figures.h"

#include <benchmark/benchmark.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "bench_callgrind.h"

namespace {

using Clock = std::chrono::steady_clock;

// With 41 ratios the quartiles and the median in Summarize fall exactly on sorted indexes 10, 20
// and 30, so nothing is interpolated.
constexpr size_t kDefaultPairs = 41;
// 200 ms. It matters for manual-time bodies: their counted time can stay far below the wall time,
// and Calibrate would otherwise go on growing the batch.
constexpr double kBatchWallNs = 2e8;  // the wall time a batch may take to reach its aim
constexpr size_t kSmokeSamples = 3;
constexpr int kResamples = 400;
// Under callgrind every body runs for this much of the (slowed) clock: tens of calls at least.
constexpr const char* kCallgrindMinTime = "0.1";
constexpr const char* kSmokeCallgrindMinTime = "0.001";

struct BodyEntry {
  Timing timing;
  Body body;
  double batchNs;  // counted time a batch aims at
};
struct SamplesEntry {
  size_t count;
  SampleBody body;
};

// A function-local static is built at first use, so bodies can be registered from static
// initializers in any order. Map nodes do not move, so a reference to an entry survives later
// insertions.
std::map<std::string, BodyEntry>& Bodies() {
  static std::map<std::string, BodyEntry> bodies;
  return bodies;
}
std::map<std::string, SamplesEntry>& Distributions() {
  static std::map<std::string, SamplesEntry> distributions;
  return distributions;
}

struct Options {
  bool figures = false;
  bool instructions = false;
  std::string instructionsOf;  // empty: this program
  size_t pairs = kDefaultPairs;
  bool tsv = false;
  bool listFigures = false;
  bool serve = false;
};

// Takes our options out of argv, leaving Google Benchmark's.
Options TakeOptions(int* argc, char** argv) {
  Options o;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    if (a == "--qel_figures") {
      o.figures = true;
    } else if (a == "--qel_instructions") {
      o.instructions = true;
    } else if (a.compare(0, 19, "--qel_instructions=") == 0) {
      o.instructions = true;
      // 19 is the length of the prefix compared above, as 12 is for --qel_pairs=; each number must
      // change together with its option's name.
      o.instructionsOf = a.substr(19);
    } else if (a.compare(0, 12, "--qel_pairs=") == 0) {
      // strtoul yields 0 for text that is not a number, and the lower limit turns that into one
      // pair, so the ratio vectors are not left empty.
      o.pairs = std::max<size_t>(1, std::strtoul(a.c_str() + 12, nullptr, 10));
    } else if (a == "--qel_tsv") {
      o.tsv = true;
    } else if (a == "--qel_list_figures") {
      o.listFigures = true;
    } else if (a == "--qel_serve") {
      o.serve = true;
    } else {
      // Compacting in place works because kept never passes i. A misspelt --qel_ option is kept as
      // well, and ReportUnrecognizedArguments then rejects it.
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  // Restores the null that ends argv. There is room, since kept is at most the old argc, where the
  // null stood before.
  argv[kept] = nullptr;
  // Comes after the loop so that a smoke run overrides an explicit --qel_pairs.
  if (SmokeRun()) o.pairs = 1;
  return o;
}

// The same selection as Google Benchmark's --benchmark_filter: an extended regular expression,
// negated by a leading '-'.
class Filter {
 public:
  explicit Filter(std::string spec) {
    // "." matches every non-empty name.
    if (spec.empty() || spec == "all") spec = ".";
    if (spec[0] == '-') {
      negative_ = true;
      spec.erase(0, 1);
    }
    // REG_NOSUB asks only for match or no match, which is why regexec is given no match array.
    ok_ = regcomp(&regex_, spec.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
  }
  ~Filter() {
    // regfree is valid only for a pattern that compiled.
    if (ok_) regfree(&regex_);
  }
  // A copy would share the compiled pattern's memory, and both destructors would free it.
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  // Check this before calling Matches: regexec on a pattern that failed to compile is undefined.
  bool ok() const { return ok_; }
  bool Matches(const std::string& name) const {
    // An empty baseline must not select a figure. With the filter "-Foo" an empty name does not
    // match Foo, and the negation below would turn that into a hit for every percentile against a
    // bound.
    if (name.empty()) return false;
    return (regexec(&regex_, name.c_str(), 0, nullptr, 0) == 0) != negative_;
  }

 private:
  regex_t regex_;
  bool ok_ = false;
  bool negative_ = false;
};

// Uses the steady clock, so setting the system time cannot distort an interval.
double NanosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// One body run: its counted nanoseconds per iteration, or a negative value on failure.
double RunBatch(const std::string& name, uint64_t iterations, std::string* error) {
  // The name must be registered, as at() throws otherwise; Serve checks this before it calls.
  BodyEntry& entry = Bodies().at(name);
  Batch batch;
  batch.iterations = iterations;
  const Clock::time_point start = Clock::now();
  double ns = entry.body(batch);
  // What the body returned counts only with manual time; for the other timings it is replaced by
  // the wall time around the call.
  if (entry.timing != Timing::kManual) ns = NanosecondsSince(start);
  // The error is looked at before the time, since the time of a failed run means nothing.
  if (!batch.error.empty()) {
    *error = name + ": " + batch.error;
    return -1;
  }
  // A zero would later become a divisor in a pair's ratio, so it is a failure here; a manual body
  // that timed nothing ends up here too.
  if (ns <= 0) {
    *error = name + ": no time measured";
    return -1;
  }
  return ns / static_cast<double>(iterations);
}

// Iterations for a batch of about the body's aim counted; the runs on the way warm it up.
uint64_t Calibrate(const std::string& name, std::string* error) {
  // A smoke run skips calibration altogether, so the first real batch is also the first run of the
  // body.
  if (SmokeRun()) return 1;
  const double aim = Bodies().at(name).batchNs;
  uint64_t n = 1;
  for (;;) {
    const Clock::time_point start = Clock::now();
    const double perIteration = RunBatch(name, n, error);
    // 0 is the failure value, with *error already set by RunBatch; a successful calibration gives
    // at least 1.
    if (perIteration < 0) return 0;
    const double counted = perIteration * static_cast<double>(n);
    const double wall = NanosecondsSince(start);
    // Returns the count that has just been run, so the batch size is one seen to reach the aim or
    // the wall limit, not an extrapolation.
    if (counted >= aim || wall >= kBatchWallNs) return n;
    // Grow towards the aim, at least twofold, at most a hundredfold, within the wall limit.
    double scale = std::min(aim / std::max(counted, 1.0), kBatchWallNs / std::max(wall, 1.0));
    // For a body of 100 ns per iteration and an aim of 5 ms, n goes 1, 100, 10000 (both steps
    // capped at a hundredfold), then 55000: 1 ms counted needs a factor 5, and the extra tenth
    // makes it 5.5, so that the next batch does not fall just short. The floor of two keeps the
    // loop moving.
    scale = std::min(100.0, std::max(2.0, scale * 1.1));
    n = static_cast<uint64_t>(static_cast<double>(n) * scale);
  }
}

// ok stays false until every value is filled in, so an early return hands back a failure without
// further work.
struct Result {
  bool ok = false;
  Summary value;
  double measured = 0;  // per iteration (ns), percentile (ms) or instructions per call
  double baseline = 0;
  const char* unit = "ns";
};

// Both sides are calibrated once, before the first pair, and keep their iteration counts for all
// pairs. One failed batch gives up the whole figure, as a median over fewer pairs than asked for
// would go unnoticed.
Result RunPairs(const Figure& f, size_t pairs, std::string* error) {
  Result r;
  const uint64_t nMeasured = Calibrate(f.measured, error);
  if (nMeasured == 0) return r;
  const uint64_t nBaseline = Calibrate(f.baseline, error);
  if (nBaseline == 0) return r;
  std::vector<double> ratios;
  std::vector<double> measured;
  std::vector<double> baseline;
  for (size_t k = 0; k < pairs; ++k) {
    double m = 0;
    double b = 0;
    // Alternating order cancels what drifts within a pair.
    if (k % 2 == 0) {
      m = RunBatch(f.measured, nMeasured, error);
      // The second side runs only if the first succeeded; otherwise its value stays 0, the check
      // below ends the figure, and *error still names the first failure.
      if (m > 0) b = RunBatch(f.baseline, nBaseline, error);
    } else {
      b = RunBatch(f.baseline, nBaseline, error);
      if (b > 0) m = RunBatch(f.measured, nMeasured, error);
    }
    if (m <= 0 || b <= 0) return r;
    measured.push_back(m);
    baseline.push_back(b);
    // Times are per iteration, so a rate is their inverse: with 200 ns measured and 150 ns
    // baseline the ratio is 1.33 and the throughput 0.75.
    ratios.push_back(f.kind == Figure::kThroughput ? b / m : m / b);
  }
  r.value = Summarize(ratios);
  // These medians are for display. The figure is the median of the pair ratios, so dividing the
  // two printed times need not give it exactly.
  r.measured = Summarize(measured).median;
  r.baseline = Summarize(baseline).median;
  r.ok = true;
  return r;
}

// Distributions run once per program run; several figures may read one.
const std::vector<double>* Samples(const std::string& name, std::string* error) {
  static std::map<std::string, std::vector<double>> cache;
  auto cached = cache.find(name);
  // The pointer stays valid while other distributions are added, because map nodes do not move;
  // RunQuantile relies on this when it holds two of them. Failures are not cached, so another
  // figure on the same distribution runs it again.
  if (cached != cache.end()) return &cached->second;
  auto it = Distributions().find(name);
  if (it == Distributions().end()) {
    *error = name + ": no such distribution";
    return nullptr;
  }
  std::string failure;
  std::vector<double> samples =
      it->second.body(SmokeRun() ? kSmokeSamples : it->second.count, failure);
  if (!failure.empty() || samples.empty()) {
    *error = name + ": " + (failure.empty() ? "no samples" : failure);
    return nullptr;
  }
  return &(cache[name] = std::move(samples));
}

// The percentile's spread, from resampling the samples with replacement.
std::vector<double> Resampled(const std::vector<double>& samples, double fraction, uint32_t seed) {
  // A fixed seed makes the spread repeatable for the same samples.
  std::mt19937 random(seed);
  // Needs at least one sample, or size() - 1 wraps around; Samples refuses an empty distribution.
  std::uniform_int_distribution<size_t> pick(0, samples.size() - 1);
  std::vector<double> values;
  std::vector<double> draw(samples.size());
  for (int i = 0; i < kResamples; ++i) {
    // draw is refilled in place on each round; Percentile sorts its own copy.
    for (double& d : draw) d = samples[pick(random)];
    values.push_back(Percentile(draw, fraction));
  }
  return values;
}

Result RunQuantile(const Figure& f, std::string* error) {
  Result r;
  r.unit = "ms";
  const std::vector<double>* samples = Samples(f.measured, error);
  if (samples == nullptr) return r;
  const std::vector<double>* base = nullptr;
  // An empty baseline name is what selects the fixed bound instead of a second distribution.
  if (!f.baseline.empty()) {
    base = Samples(f.baseline, error);
    if (base == nullptr) return r;
  }
  r.measured = Percentile(*samples, f.fraction);
  r.baseline = base != nullptr ? Percentile(*base, f.fraction) : f.boundMs;
  // Also catches a bound left at 0, which would be divided by below.
  if (r.measured <= 0 || r.baseline <= 0) {
    *error = f.label + ": no time measured";
    return r;
  }
  std::vector<double> ratios = Resampled(*samples, f.fraction, 20260819);
  if (base != nullptr) {
    // The seed differs from the one above. With equal seeds, two distributions of the same size
    // would be resampled with identical picks, tying together two draws that should be
    // independent.
    const std::vector<double> baseValues = Resampled(*base, f.fraction, 19082026);
    // Both vectors hold kResamples values, so index i exists in each.
    for (size_t i = 0; i < ratios.size(); ++i) ratios[i] /= baseValues[i];
  } else {
    for (double& v : ratios) v /= f.boundMs;
  }
  // Only the spread of this summary is kept; the median is overwritten next.
  r.value = Summarize(ratios);
  // The figure itself is the percentile of the samples as measured, not of the resamples.
  r.value.median = r.measured / r.baseline;
  r.ok = true;
  return r;
}

std::string Format(double value, const char* unit) {
  char text[48];
  if (std::strcmp(unit, "ms") == 0) {
    std::snprintf(text, sizeof text, "%.2f ms", value);
  } else if (std::strcmp(unit, "instr") == 0) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    return FormatNanoseconds(value);
  }
  return text;
}

const char* KindName(Figure::Kind kind) {
  switch (kind) {
    case Figure::kRatio:
      return "ratio";
    case Figure::kThroughput:
      return "throughput";
    case Figure::kPercentile:
      return "percentile";
    case Figure::kInstructions:
      return "instructions";
  }
  return "?";
}

const char* GoalName(Figure::Goal goal) {
  switch (goal) {
    case Figure::kAtMost:
      return "<=";
    case Figure::kAtLeast:
      return ">=";
    case Figure::kNoTarget:
      return "";
  }
  return "";
}

// The order of the tests matters: an unstable figure is reported as such before its target is
// considered. Instruction figures skip that test, as they carry no spread. The comparison uses the
// unrounded median, so 1.0004 against "<= 1.00" is MISSED although the table shows 1.000.
std::string Verdict(const Figure& f, const Result& r) {
  if (SmokeRun()) return "smoke";  // one pair of tiny batches judges nothing
  if (f.kind != Figure::kInstructions && r.value.spread > kUnstableSpread) return "unstable";
  if (f.goal == Figure::kAtMost) return r.value.median <= f.target ? "met" : "MISSED";
  if (f.goal == Figure::kAtLeast) return r.value.median >= f.target ? "met" : "MISSED";
  return "-";
}

class Printer {
 public:
  explicit Printer(bool tsv) : tsv_(tsv) {}
  void Header() {
    if (tsv_) return;
    std::printf("\n%-58s %8s %8s %9s %-9s %12s %12s\n", "figure", "median", "spread", "target",
                "verdict", "measured", "baseline");
  }
  void Row(const Figure& f, const Result& r) {
    const std::string verdict = Verdict(f, r);
    const std::string measured = Format(r.measured, r.unit);
    // A percentile against a bound has no baseline run, so the table labels the bound as such; the
    // tab-separated form prints the same number from r.baseline.
    const std::string baseline = f.baseline.empty() && f.kind == Figure::kPercentile
                                     ? Format(f.boundMs, "ms") + " bound"
                                     : Format(r.baseline, r.unit);
    if (tsv_) {
      // Numbers go out without units and the spread as a fraction: 0.05 here is +-5.0% in the
      // table.
      std::printf("figure\t%s\t%s\t%.6g\t%.6g\t%s\t%.6g\t%s\t%.6g\t%.6g\n", KindName(f.kind),
                  f.label.c_str(), r.value.median, r.value.spread, GoalName(f.goal), f.target,
                  verdict.c_str(), r.measured, r.baseline);
      return;
    }
    char target[24] = "";
    if (f.goal != Figure::kNoTarget) {
      std::snprintf(target, sizeof target, "%s %.2f", GoalName(f.goal), f.target);
    }
    char spread[24];
    if (f.kind == Figure::kInstructions) {
      std::snprintf(spread, sizeof spread, "exact");
    } else {
      std::snprintf(spread, sizeof spread, "+-%.1f%%", r.value.spread * 100);
    }
    std::printf("%-58s %8.3f %8s %9s %-9s %12s %12s\n", f.label.c_str(), r.value.median, spread,
                target, verdict.c_str(), measured.c_str(), baseline.c_str());
  }
  // In the tab-separated form "failed" stands in the fourth field, where Row puts the median, so a
  // reader can tell the two kinds of line apart.
  void Failed(const Figure& f, const std::string& why) {
    if (tsv_) {
      std::printf("figure\t%s\t%s\tfailed\t%s\n", KindName(f.kind), f.label.c_str(), why.c_str());
    } else {
      std::printf("%-58s %s\n", f.label.c_str(), ("no result: " + why).c_str());
    }
  }

 private:
  bool tsv_;
};

// --- Google Benchmark registration ---

void RunBodyAsBenchmark(benchmark::State& state, const std::string& name) {
  const BodyEntry& entry = Bodies().at(name);
  Batch batch;
  batch.iterations = static_cast<uint64_t>(state.max_iterations);
  // Claims all iterations at once, so the loop body runs a single time and the benchmarked body
  // does its own looping.
  while (state.KeepRunningBatch(state.max_iterations)) {
    const double ns = entry.body(batch);
    if (!batch.error.empty()) {
      state.SkipWithError(batch.error.c_str());
      break;
    }
    // SetIterationTime takes seconds. One call covers the whole batch, and Google Benchmark
    // divides by the iterations.
    if (entry.timing == Timing::kManual) state.SetIterationTime(ns / 1e9);
  }
}

void RunSamplesAsBenchmark(benchmark::State& state, const std::string& name) {
  const SamplesEntry& entry = Distributions().at(name);
  std::vector<double> samples;
  while (state.KeepRunningBatch(state.max_iterations)) {
    std::string error;
    // One iteration stands for one sample; AddSamples fixes the iteration count to the number
    // wanted.
    samples = entry.body(static_cast<size_t>(state.max_iterations), error);
    if (!error.empty() || samples.empty()) {
      state.SkipWithError(error.empty() ? "no samples" : error.c_str());
      return;
    }
    double total = 0;
    for (double ms : samples) total += ms;
    // The sum of the samples, from milliseconds to seconds, so the time reported per iteration is
    // their mean.
    state.SetIterationTime(total / 1000.0);
  }
  state.counters["p50_ms"] = Percentile(samples, 0.50);
  state.counters["p99_ms"] = Percentile(samples, 0.99);
  state.counters["max_ms"] = Percentile(samples, 1.0);
}

// --- instructions ---

std::string ProgramPath(char** argv) {
  // The link gives the full path of the running binary even when it was started through PATH;
  // argv[0] is the fallback where the link cannot be read.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv[0]) : self.string();
}

std::string TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qel-callgrind-XXXXXX";
  // mkdtemp replaces the X's inside pattern itself, so on success pattern holds the folder's name.
  // An empty string means failure.
  return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}

// Runs the bodies the selected instruction figures need under callgrind, once, and prints them.
bool RunInstructionFigures(const std::vector<const Figure*>& figures, const std::string& program,
                           Printer& printer) {
  // The caller calls this in every figure run; having nothing selected is a success and does not
  // require valgrind.
  if (figures.empty()) return true;
  bool ok = true;
  auto failAll = [&](const std::string& why) {
    for (const Figure* f : figures) printer.Failed(*f, why);
    return false;
  };
  if (!CallgrindAvailable()) return failAll("valgrind is not installed");
  // A set, so a body shared by several figures is named once in the filter.
  std::set<std::string> bodies;
  for (const Figure* f : figures) {
    bodies.insert(f->measured);
    if (!f->baseline.empty()) bodies.insert(f->baseline);
  }
  std::string filter = "^(";
  // Bodies BM_A and BM_B give "^(BM_A|BM_B)(/|$)". The size test leaves out the bar before the
  // first name, as "^(" is two characters long. The ending admits the suffixes Google Benchmark
  // adds, such as /manual_time, but keeps BM_A from also selecting BM_AB.
  for (const std::string& b : bodies) filter += (filter.size() > 2 ? "|" : "") + b;
  filter += ")(/|$)";
  const std::string folder = TempFolder();
  if (folder.empty()) return failAll("no temporary folder");
  const std::string profile = folder + "/callgrind.out";
  const std::string log = folder + "/callgrind.log";
  std::string error;
  CallgrindProfile costs;
  // The program is started without --qel_ options, so it runs as a plain Google Benchmark program.
  // The profile is read only if that run succeeded.
  const bool ran =
      RunUnderCallgrind(program,
                        {"--benchmark_filter=" + filter,
                         std::string("--benchmark_min_time=") +
                             (SmokeRun() ? kSmokeCallgrindMinTime : kCallgrindMinTime)},
                        profile, log, &error) &&
      costs.Load(profile, &error);
  if (!ran) {
    failAll(error);
    return false;  // the folder stays, with the log named in the error
  }
  const std::string self = std::filesystem::path(program).filename().string();
  for (const Figure* f : figures) {
    // An empty object stands for the program that was run, which --qel_instructions=PROG may have
    // changed, so the file name comes from program.
    const CallgrindProfile::Cost m = costs.Find(
        f->measuredCall.object.empty() ? self : f->measuredCall.object, f->measuredCall.function);
    const CallgrindProfile::Cost b = costs.Find(
        f->baselineCall.object.empty() ? self : f->baselineCall.object, f->baselineCall.function);
    // Without calls there is no cost per call to divide. Only this figure fails; the others are
    // still printed.
    if (m.calls == 0 || b.calls == 0) {
      printer.Failed(*f, "no calls of " +
                             (m.calls == 0 ? f->measuredCall.function : f->baselineCall.function) +
                             " in " + self);
      ok = false;
      continue;
    }
    Result r;
    r.ok = true;
    r.unit = "instr";
    r.measured = m.PerCall();
    r.baseline = b.PerCall();
    // The spread keeps its default of 0, and Row prints "exact" in its place.
    r.value.median = r.measured / r.baseline;
    printer.Row(*f, r);
  }
  std::error_code ec;
  // Taking an error code keeps a failed removal from throwing, so it does not alter the result.
  std::filesystem::remove_all(folder, ec);
  return ok;
}

// Twelve fields in a fixed order; one that does not apply is printed empty or with its default, so
// the positions never shift for a reader.
void ListFigures(const std::vector<Figure>& figures) {
  for (const Figure& f : figures) {
    std::printf("%s\t%s\t%s\t%s\t%s\t%.6g\t%.6g\t%.6g\t%s\t%s\t%s\t%s\n", KindName(f.kind),
                f.label.c_str(), f.measured.c_str(), f.baseline.c_str(), GoalName(f.goal), f.target,
                f.fraction, f.boundMs, f.measuredCall.object.c_str(),
                f.measuredCall.function.c_str(), f.baselineCall.object.c_str(),
                f.baselineCall.function.c_str());
  }
}

// Answers one request a line on standard input, one reply a line on standard output, until
// "quit" or the end of the input:
//   calibrate NAME       -> ok ITERATIONS      (a batch of about 5 ms of body NAME)
//   run NAME N           -> ok NS_PER_ITERATION
//   samples NAME COUNT   -> ok MS MS ...       (a distribution; COUNT 0: its own count)
// and "error WHY" for a failure. "ready" first, once the program has set up.
int Serve() {
  std::printf("ready\n");
  // Standard output to a pipe is buffered in full, so without a flush here and after each reply
  // the requester would wait for a line that never arrives.
  std::fflush(stdout);
  char line[512];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char command[32] = "";
    char name[256] = "";
    unsigned long long n = 0;
    // The widths leave room for the terminating null in command and name. fields tells a missing
    // number from a 0, which samples accepts and run refuses.
    const int fields = std::sscanf(line, "%31s %255s %llu", command, name, &n);
    std::string error;
    const std::string body = name;
    if (fields >= 1 && std::strcmp(command, "quit") == 0) break;
    // The count() test keeps an unknown name from reaching at(), which would throw; such a request
    // falls through to "bad request".
    if (fields >= 2 && std::strcmp(command, "calibrate") == 0 && Bodies().count(body)) {
      const uint64_t iterations = Calibrate(body, &error);
      // Prints nothing on failure: error is then set, and the line after the branches sends the
      // one reply.
      if (iterations > 0) std::printf("ok %llu\n", static_cast<unsigned long long>(iterations));
    } else if (fields == 3 && std::strcmp(command, "run") == 0 && Bodies().count(body) && n > 0) {
      const double ns = RunBatch(body, n, &error);
      if (ns > 0) std::printf("ok %.6g\n", ns);
    } else if (fields == 3 && std::strcmp(command, "samples") == 0 && Distributions().count(body)) {
      const SamplesEntry& entry = Distributions().at(body);
      // 0 asks for the distribution's own count.
      const size_t count = n > 0        ? static_cast<size_t>(n)
                           : SmokeRun() ? kSmokeSamples
                                        : entry.count;
      // Calls the body directly instead of through Samples, so each request measures afresh and
      // can choose its own count.
      std::vector<double> samples = entry.body(count, error);
      if (error.empty()) {
        std::printf("ok");
        for (double ms : samples) std::printf(" %.6g", ms);
        std::printf("\n");
      }
    } else {
      error = "bad request";
    }
    if (!error.empty()) std::printf("error %s\n", error.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

void AddBody(const std::string& name, Timing timing, Body body, double batchMs) {
  // Milliseconds to nanoseconds: the default of 5 becomes 5e6. Registering a name again replaces
  // the entry.
  Bodies()[name] = BodyEntry{timing, std::move(body), batchMs * 1e6};
  // Captures only the name; the entry is looked up when the benchmark runs.
  benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
      name.c_str(), [name](benchmark::State& state) { RunBodyAsBenchmark(state, name); });
  // kWhole sets neither, which leaves Google Benchmark judging by CPU time, while RunBatch uses
  // wall time for the same body.
  if (timing == Timing::kManual) b->UseManualTime();
  if (timing == Timing::kReal) b->UseRealTime();
}

void AddSamples(const std::string& name, size_t count, SampleBody body) {
  Distributions()[name] = SamplesEntry{count, std::move(body)};
  // Fixing the iterations makes Google Benchmark ask for exactly this many samples instead of
  // choosing a count by time, and a single repetition keeps a slow distribution from being run
  // again.
  benchmark::RegisterBenchmark(
      name.c_str(), [name](benchmark::State& state) { RunSamplesAsBenchmark(state, name); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(static_cast<benchmark::IterationCount>(SmokeRun() ? kSmokeSamples : count))
      ->Repetitions(1);
}

Figure Ratio(const std::string& label, const std::string& measured, const std::string& baseline,
             Figure::Goal goal, double target) {
  Figure f;
  f.kind = Figure::kRatio;
  f.label = label;
  f.measured = measured;
  f.baseline = baseline;
  f.goal = goal;
  f.target = target;
  return f;
}

Figure Throughput(const std::string& label, const std::string& measured,
                  const std::string& baseline, Figure::Goal goal, double target) {
  // Only the kind differs from a ratio; RunPairs turns the quotient over when it sees it.
  Figure f = Ratio(label, measured, baseline, goal, target);
  f.kind = Figure::kThroughput;
  return f;
}

Figure Quantile(const std::string& label, const std::string& samples, double fraction,
                double boundMs, Figure::Goal goal, double target) {
  // The empty baseline is what makes RunQuantile divide by boundMs.
  Figure f = Ratio(label, samples, std::string(), goal, target);
  f.kind = Figure::kPercentile;
  f.fraction = fraction;
  f.boundMs = boundMs;
  return f;
}

Figure QuantileRatio(const std::string& label, const std::string& samples,
                     const std::string& baselineSamples, double fraction) {
  // No goal is set, so the verdict is "-" unless the run is unstable or a smoke run.
  Figure f = Ratio(label, samples, baselineSamples);
  f.kind = Figure::kPercentile;
  f.fraction = fraction;
  return f;
}

Figure Instructions(const std::string& label, const std::string& measured,
                    const CallSite& measuredCall, const std::string& baseline,
                    const CallSite& baselineCall, Figure::Goal goal, double target) {
  Figure f = Ratio(label, measured, baseline, goal, target);
  f.kind = Figure::kInstructions;
  f.measuredCall = measuredCall;
  f.baselineCall = baselineCall;
  return f;
}

// The unit is chosen before rounding, so 999.7 prints as "1000 ns", and 0.4 as "0 ns".
std::string FormatNanoseconds(double ns) {
  char text[32];
  if (ns >= 1e6) {
    std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f ns", ns);
  }
  return text;
}

// Unset, empty and "0" mean off; any other text, "no" included, means on.
bool SmokeRun() {
  const char* smoke = std::getenv("QEL_BENCH_SMOKE");
  return smoke != nullptr && std::strcmp(smoke, "0") != 0 && *smoke != '\0';
}

Summary Summarize(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  // For 1.0, 1.1, 1.2, 1.4 the median is at position 1.5, giving 1.15; the quartiles at 0.75 and
  // 2.25 give 1.075 and 1.25, so the spread is 0.175 / 2 / 1.15, about 0.076.
  auto at = [&](double q) {
    // Linear between the two nearest ranks.
    const double pos = q * static_cast<double>(values.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    // Keeps the upper neighbour inside the vector when lo is already the last index, as with a
    // single value.
    const size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
  };
  s.median = at(0.5);
  s.spread = s.median != 0 ? (at(0.75) - at(0.25)) / 2 / std::fabs(s.median) : 0;
  return s;
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  // Ten samples at 0.5 give rank 5, the fifth smallest. Three samples at 0.99 give 2.97, rounded
  // up to 3, so a smoke run's p99 is simply its largest sample.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  // A fraction of 0 gives rank 0, and subtracting 1 from that would wrap around.
  if (rank == 0) rank = 1;
  return samples[std::min(rank, samples.size()) - 1];
}

int RunBenchmarkProgram(int argc, char** argv, const std::vector<Figure>& figures) {
  const std::string program = ProgramPath(argv);
  const Options options = TakeOptions(&argc, argv);
  // Handled before Google Benchmark is initialized, as listing runs no body.
  if (options.listFigures) {
    ListFigures(figures);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (options.serve) {
    const int served = Serve();
    benchmark::Shutdown();
    return served;
  }
  if (!options.figures && !options.instructions) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  // The filter can be read only after Initialize has parsed --benchmark_filter.
  const Filter filter(benchmark::GetBenchmarkFilter());
  if (!filter.ok()) {
    std::fprintf(stderr, "bad --benchmark_filter\n");
    return 1;
  }
  Printer printer(options.tsv);
  printer.Header();
  int status = 0;
  std::vector<const Figure*> instructionFigures;
  for (const Figure& f : figures) {
    if (!filter.Matches(f.measured) && !filter.Matches(f.baseline)) continue;
    if (f.kind == Figure::kInstructions) {
      // Set aside rather than run, so one callgrind run can serve them all. With
      // --qel_instructions alone, the other kinds are skipped below.
      if (options.instructions) instructionFigures.push_back(&f);
      continue;
    }
    if (!options.figures) continue;
    std::string error;
    const Result r =
        f.kind == Figure::kPercentile ? RunQuantile(f, &error) : RunPairs(f, options.pairs, &error);
    if (r.ok) {
      printer.Row(f, r);
    } else {
      printer.Failed(f, error);
      status = 1;
    }
    // Shows each row as soon as it is measured, since a whole run can take long.
    std::fflush(stdout);
  }
  if (!RunInstructionFigures(instructionFigures,
                             options.instructionsOf.empty() ? program : options.instructionsOf,
                             printer)) {
    status = 1;
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return status;
}
