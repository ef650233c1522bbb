// What a match script's line must be beyond what JsonCpp's strict mode checks: JsonCpp 1.9.5
// still lets through a comment after a value ({"a":1 /* x */}), a number with a leading zero
// (007), a number with nothing after its point or sign (1., -), and a raw control character
// inside a string. Together with the reader's strict mode (trailing commas, a second value and a
// member given twice refused) a line is then JSON as RFC 8259 has it.
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace qeltools {

struct JsonFault {
  size_t column = 0;  // 1-based byte column within the text; 0: no fault
  std::string reason;
};

// The first lexical fault of `text`, scanned from its start to its end; column 0 when there is
// none. Structure (brackets, colons, commas between values) is the reader's to check: only a
// comma directly before a closing bracket is named here, as the reader's own words for it
// ("Missing '}' or object member name") do not say what is wrong.
JsonFault FindStrictJsonFault(const std::string& text);

}  // namespace qeltools
