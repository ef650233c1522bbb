// Compares the benchmarks of two built trees: this one and another (another commit, built by
// scripts/bench.sh --compare), so that both see the same machine:
// - when both trees' programs serve bodies on request (--qel_serve), batch by batch: each
//   benchmark runs in pairs of one batch in this tree and one in the other, in alternating
//   order, and the ratio this / other is taken per pair; each of this tree's figures is taken
//   in both trees in the same pairs;
// - with an older tree, whose programs are plain Google Benchmark programs only, in rounds of
//   whole runs that alternate between the trees; the ratio is taken per round.
// The median over the pairs or rounds, with its spread, says whether a benchmark moved. The
// instruction figures are counted under callgrind for both trees with this tree's definitions.
//
// Usage: bench_compare --this DIR --other DIR [--other-name NAME] [--pairs N] [--rounds N]
//                      [--all] [--filter REGEX]
// DIR is a build folder with bench/benchmarks.txt. bench_plugin (slow paths with fixed bounds,
// some 25 s a run) is left out unless --all is given.
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <regex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

// Seconds for each benchmark in a whole run, kept as text because it is pasted into the command
// line.
constexpr const char* kRoundMinTime = "0.1";
// A time ratio within this of 1 is "same" whatever its spread.
constexpr double kTimeTolerance = 0.05;
// Instruction counts are exact; this leaves room for what allocator state adds or saves.
constexpr double kInstructionTolerance = 0.01;

// Makes one shell word of any text. A single quote has to close the quoted part, appear escaped
// and open it again: it's becomes 'it'\''s'.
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
  // The output read so far stays in *out even when the result is false, and some callers use it
  // without looking at the result. The command goes through the shell, so paths in it must pass
  // through Quote.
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

// Empty fields are kept, so positions stay fixed: "a<tab><tab>b" gives "a", "" and "b". Even an
// empty line gives one field, which is why callers may read the first without a check.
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

// Only a missing or unreadable list is a failure. An empty one succeeds and leaves nothing to
// compare.
bool ReadPrograms(Tree& tree) {
  std::ifstream in(tree.dir + "/bench/benchmarks.txt");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) tree.programs.insert(line);
  }
  return true;
}

// A program that cannot be run gives an empty set, so the other tree's benchmarks are then
// reported as found on one side only. Variants with different arguments collapse into one base
// name.
std::set<std::string> ListBenchmarks(const std::string& program) {
  std::set<std::string> names;
  std::string out;
  Capture(Quote(program) + " --benchmark_list_tests 2>/dev/null", &out);
  for (const std::string& line : Lines(out)) {
    if (line.empty()) break;  // older programs print their figure table after the list
    // A benchmark name holds no blanks here, so a line with a space or tab is taken for other
    // output.
    if (line.find_first_of(" \t") == std::string::npos) names.insert(BaseName(line));
  }
  return names;
}

// A default Measurement has 0 ns, which later steps read as "no time" and leave out of the ratios.
struct Measurement {
  double ns = 0;  // per iteration
  std::map<std::string, double> counters;
};
using RoundResult = std::map<std::string, Measurement>;  // by base name

// 1.5 with "ms" gives 1500000. A unit that is not listed, "ns" among them, leaves the value as it
// is.
double ToNanoseconds(double value, const std::string& unit) {
  if (unit == "us") return value * 1e3;
  if (unit == "ms") return value * 1e6;
  if (unit == "s") return value * 1e9;
  return value;
}

// Success is judged by the JSON file and not by the exit status. Results are added to *result by
// base name, so the caller passes an empty one for each round.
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
    // Aggregate entries such as mean or median repeat the same runs and would overwrite the plain
    // result of that name.
    if (b["run_type"].asString() != "iteration") continue;
    const std::string name = BaseName(b["name"].asString());
    if (b["error_occurred"].asBool()) {
      *error = program + ": " + name + ": " + b["error_message"].asString();
      return false;
    }
    // Variants that share a base name share this entry, and the last one in the file sets its
    // time.
    Measurement& m = (*result)[name];
    m.ns = ToNanoseconds(b["real_time"].asDouble(), b["time_unit"].asString());
    for (const char* counter : {"p50_ms", "p99_ms"}) {
      // A counter that is absent stays out of the map, so that FigureValue can tell a missing
      // percentile from a zero one.
      if (b.isMember(counter)) m.counters[counter] = b[counter].asDouble();
    }
  }
  return true;
}

// One line of --qel_list_figures. measured and baseline are benchmark base names. A percentile
// figure may leave baseline empty, and boundMs then takes its place as the divisor.
struct FigureDef {
  std::string kind, label, measured, baseline, goal;
  double target = 0, fraction = 0, boundMs = 0;
};

// A program that does not know the option or fails gives no figures, and the comparison then
// consists of times alone.
std::vector<FigureDef> ListFigures(const std::string& program) {
  std::vector<FigureDef> figures;
  std::string out;
  if (!Capture(Quote(program) + " --qel_list_figures 2>/dev/null", &out)) return figures;
  for (const std::string& line : Lines(out)) {
    const std::vector<std::string> f = Fields(line);
    // The eight fields are read by position, so a shorter line is skipped as something other than
    // a figure.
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
    // Whole runs report just these two percentiles, so the fraction picks the nearer one: 0.99
    // reads p99_ms and 0.5 reads p50_ms.
    const char* counter = f.fraction >= 0.9 ? "p99_ms" : "p50_ms";
    auto mc = m->second.counters.find(counter);
    if (mc == m->second.counters.end()) return false;
    double base = f.boundMs;
    if (!f.baseline.empty()) {
      auto b = round.find(f.baseline);
      if (b == round.end() || !b->second.counters.count(counter)) return false;
      base = b->second.counters.at(counter);
    }
    // No ratio can be formed without a positive divisor, be it the bound or the baseline's
    // percentile.
    if (base <= 0) return false;
    *value = mc->second / base;
    return true;
  }
  // Times are turned over for throughput so that more is better: 200 ns measured against a
  // baseline of 600 ns gives 3.0 as throughput and 0.333 as a plain time ratio.
  auto b = round.find(f.baseline);
  if (b == round.end() || m->second.ns <= 0 || b->second.ns <= 0) return false;
  *value = f.kind == "throughput" ? b->second.ns / m->second.ns : m->second.ns / b->second.ns;
  return true;
}

// "same" when the ratio is within the tolerance of 1 (or, for times, within its spread);
// else `less` or `more`, or "unstable" for times whose spread is too wide to tell.
std::string Moved(const Summary& s, double tolerance, bool exact, const char* less,
                  const char* more) {
  // With a tolerance of 0.05, a median of 1.08 and a spread of 0.10 give "same", since the shift
  // is within the noise. A spread of 0.03 lets the shift count, unless that is already above
  // kUnstableSpread. The order matters: a wide spread is called unstable only once the shift
  // exceeds it. Exact values skip both spread tests.
  const double off = s.median - 1;
  if (std::fabs(off) <= tolerance || (!exact && std::fabs(off) <= s.spread)) return "same";
  if (!exact && s.spread > kUnstableSpread) return "unstable";
  return off < 0 ? less : more;
}

// ok stays false until a complete line was read; why then holds the reason, if the program gave
// one.
struct InstructionRow {
  bool ok = false;
  double measured = 0;
  double ratio = 0;
  std::string why;
};

// This tree's program does the counting even when the target is the other tree's, so both counts
// rest on the same definitions. The rows are keyed by figure label.
std::map<std::string, InstructionRow> CountInstructions(const std::string& thisProgram,
                                                        const std::string& target) {
  std::map<std::string, InstructionRow> rows;
  std::string out;
  Capture(Quote(thisProgram) + " --qel_tsv --qel_instructions=" + Quote(target) + " 2>/dev/null",
          &out);
  for (const std::string& line : Lines(out)) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 4 || f[0] != "figure" || f[1] != "instructions") continue;
    // Field 2 is the label. Field 3 is either the ratio or the word "failed" with the reason after
    // it, and field 8 is the measured count.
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

// One tree's program serving bodies on request (--qel_serve), through two pipes.
class Server {
 public:
  // Ends the program on every way out of the owner's scope, early returns after a failure
  // included.
  ~Server() { Close(); }
  // False when the program could not be started or did not get ready.
  bool Start(const std::string& program, const std::string& log) {
    // in carries requests to the program's standard input, out carries its replies back. Element 0
    // of each is the read end and element 1 the write end.
    int in[2];
    int out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      // The copies on 0 and 1 are what the program uses. Left open, its own write end of the
      // request pipe would keep it from ever seeing end of input.
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execl(program.c_str(), program.c_str(), "--qel_serve", static_cast<char*>(nullptr));
      // _exit leaves the stdio buffers copied by fork unflushed; exit would print this program's
      // pending output a second time.
      _exit(127);
    }
    // The parent drops the child's ends. Were out[1] kept open here, a read after the program's
    // death would block instead of ending.
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      close(in[1]);
      close(out[0]);
      return false;
    }
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    std::string line;
    // The first line must be exactly "ready". A program that ends at once or prints something else
    // is refused here, and Close, through the destructor if not sooner, clears up what was opened.
    return to_ != nullptr && from_ != nullptr && ReadLine(&line) && line == "ready";
  }
  // Sends one request; the reply after "ok ", or false with the reason in *reply.
  bool Request(const std::string& request, std::string* reply) {
    // The flush is needed because the stream is buffered: otherwise the program would wait for the
    // request while this side waits for the reply. A write to a dead program returns an error
    // since main ignores SIGPIPE.
    if (to_ == nullptr || std::fprintf(to_, "%s\n", request.c_str()) < 0 || std::fflush(to_) != 0) {
      *reply = "the program is gone";
      return false;
    }
    std::string line;
    if (!ReadLine(&line)) {
      *reply = "the program is gone";
      return false;
    }
    // "ok 12.5" yields "12.5" and "error no such body" yields "no such body". Any other line is
    // passed on whole as the reason.
    if (line.compare(0, 3, "ok ") == 0) {
      *reply = line.substr(3);
      return true;
    }
    *reply = line.compare(0, 6, "error ") == 0 ? line.substr(6) : line;
    return false;
  }
  // The request side is ended first, so the program has its "quit" before the wait for it begins;
  // waiting first would block both. Each member is reset once released, so a second call does
  // nothing.
  void Close() {
    if (to_ != nullptr) {
      std::fprintf(to_, "quit\n");
      std::fclose(to_);
      to_ = nullptr;
    }
    if (from_ != nullptr) {
      std::fclose(from_);
      from_ = nullptr;
    }
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  // True for a complete line only; text cut off by the end of the stream counts as failure. c is
  // an int so that EOF differs from every byte value.
  bool ReadLine(std::string* line) {
    line->clear();
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    return c == '\n';
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// rounds is used for whole runs and pairs for batches on request; which of them applies is decided
// for each program.
struct Options {
  int rounds = 6;
  int pairs = 21;
  bool all = false;
  bool filtered = false;  // --filter was given
};

// A figure none of whose benchmarks the filter kept is left out, not called not comparable.
bool FilteredOut(const FigureDef& f, const std::vector<std::string>& common,
                 const Options& options) {
  auto in = [&](const std::string& n) {
    return std::find(common.begin(), common.end(), n) != common.end();
  };
  // One side within the filter is enough to keep the figure. An empty baseline is never among the
  // common names, so such a figure depends on its measured side.
  return options.filtered && !in(f.measured) && !in(f.baseline);
}

// What the last line says about the host path.
struct HostPath {
  // Set by Time alone, so the closing line treats the host path as compared only if it has a time
  // ratio; instruction counts by themselves do not suffice.
  bool seen = false;
  bool moved = false;
  std::string text;
  void Time(const Summary& s, const std::string& moved, const std::string& other) {
    seen = true;
    // An "unstable" verdict also counts as moved, and a later "same" does not take it back.
    this->moved |= moved != "same";
    char line[160];
    std::snprintf(line, sizeof line, "time this/%s %.3f +-%.1f%% (%s)", other.c_str(), s.median,
                  s.spread * 100, moved.c_str());
    // Put in front, so the time comes first whichever of the two methods ran first; the
    // instruction part brings its own "; ".
    text = line + text;
  }
  void Instructions(double mine, double theirs, const std::string& moved) {
    this->moved |= moved != "same";
    char line[200];
    std::snprintf(line, sizeof line, "; instructions per delivery %.0f / %.0f = %.3f (%s)", mine,
                  theirs, mine / theirs, moved.c_str());
    text += line;
  }
};

// Both names are compared for equality, the first with a benchmark's base name and the second with
// a figure's label. Renaming either in the benchmark program without changing it here drops it
// from the closing line.
constexpr const char* kHostPathBenchmark = "BM_HostArmyDelivery";
constexpr const char* kHostPathInstructions = "instructions: army delivery / BuildArmyUnits";

void PrintTimeHeader(const std::string& other, const char* unit) {
  std::printf("%-34s %12s %12s %12s %8s  %s\n", unit, "this tree", other.c_str(), "this/other",
              "spread", "moved");
}

// The verdict rests on the median of the ratios, not on the ratio of the medians. Times 10, 20, 30
// against 10, 10, 60 give ratios 1, 2 and 0.5, so the median is 1, while the medians 20 and 10
// would suggest 2. Equal indexes must therefore come from the same pair or round.
void PrintTimeRow(const std::string& name, const std::vector<double>& mine,
                  const std::vector<double>& theirs, const std::string& other, HostPath* host) {
  std::vector<double> ratios;
  for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    // A zero stands for a missing time; the whole pair is dropped, so the remaining ratios still
    // match up.
    if (mine[i] > 0 && theirs[i] > 0) ratios.push_back(mine[i] / theirs[i]);
  }
  if (ratios.empty()) {
    std::printf("%-34s no times\n", name.c_str());
    return;
  }
  const Summary s = Summarize(ratios);
  const std::string moved = Moved(s, kTimeTolerance, false, "faster", "SLOWER");
  std::printf("%-34s %12s %12s %12.3f %7.1f%%  %s\n", name.c_str(),
              FormatNanoseconds(Summarize(mine).median).c_str(),
              FormatNanoseconds(Summarize(theirs).median).c_str(), s.median, s.spread * 100,
              moved.c_str());
  if (name == kHostPathBenchmark) host->Time(s, moved, other);
}

void PrintFigureHeader(const std::string& other, const char* what) {
  std::printf("%-58s %15s %15s %8s\n", what, "this tree", other.c_str(), "ratio");
}

// An empty vector means that the tree gave no value for the figure. Unlike in the time rows, the
// last column is the ratio of the two medians, as each value is already a ratio taken within one
// tree.
void PrintFigureRow(const FigureDef& f, const std::vector<double>& mine,
                    const std::vector<double>& theirs, const std::string& other) {
  if (mine.empty() || theirs.empty()) {
    std::printf("%-58s not comparable: %s lacks %s\n", f.label.c_str(),
                mine.empty() ? "this tree" : other.c_str(),
                (f.baseline.empty() ? f.measured : f.measured + " or " + f.baseline).c_str());
    return;
  }
  const Summary a = Summarize(mine);
  const Summary b = Summarize(theirs);
  char ca[32], cb[32];
  std::snprintf(ca, sizeof ca, "%.3f +-%.0f%%", a.median, a.spread * 100);
  std::snprintf(cb, sizeof cb, "%.3f +-%.0f%%", b.median, b.spread * 100);
  std::printf("%-58s %15s %15s %8.3f\n", f.label.c_str(), ca, cb, a.median / b.median);
}

// Older trees: whole runs of both programs in alternating rounds.
bool CompareRounds(const std::string& program, const Tree& self, const Tree& other,
                   const std::vector<std::string>& common, const std::vector<FigureDef>& figures,
                   const std::string& scratch, const Options& options, HostPath* host) {
  // BM_A and BM_B give "^(BM_A|BM_B)(/|$)". The ending admits variants such as BM_A/8 but keeps
  // out BM_AB, which merely begins the same way.
  std::string regex = "^(";
  for (size_t i = 0; i < common.size(); ++i) regex += (i ? "|" : "") + common[i];
  regex += ")(/|$)";
  std::vector<RoundResult> mineRounds;
  std::vector<RoundResult> theirRounds;
  std::printf("(%s does not serve bodies on request: %d rounds of whole runs)\n",
              other.name.c_str(), options.rounds);
  for (int r = 0; r < options.rounds; ++r) {
    RoundResult a;
    RoundResult b;
    std::string error;
    // Both trees write to the same file, which works because RunRound has read one result before
    // the next run starts.
    const std::string json = scratch + "/" + program + ".json";
    // Alternating order: a drift of the machine during a round falls on both trees alike.
    const bool ok = r % 2 == 0 ? RunRound(self.Program(program), regex, json, &a, &error) &&
                                     RunRound(other.Program(program), regex, json, &b, &error)
                               : RunRound(other.Program(program), regex, json, &b, &error) &&
                                     RunRound(self.Program(program), regex, json, &a, &error);
    if (!ok) {
      std::printf("round %d failed: %s\n", r + 1, error.c_str());
      return false;
    }
    // Added together, so index r means the same round in both vectors.
    mineRounds.push_back(a);
    theirRounds.push_back(b);
  }
  PrintTimeHeader(other.name, "benchmark (median of rounds)");
  for (const std::string& n : common) {
    std::vector<double> a, b;
    for (size_t r = 0; r < mineRounds.size(); ++r) {
      // The lookup inserts an empty Measurement for a benchmark missing from a round; its 0 ns
      // makes PrintTimeRow drop that round.
      a.push_back(mineRounds[r][n].ns);
      b.push_back(theirRounds[r][n].ns);
    }
    PrintTimeRow(n, a, b, other.name, host);
  }
  bool header = false;
  for (const FigureDef& f : figures) {
    if (f.kind == "instructions" || FilteredOut(f, common, options)) continue;
    // Printed with the first figure that is kept, so a program without any shows no bare heading.
    if (!header) PrintFigureHeader(other.name, "figure (this tree's, from the same rounds)");
    header = true;
    std::vector<double> a, b;
    for (size_t r = 0; r < mineRounds.size(); ++r) {
      double x = 0;
      double y = 0;
      // Values are collected for each tree on its own. A tree that lacks a side ends up with an
      // empty vector, which PrintFigureRow reports as not comparable.
      if (FigureValue(f, mineRounds[r], &x)) a.push_back(x);
      if (FigureValue(f, theirRounds[r], &y)) b.push_back(y);
    }
    PrintFigureRow(f, a, b, other.name);
  }
  return true;
}

// kCannot is no error: nothing was measured yet and main turns to whole runs. kFailed means that a
// comparison broke off, and it sets the exit status.
enum class Served { kDone, kFailed, kCannot };

// Both trees serve: batch by batch.
Served CompareServed(const std::string& program, const Tree& self, const Tree& other,
                     const std::vector<std::string>& common, const std::vector<FigureDef>& figures,
                     const std::string& scratch, const Options& options, HostPath* host) {
  // Both programs stay up for the whole comparison, so their batches can alternate without a new
  // start each time. The destructors end them on every return.
  Server mine;
  Server theirs;
  if (!mine.Start(self.Program(program), scratch + "/" + program + ".this.log") ||
      !theirs.Start(other.Program(program), scratch + "/" + program + ".other.log")) {
    return Served::kCannot;
  }
  // Benchmarks behind percentile figures are fetched as samples further down, so the batch timing
  // leaves them out.
  std::set<std::string> distributions;
  for (const FigureDef& f : figures) {
    if (f.kind != "percentile") continue;
    distributions.insert(f.measured);
    if (!f.baseline.empty()) distributions.insert(f.baseline);
  }
  // Each tree's own calibrated count, kept as the text it replied with and sent back unchanged in
  // "run". The two may differ, since the times compared are per iteration.
  std::map<std::string, std::pair<std::string, std::string>> iterations;  // this, other
  std::string reply;
  std::string error;
  auto calibrated = [&](const std::string& body) {
    // Each body is calibrated once, and figures that share it with a time row or with one another
    // reuse the counts.
    if (iterations.count(body)) return true;
    std::string a, b;
    if (!mine.Request("calibrate " + body, &a)) {
      error = "this tree: " + body + ": " + a;
      return false;
    }
    if (!theirs.Request("calibrate " + body, &b)) {
      error = other.name + ": " + body + ": " + b;
      return false;
    }
    iterations[body] = {a, b};
    return true;
  };
  // One batch of `body` in one tree: ns per iteration, or -1.
  auto run = [&](Server& server, bool isMine, const std::string& body) {
    // Needs a successful calibrated(body) first; otherwise the lookup would insert empty counts
    // and the request would carry no number.
    const std::string& n = isMine ? iterations[body].first : iterations[body].second;
    if (!server.Request("run " + body + " " + n, &reply)) {
      error = (isMine ? std::string("this tree") : other.name) + ": " + body + ": " + reply;
      return -1.0;
    }
    return std::atof(reply.c_str());
  };

  PrintTimeHeader(other.name, "benchmark (median of pairs)");
  for (const std::string& body : common) {
    if (distributions.count(body)) continue;
    if (!calibrated(body)) {
      std::printf("%-34s failed: %s\n", body.c_str(), error.c_str());
      return Served::kFailed;
    }
    std::vector<double> a, b;
    for (int k = 0; k < options.pairs; ++k) {
      // Even k runs this tree first and the other second, and z just takes over x. Odd k leaves x
      // at -1, runs the other tree first and measures this one into z. So z holds this tree's time
      // either way.
      const double x = k % 2 == 0 ? run(mine, true, body) : -1;
      const double y = run(theirs, false, body);
      const double z = k % 2 == 1 ? run(mine, true, body) : x;
      if (y < 0 || z < 0) {
        std::printf("%-34s failed: %s\n", body.c_str(), error.c_str());
        return Served::kFailed;
      }
      a.push_back(z);
      b.push_back(y);
    }
    PrintTimeRow(body, a, b, other.name, host);
  }

  bool header = false;
  const std::set<std::string> commonSet(common.begin(), common.end());
  for (const FigureDef& f : figures) {
    if (f.kind == "instructions" || FilteredOut(f, common, options)) continue;
    if (!header)
      PrintFigureHeader(other.name, "figure (this tree's, both trees in the same pairs)");
    header = true;
    std::vector<double> a, b;
    if (f.kind == "percentile") {
      // Without --all percentile figures are passed over silently, because of the seconds their
      // samples take.
      if (!options.all) continue;
      // One distribution in each tree, this one first: their samples take seconds, the wait
      // of a round trip or an unload is what they measure, not the machine's speed.
      for (Server* server : {&mine, &theirs}) {
        double values[2] = {0, 0};
        bool ok = true;
        // Side 0 is the measured benchmark and side 1 the baseline. With no baseline there is one
        // side, and boundMs is the divisor below.
        for (int side = 0; side < (f.baseline.empty() ? 1 : 2); ++side) {
          const std::string& name = side == 0 ? f.measured : f.baseline;
          // A benchmark that is not common to both trees, or a refused request, leaves this tree's
          // vector empty and the row reads "not comparable". It does not break off the program's
          // comparison, as a failed batch does.
          if (!commonSet.count(name) || !server->Request("samples " + name + " 0", &reply)) {
            ok = false;
            break;
          }
          std::vector<double> samples;
          std::istringstream in(reply);
          double v;
          while (in >> v) samples.push_back(v);
          values[side] = Percentile(samples, f.fraction);
        }
        const double base = f.baseline.empty() ? f.boundMs : values[1];
        // Each tree adds at most one value here, so the row compares two single distributions and
        // not a median over pairs.
        if (ok && base > 0) (server == &mine ? a : b).push_back(values[0] / base);
      }
      PrintFigureRow(f, a, b, other.name);
      continue;
    }
    if (!commonSet.count(f.measured) || !commonSet.count(f.baseline)) {
      PrintFigureRow(f, a, b, other.name);
      continue;
    }
    if (!calibrated(f.measured) || !calibrated(f.baseline)) {
      std::printf("%-58s failed: %s\n", f.label.c_str(), error.c_str());
      return Served::kFailed;
    }
    for (int k = 0; k < options.pairs; ++k) {
      // Both trees' pairs back to back, the order of trees and of sides alternating.
      double values[2] = {0, 0};
      for (int t = 0; t < 2; ++t) {
        // For k = 0 this tree goes first, for k = 1 the other, and so on in turn.
        const bool isMine = (t == 0) == (k % 2 == 0);
        Server& server = isMine ? mine : theirs;
        // The measured side goes first for k = 0 and 1 and the baseline for k = 2 and 3. With the
        // alternation of the trees, all four orders come up once in every four pairs.
        const bool measuredFirst = (k / 2) % 2 == 0;
        const double first = run(server, isMine, measuredFirst ? f.measured : f.baseline);
        const double second =
            first < 0 ? -1 : run(server, isMine, measuredFirst ? f.baseline : f.measured);
        // The second batch is skipped after a failed first one, so this single test covers both
        // and the message is the first failure's.
        if (second < 0) {
          std::printf("%-58s failed: %s\n", f.label.c_str(), error.c_str());
          return Served::kFailed;
        }
        const double m = measuredFirst ? first : second;
        const double bl = measuredFirst ? second : first;
        // The ratio is formed within one tree from two batches run back to back, so the machine's
        // speed at that moment largely cancels out. Throughput is inverted, as in FigureValue.
        values[isMine ? 0 : 1] = f.kind == "throughput" ? bl / m : m / bl;
      }
      a.push_back(values[0]);
      b.push_back(values[1]);
    }
    PrintFigureRow(f, a, b, other.name);
  }
  return Served::kDone;
}

void CompareInstructions(const std::string& program, const Tree& self, const Tree& other,
                         const std::vector<FigureDef>& figures, HostPath* host) {
  bool any = false;
  for (const FigureDef& f : figures) any |= f.kind == "instructions";
  // Leaves before the counting, since runs under callgrind are slow and a program without such
  // figures has no use for them.
  if (!any) return;
  // The same program counts both times and just the target changes.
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
      // When both trees lack a count, this tree's reason is the one shown.
      const std::string why = !mineOk ? (m != mineCounts.end() ? m->second.why : "no result")
                                      : (t != theirCounts.end() ? t->second.why : "no result");
      std::printf("%-58s not comparable: %s\n", f.label.c_str(), why.c_str());
      continue;
    }
    Summary s;
    // The median is simply the ratio of two counts. The spread plays no part, because Moved is
    // called with exact set.
    s.median = m->second.measured / t->second.measured;
    const std::string moved = Moved(s, kInstructionTolerance, true, "fewer", "MORE");
    std::printf("%-58s %15.0f %15.0f %8.3f  %s\n", f.label.c_str(), m->second.measured,
                t->second.measured, s.median, moved.c_str());
    if (f.label == kHostPathInstructions) {
      host->Instructions(m->second.measured, t->second.measured, moved);
    }
  }
}

}  // namespace

// Exit status 0 means that the comparison ran, whether or not anything moved. 1 means that a
// program's comparison failed or the scratch folder could not be removed, and 2 that the arguments
// or the setup were unusable.
int main(int argc, char** argv) {
  // A program that cannot serve ends at once: writing to it must fail, not end this one.
  std::signal(SIGPIPE, SIG_IGN);
  Tree self{"this tree", "", {}};
  Tree other{"other", "", {}};
  Options options;
  std::string filterSpec;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Handled before the check for a value, as it takes none and may stand last.
    if (a == "--all") {
      options.all = true;
      continue;
    }
    if (value == nullptr) {
      std::fprintf(stderr, "bench_compare: %s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--this") {
      self.dir = value;
    } else if (a == "--other") {
      other.dir = value;
    } else if (a == "--other-name") {
      other.name = value;
    } else if (a == "--rounds") {
      // atoi turns text that is not a number into 0, so "--rounds abc" gives one round, as does a
      // negative number.
      options.rounds = std::max(1, std::atoi(value));
    } else if (a == "--pairs") {
      options.pairs = std::max(1, std::atoi(value));
    } else if (a == "--filter") {
      filterSpec = value;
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
  options.filtered = filtered;
  // The pattern is an extended regular expression and is not anchored, so "Army" selects
  // BM_HostArmyDelivery. It is compiled only when given, and later uses test filtered first.
  if (filtered && regcomp(&filter, filterSpec.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    std::fprintf(stderr, "bench_compare: bad --filter\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qel-compare-XXXXXX";
  // mkdtemp replaces the six X characters inside the string itself, so scratch holds the real
  // folder name afterwards.
  if (mkdtemp(&scratch[0]) == nullptr) return 2;

  int status = 0;
  HostPath host;
  for (const std::string& program : self.programs) {
    if (!other.programs.count(program)) {
      std::printf("\n== %s: not in %s, not comparable\n", program.c_str(), other.name.c_str());
      continue;
    }
    if (program == "bench_plugin" && !options.all) {
      std::printf("\n== %s: left out (slow paths with fixed bounds; --all includes it)\n",
                  program.c_str());
      continue;
    }
    const std::set<std::string> mine = ListBenchmarks(self.Program(program));
    const std::set<std::string> theirs = ListBenchmarks(other.Program(program));
    auto selected = [&](const std::string& n) {
      // The filter sees base names, so a pattern for arguments after the '/' matches nothing.
      return !filtered || regexec(&filter, n.c_str(), 0, nullptr, 0) == 0;
    };
    std::vector<std::string> common;
    std::printf("\n== %s\n", program.c_str());
    // Sets iterate in sorted order, so the rows come out in the same order on every run.
    for (const std::string& n : mine) {
      if (!selected(n)) continue;
      if (theirs.count(n)) {
        common.push_back(n);
      } else {
        std::printf("%s: only in this tree, not comparable\n", n.c_str());
      }
    }
    for (const std::string& n : theirs) {
      if (selected(n) && !mine.count(n)) {
        std::printf("%s: only in %s, not comparable\n", n.c_str(), other.name.c_str());
      }
    }
    if (common.empty()) continue;
    const std::vector<FigureDef> figures = ListFigures(self.Program(program));
    Served served = CompareServed(program, self, other, common, figures, scratch, options, &host);
    // Falls back to whole runs if either tree's program does not get ready. CompareServed has
    // printed no rows by then, so the output does not mix the two kinds.
    if (served == Served::kCannot) {
      served = CompareRounds(program, self, other, common, figures, scratch, options, &host)
                   ? Served::kDone
                   : Served::kFailed;
    }
    // The failure is remembered and the work goes on: this program's instruction counts and the
    // remaining programs are still compared.
    if (served == Served::kFailed) status = 1;
    CompareInstructions(program, self, other, figures, &host);
  }
  if (host.seen) {
    std::printf("\nhost path (army delivery, %s): %s against %s: %s\n", kHostPathBenchmark,
                host.moved ? "MOVED" : "not moved", other.name.c_str(), host.text.c_str());
  } else {
    std::printf("\nhost path: not compared (%s not in both trees or filtered out)\n",
                kHostPathBenchmark);
  }
  // Removes the servers' logs and the JSON results along with the folder. The name passes through
  // Quote because TMPDIR may contain blanks or quotes.
  const std::string removeCommand = "rm -rf " + Quote(scratch);
  if (std::system(removeCommand.c_str()) != 0) status = 1;
  if (filtered) regfree(&filter);
  return status;
}
