// Global operator new and delete replaced for this program: while a CountingScope lives on a
// thread, the allocations and deallocations made on that thread are counted. Outside a scope,
// and on other threads, the operators only forward to malloc and free.
#pragma once

#include <cstddef>

struct AllocationCounts {
  size_t allocations = 0;
  size_t deallocations = 0;
};

class CountingScope {
 public:
  CountingScope();
  ~CountingScope();
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;
  // What this thread counted since the scope began.
  AllocationCounts counts() const;
};
