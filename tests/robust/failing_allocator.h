// This program's replacement of the global operator new, which can be told to fail: the nth
// allocation made on the calling thread from now on throws std::bad_alloc. Other threads
// allocate as usual. Everything in the program goes through it, the plug-in code linked in
// included.
#pragma once

#include <cstddef>

namespace failing_allocator {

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

}  // namespace failing_allocator
