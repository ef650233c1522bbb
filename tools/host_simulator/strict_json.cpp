#include "host_simulator/strict_json.h"

#include <cstdio>

namespace qeltools {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The characters a reader takes into one number token.
bool InNumber(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Why `token` is not a number as JSON writes it, or empty when it is one:
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
std::string NumberFault(const std::string& token) {
  size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  if (i == token.size() || !IsDigit(token[i])) return "a number must have a digit after its sign";
  if (token[i] == '0' && i + 1 < token.size() && IsDigit(token[i + 1])) {
    return "a number with a leading zero: " + token;
  }
  while (i < token.size() && IsDigit(token[i])) ++i;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (i == token.size() || !IsDigit(token[i])) {
      return "a number must have a digit after its decimal point: " + token;
    }
    while (i < token.size() && IsDigit(token[i])) ++i;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (i == token.size() || !IsDigit(token[i])) {
      return "a number must have a digit in its exponent: " + token;
    }
    while (i < token.size() && IsDigit(token[i])) ++i;
  }
  if (i != token.size()) return "not a JSON number: " + token;
  return std::string();
}

}  // namespace

JsonFault FindStrictJsonFault(const std::string& text) {
  JsonFault fault;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character; the reader checks the escape itself
      } else if (c == '"') {
        inString = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char code[8];
        std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
        fault.column = i + 1;
        fault.reason = std::string("a control character inside a string: write it as \\u") + code +
                       (c == '\t' ? " or \\t" : "");
        return fault;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '/') {
      fault.column = i + 1;
      fault.reason = "a comment; a step line takes none (a line starting with # is a comment)";
      return fault;
    } else if (c == ',') {
      size_t next = i + 1;
      while (next < text.size() && IsBlank(text[next])) ++next;
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
        fault.column = i + 1;
        fault.reason = std::string("a comma before '") + text[next] + "'";
        return fault;
      }
    } else if (c == '-' || IsDigit(c)) {
      size_t end = i;
      while (end < text.size() && InNumber(text[end])) ++end;
      const std::string why = NumberFault(text.substr(i, end - i));
      if (!why.empty()) {
        fault.column = i + 1;
        fault.reason = why;
        return fault;
      }
      i = end - 1;
    }
  }
  return fault;
}

}  // namespace qeltools
