/*
 * Forwards plug-in calls to the host through one table of function pointers, which starts zeroed
 * and is filled through the reference HostFunctionTable() gives out. A wrapper copies its slot
 * into a local, answers a null one with its own failure value, and otherwise passes pointer and
 * arguments to platform::CallOut. QuerySwapChainSize goes one step further and calls through the
 * function table of the object GetSwapChain returns.
 */
#include "host/host_functions.h"

#include <cstring>

#include "platform/call_out.h"

platform::ModuleHandle g_moduleHandle = nullptr;
uint32_t g_attachTick = 0;

namespace {

QelHostFunctions g_hostFunctions{};

// The host may fill a slot from its own thread at any time after IA; take exactly one load per
// call so that a test and a call never see two different values.
template <typename Slot>
Slot LoadSlot(const Slot& slot) {
#if defined(__GNUC__) || defined(__clang__)
  // Relaxed order makes the load indivisible but orders no other memory: a non-null slot does not
  // prove that other host writes are visible yet.
  return __atomic_load_n(&slot, __ATOMIC_RELAXED);
#else
  return *static_cast<const volatile Slot*>(&slot);
#endif
}

// IDXGISwapChain::GetDesc: IUnknown's three slots, IDXGIObject's four, IDXGIDeviceSubObject's
// one, then Present, GetBuffer, SetFullscreenState, GetFullscreenState, GetDesc.
constexpr size_t kGetDescSlot = 12;
constexpr size_t kSwapChainDescSize = 72;
using GetDescFn = int32_t (*)(void* self, void* desc);

}  // namespace

QelHostFunctions& HostFunctionTable() { return g_hostFunctions; }

std::u16string AddTeam(const std::u16string& teamName, const std::u16string& teamCode) {
  auto fn = LoadSlot(g_hostFunctions.AddTeam);
  if (fn == nullptr) return std::u16string();
  QelHostText result = platform::CallOut(fn, teamName.c_str(), teamCode.c_str());
  if (result == nullptr) return std::u16string();
  // Copies up to the first NUL, so the caller keeps no pointer into host memory.
  return std::u16string(result);
}

bool DeleteTeam(const std::u16string& teamId) {
  auto fn = LoadSlot(g_hostFunctions.DeleteTeam);
  if (fn == nullptr) return false;
  return static_cast<uint8_t>(platform::CallOut(fn, teamId.c_str())) != 0;
}

void* GetSwapChain() {
  auto fn = LoadSlot(g_hostFunctions.GetSwapChain);
  if (fn == nullptr) return nullptr;
  return platform::CallOut(fn);
}

bool QuerySwapChainSize(int32_t* width, int32_t* height) {
  if (width == nullptr || height == nullptr) return false;
  void* swapChain = GetSwapChain();
  if (swapChain == nullptr) return false;
  // A COM object begins with the pointer to its function table; slot 12 lies 12 * 8 = 96 bytes
  // into that table.
  void* const* table = *static_cast<void* const* const*>(swapChain);
  auto getDesc = reinterpret_cast<GetDescFn>(table[kGetDescSlot]);
  alignas(8) unsigned char desc[kSwapChainDescSize] = {};
  if (platform::CallOut(getDesc, swapChain, static_cast<void*>(desc)) < 0) return false;
  uint32_t w = 0;
  uint32_t h = 0;
  // DXGI_SWAP_CHAIN_DESC opens with the buffer's width and height as 32-bit values.
  std::memcpy(&w, desc + 0, sizeof w);
  std::memcpy(&h, desc + 4, sizeof h);
  if (w == 0 || h == 0) return false;
  *width = static_cast<int32_t>(w);
  *height = static_cast<int32_t>(h);
  return true;
}

bool GetWindowSize(int32_t* width, int32_t* height) {
  if (width == nullptr || height == nullptr) return false;
  // Zeros beforehand let a host that stores nothing end in the same fallback as a null slot.
  int32_t values[3] = {0, 0, 0};
  auto fn = LoadSlot(g_hostFunctions.GetWindowSize);
  if (fn != nullptr) platform::CallOut(fn, &values[0], &values[1], &values[2]);
  if (fn == nullptr || values[0] == 0 || values[1] == 0) {
    *width = 1920;
    *height = 1080;
    return false;
  }
  *width = values[0];
  *height = values[1];
  return true;
}
