// Compares the benchmarks of two built trees: this one and another (an older commit, built by
// scripts/bench.sh --compare). Both trees' programs are run as plain Google Benchmark programs,
// which older trees' programs are as well, in rounds that alternate between the trees (this,
// other; then other, this; ...), so that both see the same machine. Per round each benchmark's
// time in this tree is divided by its time in the other: the median over the rounds, with its
// spread, says whether it moved. This tree's figures are computed for both trees from the same
// runs, and the instruction figures are counted under callgrind for both, with this tree's
// definitions.
//
// Usage: bench_compare --this DIR --other DIR [--other-name NAME] [--rounds N] [--all]
//                      [--filter REGEX]
// DIR is a build folder with bench/benchmarks.txt. bench_plugin (slow paths with fixed bounds,
// some 25 s a run) is left out unless --all is given.
#include <json/reader.h>
#include <json/value.h>
#include <regex.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"

namespace {

constexpr const char* kRoundMinTime = "0.1";
// A time ratio within this of 1 is "same" whatever its spread.
constexpr double kTimeTolerance = 0.05;
// Instruction counts are exact; this leaves room for what allocator state adds or saves.
constexpr double kInstructionTolerance = 0.01;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs a shell command; its standard output, or false when it failed to run or exit 0.
bool Capture(const std::string& command, std::string* out) {
  out->clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
  return pclose(pipe) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// "BM_ReportConnected/manual_time" and "BM_LoginTicketRoundTrip/iterations:200/..." name the
// same benchmark in every tree by what comes before the first '/'.
std::string BaseName(const std::string& name) { return name.substr(0, name.find('/')); }

struct Tree {
  std::string name;
  std::string dir;
  std::set<std::string> programs;
  std::string Program(const std::string& p) const { return dir + "/bench/" + p; }
};

bool ReadPrograms(Tree& tree) {
  std::ifstream in(tree.dir + "/bench/benchmarks.txt");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) tree.programs.insert(line);
  }
  return true;
}

std::set<std::string> ListBenchmarks(const std::string& program) {
  std::set<std::string> names;
  std::string out;
  Capture(Quote(program) + " --benchmark_list_tests 2>/dev/null", &out);
  for (const std::string& line : Lines(out)) {
    if (line.empty()) break;  // older programs print their figure table after the list
    if (line.find_first_of(" \t") == std::string::npos) names.insert(BaseName(line));
  }
  return names;
}

struct Measurement {
  double ns = 0;  // per iteration
  std::map<std::string, double> counters;
};
using RoundResult = std::map<std::string, Measurement>;  // by base name

double ToNanoseconds(double value, const std::string& unit) {
  if (unit == "us") return value * 1e3;
  if (unit == "ms") return value * 1e6;
  if (unit == "s") return value * 1e9;
  return value;
}

bool RunRound(const std::string& program, const std::string& filter, const std::string& json,
              RoundResult* result, std::string* error) {
  const std::string command = Quote(program) + " --benchmark_filter=" + Quote(filter) +
                              " --benchmark_min_time=" + kRoundMinTime +
                              " --benchmark_out=" + Quote(json) +
                              " --benchmark_out_format=json >/dev/null 2>&1";
  std::string ignored;
  Capture(command, &ignored);  // an older program's exit status also reflects its targets
  std::ifstream in(json);
  Json::Value root;
  Json::Reader reader;
  std::stringstream text;
  text << in.rdbuf();
  if (!reader.parse(text.str(), root) || !root["benchmarks"].isArray()) {
    *error = program + " gave no results";
    return false;
  }
  for (const Json::Value& b : root["benchmarks"]) {
    if (b["run_type"].asString() != "iteration") continue;
    const std::string name = BaseName(b["name"].asString());
    if (b["error_occurred"].asBool()) {
      *error = program + ": " + name + ": " + b["error_message"].asString();
      return false;
    }
    Measurement& m = (*result)[name];
    m.ns = ToNanoseconds(b["real_time"].asDouble(), b["time_unit"].asString());
    for (const char* counter : {"p50_ms", "p99_ms"}) {
      if (b.isMember(counter)) m.counters[counter] = b[counter].asDouble();
    }
  }
  return true;
}

struct FigureDef {
  std::string kind, label, measured, baseline, goal;
  double target = 0, fraction = 0, boundMs = 0;
};

std::vector<FigureDef> ListFigures(const std::string& program) {
  std::vector<FigureDef> figures;
  std::string out;
  if (!Capture(Quote(program) + " --qel_list_figures 2>/dev/null", &out)) return figures;
  for (const std::string& line : Lines(out)) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 8) continue;
    FigureDef d;
    d.kind = f[0];
    d.label = f[1];
    d.measured = f[2];
    d.baseline = f[3];
    d.goal = f[4];
    d.target = std::atof(f[5].c_str());
    d.fraction = std::atof(f[6].c_str());
    d.boundMs = std::atof(f[7].c_str());
    figures.push_back(d);
  }
  return figures;
}

// A figure's value in one round of one tree; false when that tree lacks a side of it.
bool FigureValue(const FigureDef& f, const RoundResult& round, double* value) {
  auto m = round.find(f.measured);
  if (m == round.end()) return false;
  if (f.kind == "percentile") {
    const char* counter = f.fraction >= 0.9 ? "p99_ms" : "p50_ms";
    auto mc = m->second.counters.find(counter);
    if (mc == m->second.counters.end()) return false;
    double base = f.boundMs;
    if (!f.baseline.empty()) {
      auto b = round.find(f.baseline);
      if (b == round.end() || !b->second.counters.count(counter)) return false;
      base = b->second.counters.at(counter);
    }
    if (base <= 0) return false;
    *value = mc->second / base;
    return true;
  }
  auto b = round.find(f.baseline);
  if (b == round.end() || m->second.ns <= 0 || b->second.ns <= 0) return false;
  *value = f.kind == "throughput" ? b->second.ns / m->second.ns : m->second.ns / b->second.ns;
  return true;
}

// "same" when the ratio is within the tolerance of 1 (or, for times, within its spread);
// else `less` or `more`, or "unstable" for times whose spread is too wide to tell.
std::string Moved(const Summary& s, double tolerance, bool exact, const char* less,
                  const char* more) {
  const double off = s.median - 1;
  if (std::fabs(off) <= tolerance || (!exact && std::fabs(off) <= s.spread)) return "same";
  if (!exact && s.spread > kUnstableSpread) return "unstable";
  return off < 0 ? less : more;
}

std::string FormatTime(double ns) {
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

struct InstructionRow {
  bool ok = false;
  double measured = 0;
  double ratio = 0;
  std::string why;
};

std::map<std::string, InstructionRow> CountInstructions(const std::string& thisProgram,
                                                        const std::string& target) {
  std::map<std::string, InstructionRow> rows;
  std::string out;
  Capture(Quote(thisProgram) + " --qel_tsv --qel_instructions=" + Quote(target) + " 2>/dev/null",
          &out);
  for (const std::string& line : Lines(out)) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 4 || f[0] != "figure" || f[1] != "instructions") continue;
    InstructionRow& r = rows[f[2]];
    if (f[3] == "failed") {
      r.why = f.size() > 4 ? f[4] : "failed";
      continue;
    }
    if (f.size() < 10) continue;
    r.ok = true;
    r.ratio = std::atof(f[3].c_str());
    r.measured = std::atof(f[8].c_str());
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  Tree self{"this tree", "", {}};
  Tree other{"other", "", {}};
  int rounds = 6;
  bool all = false;
  std::string filterSpec;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      return a == flag && i + 1 < argc ? argv[++i] : nullptr;
    };
    if (const char* v = value("--this")) {
      self.dir = v;
    } else if (const char* v2 = value("--other")) {
      other.dir = v2;
    } else if (const char* v3 = value("--other-name")) {
      other.name = v3;
    } else if (const char* v4 = value("--rounds")) {
      rounds = std::max(1, std::atoi(v4));
    } else if (const char* v5 = value("--filter")) {
      filterSpec = v5;
    } else if (a == "--all") {
      all = true;
    } else {
      std::fprintf(stderr, "bench_compare: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (self.dir.empty() || other.dir.empty() || !ReadPrograms(self) || !ReadPrograms(other)) {
    std::fprintf(stderr,
                 "bench_compare: --this and --other must be build folders with benchmarks\n");
    return 2;
  }
  regex_t filter;
  const bool filtered = !filterSpec.empty();
  if (filtered && regcomp(&filter, filterSpec.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    std::fprintf(stderr, "bench_compare: bad --filter\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qel-compare-XXXXXX";
  if (mkdtemp(&scratch[0]) == nullptr) return 2;

  int status = 0;
  bool hostPathSeen = false;
  bool hostPathMoved = false;
  std::string hostPathVerdict;
  for (const std::string& program : self.programs) {
    if (!other.programs.count(program)) {
      std::printf("\n== %s: not in %s, not comparable\n", program.c_str(), other.name.c_str());
      continue;
    }
    if (program == "bench_plugin" && !all) {
      std::printf("\n== %s: left out (slow paths with fixed bounds; --all includes it)\n",
                  program.c_str());
      continue;
    }
    const std::set<std::string> mine = ListBenchmarks(self.Program(program));
    const std::set<std::string> theirs = ListBenchmarks(other.Program(program));
    std::vector<std::string> common;
    std::vector<std::string> onlyMine;
    std::vector<std::string> onlyTheirs;
    for (const std::string& n : mine) {
      if (filtered && regexec(&filter, n.c_str(), 0, nullptr, 0) != 0) continue;
      (theirs.count(n) ? common : onlyMine).push_back(n);
    }
    for (const std::string& n : theirs) {
      if (filtered && regexec(&filter, n.c_str(), 0, nullptr, 0) != 0) continue;
      if (!mine.count(n)) onlyTheirs.push_back(n);
    }
    std::printf("\n== %s\n", program.c_str());
    for (const std::string& n : onlyMine) {
      std::printf("%s: only in this tree, not comparable\n", n.c_str());
    }
    for (const std::string& n : onlyTheirs) {
      std::printf("%s: only in %s, not comparable\n", n.c_str(), other.name.c_str());
    }
    if (common.empty()) continue;
    std::string regex = "^(";
    for (size_t i = 0; i < common.size(); ++i) regex += (i ? "|" : "") + common[i];
    regex += ")(/|$)";

    std::vector<RoundResult> mineRounds;
    std::vector<RoundResult> theirRounds;
    bool failed = false;
    for (int r = 0; r < rounds && !failed; ++r) {
      RoundResult a;
      RoundResult b;
      std::string error;
      const std::string json = scratch + "/" + program + ".json";
      // Alternating order: a drift of the machine during a round falls on both trees alike.
      const bool ok = r % 2 == 0 ? RunRound(self.Program(program), regex, json, &a, &error) &&
                                       RunRound(other.Program(program), regex, json, &b, &error)
                                 : RunRound(other.Program(program), regex, json, &b, &error) &&
                                       RunRound(self.Program(program), regex, json, &a, &error);
      if (!ok) {
        std::printf("round %d failed: %s\n", r + 1, error.c_str());
        failed = true;
        status = 1;
        break;
      }
      mineRounds.push_back(a);
      theirRounds.push_back(b);
    }
    if (failed) continue;

    std::printf("%-34s %12s %12s %12s %8s  %s\n", "benchmark (median of rounds)", "this tree",
                other.name.c_str(), "this/other", "spread", "moved");
    for (const std::string& n : common) {
      std::vector<double> ratios, a, b;
      for (size_t r = 0; r < mineRounds.size(); ++r) {
        const double x = mineRounds[r][n].ns;
        const double y = theirRounds[r][n].ns;
        if (x <= 0 || y <= 0) continue;
        ratios.push_back(x / y);
        a.push_back(x);
        b.push_back(y);
      }
      if (ratios.empty()) {
        std::printf("%-34s no times\n", n.c_str());
        continue;
      }
      const Summary s = Summarize(ratios);
      const std::string moved = Moved(s, kTimeTolerance, false, "faster", "SLOWER");
      std::printf("%-34s %12s %12s %12.3f %7.1f%%  %s\n", n.c_str(),
                  FormatTime(Summarize(a).median).c_str(), FormatTime(Summarize(b).median).c_str(),
                  s.median, s.spread * 100, moved.c_str());
      if (n == "BM_HostArmyDelivery") {
        hostPathSeen = true;
        hostPathMoved |= moved != "same";
        char text[160];
        std::snprintf(text, sizeof text, "time this/%s %.3f +-%.1f%% (%s)", other.name.c_str(),
                      s.median, s.spread * 100, moved.c_str());
        hostPathVerdict = text;
      }
    }

    const std::vector<FigureDef> figures = ListFigures(self.Program(program));
    bool header = false;
    for (const FigureDef& f : figures) {
      if (f.kind == "instructions") continue;
      std::vector<double> a, b;
      for (size_t r = 0; r < mineRounds.size(); ++r) {
        double x = 0;
        double y = 0;
        if (FigureValue(f, mineRounds[r], &x)) a.push_back(x);
        if (FigureValue(f, theirRounds[r], &y)) b.push_back(y);
      }
      if (!header) {
        std::printf("%-58s %15s %15s %8s\n", "figure (this tree's, from the same rounds)",
                    "this tree", other.name.c_str(), "ratio");
        header = true;
      }
      if (a.empty() || b.empty()) {
        std::printf("%-58s not comparable: %s lacks %s\n", f.label.c_str(),
                    a.empty() ? "this tree" : other.name.c_str(),
                    (f.baseline.empty() ? f.measured : f.measured + " or " + f.baseline).c_str());
        continue;
      }
      const Summary sa = Summarize(a);
      const Summary sb = Summarize(b);
      char ca[32], cb[32];
      std::snprintf(ca, sizeof ca, "%.3f +-%.0f%%", sa.median, sa.spread * 100);
      std::snprintf(cb, sizeof cb, "%.3f +-%.0f%%", sb.median, sb.spread * 100);
      std::printf("%-58s %15s %15s %8.3f\n", f.label.c_str(), ca, cb, sa.median / sb.median);
    }

    bool anyInstructions = false;
    for (const FigureDef& f : figures) anyInstructions |= f.kind == "instructions";
    if (!anyInstructions) continue;
    const auto mineCounts = CountInstructions(self.Program(program), self.Program(program));
    const auto theirCounts = CountInstructions(self.Program(program), other.Program(program));
    std::printf("%-58s %15s %15s %8s  %s\n", "instructions per call (callgrind)", "this tree",
                other.name.c_str(), "ratio", "moved");
    for (const FigureDef& f : figures) {
      if (f.kind != "instructions") continue;
      auto m = mineCounts.find(f.label);
      auto t = theirCounts.find(f.label);
      const bool mineOk = m != mineCounts.end() && m->second.ok;
      const bool theirOk = t != theirCounts.end() && t->second.ok;
      if (!mineOk || !theirOk) {
        const std::string why = !mineOk ? (m != mineCounts.end() ? m->second.why : "no result")
                                        : (t != theirCounts.end() ? t->second.why : "no result");
        std::printf("%-58s not comparable: %s\n", f.label.c_str(), why.c_str());
        continue;
      }
      Summary s;
      s.median = m->second.measured / t->second.measured;
      const std::string moved = Moved(s, kInstructionTolerance, true, "fewer", "MORE");
      std::printf("%-58s %15.0f %15.0f %8.3f  %s\n", f.label.c_str(), m->second.measured,
                  t->second.measured, s.median, moved.c_str());
      if (f.label == "instructions: army delivery / BuildArmyUnits") {
        hostPathMoved |= moved != "same";
        char text[200];
        std::snprintf(text, sizeof text, "; instructions per delivery %.0f / %.0f = %.3f (%s)",
                      m->second.measured, t->second.measured, s.median, moved.c_str());
        hostPathVerdict += text;
      }
    }
  }
  if (hostPathSeen) {
    std::printf("\nhost path (army delivery, BM_HostArmyDelivery): %s against %s: %s\n",
                hostPathMoved ? "MOVED" : "not moved", other.name.c_str(), hostPathVerdict.c_str());
  } else {
    std::printf(
        "\nhost path: not compared (BM_HostArmyDelivery not in both trees or filtered out)\n");
  }
  std::string removeCommand = "rm -rf " + Quote(scratch);
  if (std::system(removeCommand.c_str()) != 0) status = 1;
  if (filtered) regfree(&filter);
  return status;
}
