// The host's side of the plug-in's tables, for the programs that load the built plug-in as the
// game does: a swap chain whose GetDesc answers 1920 x 1080, the window's size, and stores into
// the table the plug-in reads. Any thread.
#pragma once

#include <cstdint>
#include <cstring>

namespace test_host {

// The game's swap chain: slot 12 of its table is GetDesc, which starts with width and height.
inline int32_t SwapChainGetDesc(void*, void* desc) {
  const uint32_t size[2] = {1920, 1080};
  std::memcpy(desc, size, sizeof size);
  return 0;
}
struct SwapChain {
  void* const* table;
};
inline SwapChain* TheSwapChain() {
  static void* table[18] = {};
  static SwapChain chain{table};
  table[12] = reinterpret_cast<void*>(&SwapChainGetDesc);
  return &chain;
}

inline void GetWindowSize(int32_t* width, int32_t* height, int32_t*) {
  *width = 1920;
  *height = 1080;
}

// The plug-in reads a slot with one relaxed load while the host may still be filling it.
template <typename Slot>
void StoreSlot(Slot& slot, Slot value) {
#if defined(__GNUC__) || defined(__clang__)
  __atomic_store_n(&slot, value, __ATOMIC_RELAXED);
#else
  *static_cast<volatile Slot*>(&slot) = value;
#endif
}

}  // namespace test_host
