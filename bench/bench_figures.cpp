#include "bench_figures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <unistd.h>

namespace {

struct Samples {
  std::vector<double> times;  // ns per iteration
  std::map<std::string, std::vector<double>> counters;
  double medianTime = -1;     // from the "median" aggregate, when reported
  std::map<std::string, double> medianCounters;
  bool failed = false;
};

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Nanoseconds(const benchmark::BenchmarkReporter::Run& run) {
  double scale = 1;
  switch (run.time_unit) {
    case benchmark::kNanosecond: scale = 1; break;
    case benchmark::kMicrosecond: scale = 1e3; break;
    case benchmark::kMillisecond: scale = 1e6; break;
    case benchmark::kSecond: scale = 1e9; break;
  }
  return run.GetAdjustedRealTime() * scale;
}

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that logs and scripts get plain text.
  FigureReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      Samples& s = samples_[run.run_name.function_name];
      if (run.error_occurred) {
        s.failed = true;
        continue;
      }
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        s.medianTime = Nanoseconds(run);
        for (const auto& c : run.counters) s.medianCounters[c.first] = c.second.value;
      } else {
        s.times.push_back(Nanoseconds(run));
        for (const auto& c : run.counters) s.counters[c.first].push_back(c.second.value);
      }
    }
  }

  bool Time(const std::string& name, double* ns) const {
    auto it = samples_.find(name);
    if (it == samples_.end() || it->second.failed) return false;
    *ns = it->second.medianTime >= 0 ? it->second.medianTime : Median(it->second.times);
    return *ns > 0;
  }
  bool Counter(const std::string& name, const std::string& counter, double* value) const {
    auto it = samples_.find(name);
    if (it == samples_.end() || it->second.failed) return false;
    auto m = it->second.medianCounters.find(counter);
    if (m != it->second.medianCounters.end()) {
      *value = m->second;
      return true;
    }
    auto c = it->second.counters.find(counter);
    if (c == it->second.counters.end()) return false;
    *value = Median(c->second);
    return true;
  }
  bool AnyFailed() const {
    for (const auto& s : samples_) {
      if (s.second.failed) return true;
    }
    return false;
  }
  bool Ran(const std::string& name) const { return samples_.count(name) != 0; }

 private:
  std::map<std::string, Samples> samples_;
};

std::string Format(double ns) {
  char text[32];
  if (ns >= 1e9) {
    std::snprintf(text, sizeof text, "%.3f s", ns / 1e9);
  } else if (ns >= 1e6) {
    std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f ns", ns);
  }
  return text;
}

}  // namespace

Figure Ratio(const std::string& label, const std::string& measured, const std::string& baseline,
             Figure::Goal goal, double target) {
  Figure f;
  f.label = label;
  f.measured = measured;
  f.baseline = baseline;
  f.goal = goal;
  f.target = target;
  return f;
}

Figure Throughput(const std::string& label, const std::string& measured,
                  const std::string& baseline, double atLeast) {
  Figure f = Ratio(label, measured, baseline, Figure::kAtLeast, atLeast);
  f.throughput = true;
  return f;
}

Figure Bound(const std::string& label, const std::string& measured, const std::string& counter,
             double boundMs, Figure::Goal goal, double target) {
  Figure f = Ratio(label, measured, std::string(), goal, target);
  f.counter = counter;
  f.bound = boundMs;
  return f;
}

bool SmokeRun() {
  const char* smoke = std::getenv("QEL_BENCH_SMOKE");
  return smoke != nullptr && std::strcmp(smoke, "0") != 0 && *smoke != '\0';
}

int RunBenchmarksWithFigures(int argc, char** argv, const std::vector<Figure>& figures) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  int status = reporter.AnyFailed() ? 1 : 0;
  std::printf("\n%-58s %12s %12s %8s  %s\n", "figure", "measured", "baseline", "ratio", "target");
  for (const Figure& f : figures) {
    if (!reporter.Ran(f.measured) || (!f.baseline.empty() && !reporter.Ran(f.baseline))) continue;
    double measured = 0;
    double baseline = 0;
    bool ok = false;
    if (!f.counter.empty()) {
      ok = reporter.Counter(f.measured, f.counter, &measured);
      measured *= 1e6;  // milliseconds
      baseline = f.bound * 1e6;
    } else if (f.baseline.empty()) {
      ok = reporter.Time(f.measured, &measured);
      baseline = f.bound * 1e6;
    } else {
      ok = reporter.Time(f.measured, &measured) && reporter.Time(f.baseline, &baseline);
    }
    if (!ok || measured <= 0 || baseline <= 0) {
      std::printf("%-58s %12s\n", f.label.c_str(), "no result");
      status = 1;
      continue;
    }
    const double ratio = f.throughput ? baseline / measured : measured / baseline;
    char target[48] = "";
    const char* verdict = "";
    if (f.goal == Figure::kAtMost) {
      std::snprintf(target, sizeof target, "<= %.2f", f.target);
      verdict = ratio <= f.target ? "met" : "MISSED";
    } else if (f.goal == Figure::kAtLeast) {
      std::snprintf(target, sizeof target, ">= %.2f", f.target);
      verdict = ratio >= f.target ? "met" : "MISSED";
    }
    std::printf("%-58s %12s %12s %8.3f  %s %s\n", f.label.c_str(), Format(measured).c_str(),
                Format(baseline).c_str(), ratio, target, verdict);
  }
  std::fflush(stdout);
  return status;
}
