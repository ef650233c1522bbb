// The simulated host side: the four host functions with an in-memory team list, a swap chain
// object that appears after a chosen delay, and the game window's size.
//
// Threads: the plug-in calls the host functions from any of its threads; everything here is
// guarded for that. The configuration setters are called by the simulator's main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_tables.h"

namespace qeltools {

struct SimTeam {
  std::u16string id;
  std::u16string name;
  std::u16string code;
};

class SimHost {
 public:
  static SimHost& Instance();

  // Writes the four host functions into the table the plug-in handed out.
  void FillHostTable(QelHostFunctions* table);

  // The swap chain exists from `delayMs` after this call on, with the current size.
  void StartSwapChainClock(uint32_t delayMs);
  void SetSwapChainPresent(bool present);
  void SetSize(int32_t width, int32_t height);
  void GetSize(int32_t* width, int32_t* height) const;

  void SetFailures(bool failAddTeam, bool failDeleteTeam);
  std::vector<SimTeam> Teams() const;

  // Host functions (also reachable through the table).
  const char16_t* AddTeam(const char16_t* name, const char16_t* code);
  uint8_t DeleteTeam(const char16_t* id);
  void* GetSwapChain();

  // The object's GetDesc (slot 12 of its interface table): width at offset 0 and height at
  // offset 4 of the 72-byte description.
  static int32_t GetDesc(void* self, void* desc);

 private:
  SimHost();

  struct SwapChainObject {
    const void* const* vtable;
  };

  std::atomic<uint64_t> size_;  // width in the low half, height in the high half
  std::atomic<bool> swapChainPresent_{true};
  std::atomic<uint32_t> swapChainStartTick_{0};
  std::atomic<uint32_t> swapChainDelayMs_{0};
  std::atomic<bool> clockStarted_{false};
  SwapChainObject swapChain_;

  mutable std::mutex teamMutex_;
  std::vector<SimTeam> teams_;
  uint32_t nextTeamId_ = 1;
  bool failAddTeam_ = false;
  bool failDeleteTeam_ = false;
};

}  // namespace qeltools
