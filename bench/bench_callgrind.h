// Instruction counts under callgrind: a benchmark program is run under valgrind's callgrind
// with a filter of its bodies, and the instructions of chosen functions, their callees included,
// are read per call from its profile. The machine's load and speed do not move these counts, so
// they show a change of the code where times cannot.
//
// Per call means over every call the run made, the warm-up of the program included; lazy
// binding is left out (LD_BIND_NOW), so a call costs what it costs once the program runs.
//
// Main thread of a benchmark program only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Whether `valgrind` can be run from PATH.
bool CallgrindAvailable();

// Runs `program` with `args` under callgrind, the profile written to `profile`. Its standard
// output is dropped, its standard error kept in `log`. False (with `error`) when valgrind or
// the program failed.
bool RunUnderCallgrind(const std::string& program, const std::vector<std::string>& args,
                       const std::string& profile, const std::string& log, std::string* error);

class CallgrindProfile {
 public:
  struct Cost {
    uint64_t calls = 0;
    uint64_t instructions = 0;  // inclusive, over all calls
    double PerCall() const { return calls == 0 ? 0.0 : static_cast<double>(instructions) / calls; }
  };

  // Reads a profile callgrind wrote (one part, the event Ir). False (with `error`) when the file
  // cannot be read or is not such a profile.
  bool Load(const std::string& path, std::string* error);
  // Calls of `function` (its name without argument list and ABI tags) in a module whose file
  // name starts with `objectPrefix`, with what they cost inclusively.
  Cost Find(const std::string& objectPrefix, const std::string& function) const;

  // The name a demangled function name is matched by: "BuildArmyUnits[abi:cxx11](std::vector<..>
  // const&)" gives "BuildArmyUnits".
  static std::string BaseName(const std::string& demangled);

 private:
  // (module file name, base name) -> cost.
  std::map<std::pair<std::string, std::string>, Cost> costs_;
};
