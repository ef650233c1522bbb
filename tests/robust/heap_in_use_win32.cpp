// The bytes in use on the process's heaps, for the stress tests' growth checks; here, away from
// the macros of <windows.h>. The C runtime of this program and the one linked into a loaded
// module each allocate from a heap of the process, so every heap is walked.
#include <windows.h>

#include <cstddef>
#include <vector>

namespace {

size_t BusyBytes(HANDLE heap) {
  size_t total = 0;
  if (!::HeapLock(heap)) return 0;
  PROCESS_HEAP_ENTRY entry{};
  while (::HeapWalk(heap, &entry)) {
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += entry.cbData;
  }
  ::HeapUnlock(heap);
  return total;
}

}  // namespace

size_t HeapInUse() {
  std::vector<HANDLE> heaps(64);
  for (;;) {
    const DWORD count = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (count <= heaps.size()) {
      heaps.resize(count);
      break;
    }
    heaps.resize(count);
  }
  size_t total = 0;
  for (HANDLE heap : heaps) total += BusyBytes(heap);
  return total;
}
