// A test program's replacement of the global operator new and delete. Everything in the program
// allocates through it, the plug-in code linked in included. On the calling thread it can count
// allocations and deallocations (CountingScope) or make the nth allocation from now on throw
// std::bad_alloc (FailNth); ProcessCountingScope counts those of every thread, the library's own
// threads included, but for a thread inside an Uncounted scope. Otherwise a thread only gets
// malloc and free. Compile test_allocator.cpp into the one program that uses it.
#pragma once

#include <cstddef>

namespace test_allocator {

// Arms the calling thread: its nth allocation from now fails (n >= 1); 0 disarms.
void FailNth(long n);
// Whether the armed failure has happened since the thread was last armed.
bool Failed();

// Disarms the calling thread for its lifetime, and rearms it with what was left.
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

 private:
  long left_;
};

struct AllocationCounts {
  size_t allocations = 0;
  size_t deallocations = 0;
};

// While a scope lives on a thread, that thread's allocations and deallocations are counted.
class CountingScope {
 public:
  CountingScope();
  ~CountingScope();
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;
  // What this thread counted since the scope began.
  AllocationCounts counts() const;
};

// While a scope lives, the allocations and deallocations of every thread are counted (one scope
// at a time in the process).
class ProcessCountingScope {
 public:
  ProcessCountingScope();
  ~ProcessCountingScope();
  ProcessCountingScope(const ProcessCountingScope&) = delete;
  ProcessCountingScope& operator=(const ProcessCountingScope&) = delete;
  AllocationCounts counts() const;
};

// Leaves the calling thread out of a ProcessCountingScope while it lives: the test's own
// bookkeeping.
class Uncounted {
 public:
  Uncounted();
  ~Uncounted();
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;

 private:
  bool was_;
};

}  // namespace test_allocator
