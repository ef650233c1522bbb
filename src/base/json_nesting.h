// How deep the brackets of a JSON text nest, found without recursion and before any reader that
// recurses once per level is given the text. JsonCpp's readers take a few hundred bytes of stack
// per level, and a caller's stack may be as small as its thread's owner chose (an overlay
// library's callback thread), so every text from outside is held to kMaxJsonNesting first.
//
// Stateless; any thread, also concurrently.
#pragma once

#include <cstddef>

namespace base {

// Deepest nesting accepted from outside: the root object or array is level 1. The protocol's own
// messages and the host simulator's steps nest four levels at most; 64 levels of JsonCpp's
// readers stay well inside a 64 KiB stack.
constexpr size_t kMaxJsonNesting = 64;

// False when an array or object of the text [begin, end) lies deeper than `limit` levels. The
// text is scanned as JsonCpp reads it: brackets inside strings (escapes honoured) and comments
// do not count, and the scan ends where the first value closes or a reader would stop at a stray
// closing bracket, since a reader looks no further. Malformed text is not rejected here: the
// reader that follows still fails on it, having gone no deeper than this scan.
bool JsonNestingWithin(const char* begin, const char* end, size_t limit = kMaxJsonNesting);

}  // namespace base
