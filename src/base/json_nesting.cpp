#include "base/json_nesting.h"

namespace base {

namespace {

// Past the closing quote of a string whose opening quote lies before `p`; `end` when unclosed.
const char* SkipString(const char* p, const char* end) {
  while (p < end) {
    const char c = *p++;
    if (c == '"') return p;
    // The escaped character, whatever it is, cannot close the string.
    if (c == '\\' && p < end) ++p;
  }
  return end;
}

// Past a comment whose '/' lies just before `p`; a lone '/' is left for the reader to refuse.
const char* SkipComment(const char* p, const char* end) {
  if (p == end) return p;
  if (*p == '*') {
    for (++p; p + 1 < end; ++p) {
      if (p[0] == '*' && p[1] == '/') return p + 2;
    }
    return end;
  }
  if (*p == '/') {
    while (p < end && *p != '\n' && *p != '\r') ++p;
  }
  return p;
}

}  // namespace

bool JsonNestingWithin(const char* begin, const char* end, size_t limit) {
  size_t depth = 0;
  const char* p = begin;
  while (p < end) {
    switch (*p++) {
      case '"':
        p = SkipString(p, end);
        break;
      case '/':
        p = SkipComment(p, end);
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth <= 1) return true;
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace base
