// The developer tools' command lines, read with Boost.Program_options: --help on standard
// output, and usage errors that name the option, on standard error with exit code 2. The value
// types below check what they hold while the line is read, so that "--size 12" or a folder given
// as a file is refused there, with the option's name. Main thread only.
#pragma once

#include <boost/any.hpp>
#include <boost/program_options.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace qeltools {

namespace po = boost::program_options;

// Exit code of a command line the tool cannot take.
constexpr int kExitUsage = 2;

// Reads the command line into `values`; true when the program is to run. Otherwise `exitCode`
// says how it ends: 0 after --help, which prints `usage` (its first line the synopsis) and every
// option with its description on standard output; kExitUsage for a line it cannot take,
// reported as "<program>: <what is wrong>" with a pointer to --help.
bool ReadCommandLine(int argc, char** argv, const std::string& usage,
                     const po::options_description& options, po::variables_map* values,
                     int* exitCode);
// Reports a usage error found after reading, as ReadCommandLine does; returns kExitUsage.
int UsageError(const std::string& program, const std::string& what);

// A whole number in decimal digits, a minus sign only where Low is negative, within Low..High.
template <long long Low, long long High>
struct Integer {
  long long value = 0;
};

// "WxH", both at least 1 and at most 65535.
struct WindowSize {
  int32_t width = 0;
  int32_t height = 0;
};

// A regular file that can be opened for reading (a link is followed).
struct ReadableFile {
  std::string path;
};

// "-" for standard input, anything else a ReadableFile.
struct InputFile {
  std::string path;
  bool IsStandardInput() const { return path == "-"; }
};

// An existing folder.
struct Folder {
  std::string path;
};

// For Program_options, which finds them by the value's type; each throws the library's error
// with the token and the reason, and refuses a second occurrence of its option as the library's
// own types do ("option '--script' cannot be specified more than once").
bool ParseInteger(const std::string& token, long long low, long long high, long long* out);
void RefuseValue(const std::string& token, const std::string& reason);
std::string CheckReadableFile(const std::string& path);  // empty when fine, else the reason
std::string CheckFolder(const std::string& path);

template <long long Low, long long High>
void validate(boost::any& out, const std::vector<std::string>& tokens, Integer<Low, High>*, int) {
  po::validators::check_first_occurrence(out);
  const std::string& token = po::validators::get_single_string(tokens);
  Integer<Low, High> number;
  if (!ParseInteger(token, Low, High, &number.value)) {
    RefuseValue(token, "a whole number from " + std::to_string(Low) + " to " +
                           std::to_string(High) + " is expected");
  }
  out = number;
}
void validate(boost::any& out, const std::vector<std::string>& tokens, WindowSize*, int);
void validate(boost::any& out, const std::vector<std::string>& tokens, ReadableFile*, int);
void validate(boost::any& out, const std::vector<std::string>& tokens, InputFile*, int);
void validate(boost::any& out, const std::vector<std::string>& tokens, Folder*, int);

}  // namespace qeltools
