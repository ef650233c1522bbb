#include "common/command_line.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>

namespace qeltools {

namespace {

// Cuts through the last slash of either kind, then a final ".exe": "C:\bin\tool.exe" gives "tool".
// A null argv0 gives an empty name.
std::string ProgramName(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "";
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const auto exe = name.rfind(".exe");
  if (exe != std::string::npos && exe + 4 == name.size()) name.erase(exe);
  return name;
}

}  // namespace

bool ReadCommandLine(int argc, char** argv, const std::string& usage,
                     const po::options_description& options, po::variables_map* values,
                     int* exitCode) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  try {
    // No positional arguments: a stray word is an error, not silently ignored.
    // No guessing from a prefix: a misspelt option is named, not taken for another.
    po::store(
        po::command_line_parser(argc, argv)
            .options(options)
            .positional(po::positional_options_description())
            .style(po::command_line_style::default_style & ~po::command_line_style::allow_guessing)
            .run(),
        *values);
    // Tested before notify, which throws when a required option is absent, so --help works alone.
    // The caller's options must declare "help", or store rejects it as unknown.
    if (values->count("help") != 0) {
      std::cout << usage << "\n" << options << std::flush;
      *exitCode = 0;
      return false;
    }
    po::notify(*values);
  } catch (const po::error& e) {
    *exitCode = UsageError(program, e.what());
    return false;
  }
  return true;
}

int UsageError(const std::string& program, const std::string& what) {
  std::cerr << program << ": " << what << "\n"
            << "Try '" << program << " --help' for the options.\n"
            << std::flush;
  return kExitUsage;
}

bool ParseInteger(const std::string& token, long long low, long long high, long long* out) {
  size_t i = 0;
  const bool negative = !token.empty() && token[0] == '-';
  if (negative) {
    // Refuses even "-0" when the range starts at zero or above.
    if (low >= 0) return false;
    i = 1;
  }
  // Catches the empty token and a lone "-".
  if (i == token.size()) return false;
  // Accumulated as a negative number, whose range holds every value of long long.
  long long value = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    const int digit = token[i] - '0';
    // Division truncates toward zero, so this is the exact limit for the next step: at
    // -922337203685477580 a digit 8 still fits and gives the minimum, while 9 is refused before it
    // can overflow.
    if (value < (std::numeric_limits<long long>::min() + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" arrives here as the minimum, which has no positive counterpart, so
    // negating it would overflow.
    if (value == std::numeric_limits<long long>::min()) return false;
    value = -value;
  }
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// Does not return; the validate overloads rely on that and store their value right after the
// check.
void RefuseValue(const std::string& token, const std::string& reason) {
  po::error_with_option_name error(
      "the argument ('%value%') for option '%canonical_option%' is invalid: " + reason);
  error.set_substitute("value", token);
  // Program_options names the option only in errors of its own types, which carry strings.
  throw error;  // NOLINT(cert-err60-cpp)
}

// Holds only for the moment of the check; a later open can still fail.
std::string CheckReadableFile(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::u8path(name);
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec) return ec.message();
  if (std::filesystem::is_directory(status)) return "it is a folder, not a file";
  // A pipe or a device is opened only when it is read: opening one here could block.
  if (std::filesystem::is_regular_file(status) && !std::ifstream(path, std::ios::binary)) {
    return "it cannot be opened for reading";
  }
  return std::string();
}

// Tests existence and kind only, so a folder whose contents cannot be listed passes.
std::string CheckFolder(const std::string& name) {
  std::error_code ec;
  const std::filesystem::file_status status =
      std::filesystem::status(std::filesystem::u8path(name), ec);
  if (ec) return ec.message();
  if (!std::filesystem::is_directory(status)) return "it is not a folder";
  return std::string();
}

void validate(boost::any& out, const std::vector<std::string>& tokens, WindowSize*, int) {
  po::validators::check_first_occurrence(out);
  const std::string& token = po::validators::get_single_string(tokens);
  const auto x = token.find('x');
  WindowSize size;
  long long width = 0, height = 0;
  if (x == std::string::npos || !ParseInteger(token.substr(0, x), 1, 65535, &width) ||
      !ParseInteger(token.substr(x + 1), 1, 65535, &height)) {
    RefuseValue(token, "WIDTHxHEIGHT is expected, each from 1 to 65535 (e.g. 1920x1080)");
  }
  size.width = static_cast<int32_t>(width);
  size.height = static_cast<int32_t>(height);
  out = size;
}

void validate(boost::any& out, const std::vector<std::string>& tokens, ReadableFile*, int) {
  po::validators::check_first_occurrence(out);
  const std::string& token = po::validators::get_single_string(tokens);
  const std::string why = CheckReadableFile(token);
  if (!why.empty()) RefuseValue(token, why);
  out = ReadableFile{token};
}

void validate(boost::any& out, const std::vector<std::string>& tokens, InputFile*, int) {
  po::validators::check_first_occurrence(out);
  const std::string& token = po::validators::get_single_string(tokens);
  if (token != "-") {
    const std::string why = CheckReadableFile(token);
    if (!why.empty()) RefuseValue(token, why);
  }
  out = InputFile{token};
}

void validate(boost::any& out, const std::vector<std::string>& tokens, Folder*, int) {
  po::validators::check_first_occurrence(out);
  const std::string& token = po::validators::get_single_string(tokens);
  const std::string why = CheckFolder(token);
  if (!why.empty()) RefuseValue(token, why);
  out = Folder{token};
}

}  // namespace qeltools
