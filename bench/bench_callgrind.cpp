/*
 * Starts valgrind as a child process and turns the profile it writes into call counts and
 * inclusive instruction counts by module and function. The two halves are joined by the profile
 * file: RunUnderCallgrind has it written, Load parses it line by line into costs_, and Find sums
 * the entries that match. Load carries state from line to line, because callgrind gives the
 * module, the callee and the number of calls on lines of their own before the line with the cost.
 * Callee names are shortened by BaseName while loading, so Find has to be asked with a name in
 * that same form.
 */
#include "bench_callgrind.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_map>

extern char** environ;

namespace {

// Runs argv[0] from PATH with the environment plus `extra`, stdout to /dev/null, stderr to
// `log`; returns the exit status, or -1 when it could not be started or did not exit.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
          const std::string& log) {
  // The extra variables go in front, so a lookup that stops at the first match, as getenv does,
  // finds them before an inherited variable of the same name.
  std::vector<std::string> env(extra);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> args;
  // The pointers borrow the strings' own buffers, so neither argv nor env may change between here
  // and the spawn. Both arrays need the closing null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.empty() ? "/dev/null" : log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child still runs. Giving up then would lose its exit
  // status and leave it unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "(12) name" defines id 12, "(12)" refers to it; a name without an id stands for itself.
class NameTable {
 public:
  // The reference is good until the next Resolve: a plain name is overwritten in plain_, and an id
  // can be defined anew. Callers copy or shorten the name at once.
  const std::string& Resolve(const std::string& field) {
    if (field.empty() || field[0] != '(') return Plain(field);
    const size_t close = field.find(')');
    if (close == std::string::npos) return Plain(field);
    const std::string id = field.substr(1, close - 1);
    // For "(12) main" the id is "12", and the text after the bracket, less its leading spaces, is
    // stored as "main". A bare "(12)" skips this and reads what was stored.
    if (close + 1 < field.size()) {
      size_t start = close + 1;
      while (start < field.size() && field[start] == ' ') ++start;
      names_[id] = field.substr(start);
    }
    // An id that was not defined before yields an empty name, which this lookup also inserts.
    return names_[id];
  }

 private:
  const std::string& Plain(const std::string& field) {
    plain_ = field;
    return plain_;
  }
  std::unordered_map<std::string, std::string> names_;
  std::string plain_;
};

// A cost line begins with its position: a number, or a relative one (+n, -n, *).
bool IsCostLine(const std::string& line) {
  if (line.empty()) return false;
  const char c = line[0];
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*';
}

// The first event of a cost line ("pos Ir ...").
uint64_t FirstEvent(const std::string& line) {
  // "120 4500" gives 4500; a line with a position and nothing after it counts as 0.
  const size_t space = line.find(' ');
  if (space == std::string::npos) return 0;
  return std::strtoull(line.c_str() + space + 1, nullptr, 10);
}

}  // namespace

bool CallgrindAvailable() { return Spawn({"valgrind", "--version"}, {}, std::string()) == 0; }

bool RunUnderCallgrind(const std::string& program, const std::vector<std::string>& args,
                       const std::string& profile, const std::string& log, std::string* error) {
  std::vector<std::string> argv = {"valgrind", "--tool=callgrind",
                                   "--callgrind-out-file=" + profile, program};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = Spawn(argv, {"LD_BIND_NOW=1"}, log);
  if (status != 0) {
    *error =
        "callgrind run of " + program + " failed (exit " + std::to_string(status) + "); see " + log;
    return false;
  }
  return true;
}

// "(anonymous namespace)::Foo(int)" keeps its first 23 characters, scope and "::" included, then
// collects "Foo" and stops at the next '(' because no "::" follows its ')'.
std::string CallgrindProfile::BaseName(const std::string& demangled) {
  // The argument list starts at the first '(' outside a scope name like "(anonymous
  // namespace)"; ABI tags ("[abi:cxx11]") go too.
  std::string name;
  size_t i = 0;
  while (i < demangled.size()) {
    const char c = demangled[i];
    if (c == '(') {
      const size_t close = demangled.find(')', i);
      if (close != std::string::npos && demangled.compare(close + 1, 2, "::") == 0) {
        name.append(demangled, i, close + 3 - i);
        i = close + 3;
        continue;
      }
      break;
    }
    if (c == '[' && demangled.compare(i, 5, "[abi:") == 0) {
      const size_t close = demangled.find(']', i);
      if (close == std::string::npos) break;
      i = close + 1;
      continue;
    }
    name.push_back(c);
    ++i;
  }
  return name;
}

// A file that cannot be opened leaves earlier costs in place. Once it is open they are dropped, so
// a second Load replaces the first instead of adding to it.
bool CallgrindProfile::Load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  costs_.clear();
  // Objects and functions are numbered separately, so the same id can stand for one of each. ob=
  // shares its table with cob=, and fn= with cfn=.
  NameTable objects;
  NameTable functions;
  std::string object;        // of the function whose lines follow
  std::string calleeObject;  // cob= of the next call, if given
  std::string callee;
  uint64_t pendingCalls = 0;
  bool sawEvents = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "events:") == 0) {
      sawEvents = line.find("Ir") != std::string::npos;
    } else if (line.compare(0, 3, "ob=") == 0) {
      object = FileName(objects.Resolve(line.substr(3)));
      calleeObject.clear();
    } else if (line.compare(0, 4, "cob=") == 0) {
      calleeObject = FileName(objects.Resolve(line.substr(4)));
    } else if (line.compare(0, 3, "fn=") == 0) {
      // The name is not used here, but this line may define an id that a later cfn= refers to by
      // number alone.
      functions.Resolve(line.substr(3));
    } else if (line.compare(0, 4, "cfn=") == 0) {
      callee = BaseName(functions.Resolve(line.substr(4)));
    } else if (line.compare(0, 6, "calls=") == 0) {
      pendingCalls = std::strtoull(line.c_str() + 6, nullptr, 10);
    } else if (pendingCalls != 0 && IsCostLine(line)) {
      // The line after calls= holds what those calls cost inclusively.
      Cost& cost = costs_[{calleeObject.empty() ? object : calleeObject, callee}];
      cost.calls += pendingCalls;
      cost.instructions += FirstEvent(line);
      // Cleared so that the caller's own cost lines, which look the same, are not booked as calls.
      pendingCalls = 0;
      calleeObject.clear();
    }
  }
  if (!sawEvents) {
    *error = path + " is not a callgrind profile of instructions";
    return false;
  }
  return true;
}

// The prefix lets "libfoo" match "libfoo.so.1", and an empty prefix matches every module. Without
// a match the result is zero calls, for which PerCall gives 0.
CallgrindProfile::Cost CallgrindProfile::Find(const std::string& objectPrefix,
                                              const std::string& function) const {
  Cost total;
  for (const auto& entry : costs_) {
    if (entry.first.second != function) continue;
    if (entry.first.first.compare(0, objectPrefix.size(), objectPrefix) != 0) continue;
    total.calls += entry.second.calls;
    total.instructions += entry.second.instructions;
  }
  return total;
}
