// What loading and unloading the built module keeps of this process's memory. Loads without IA
// run only the module's static set-up and tear-down; loads that run it start its threads and its
// client channel. Both are repeated after a few loads that settle the process (libraries the
// module brings, thread stacks and allocator space the system keeps for reuse), and each kind is
// counted by what it leaves mapped.
//
// In a plain build neither kind keeps anything. Under AddressSanitizer every
// load keeps some 0.8 MiB for good, and it is not ours: the sanitizer's runtime records each
// global that a module registers as it loads in a list of its own, 16 bytes a global taken from
// pages it never gives back, and leaves the record in the list when the module unloads (its
// UnregisterGlobal only unpoisons the global). This module registers some 52,000 globals, nine in
// ten of them UndefinedBehaviorSanitizer's records of its checks, which AddressSanitizer
// instruments like any other global. The bare loads measure that share; the running loads may
// keep no more than they do. ThreadSanitizer's runtime lists the loaded modules anew at every
// dlopen, the plug-in's own lookups of loaded modules and its calls out of itself included, and
// never unmaps the list's 1.1 MiB (ListOfModules' destructor empties it but keeps its storage):
// its growth follows the number of such calls, not of loads, so there only the counts are shown.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/host_tables.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "support/build_kind.h"
#include "support/process_counts.h"
#include "support/runtime_folder.h"

namespace {

namespace fs = std::filesystem;
using build_kind::kAddressSanitizer;
using build_kind::kThreadSanitizer;

// One load and unload; with IA the module runs, with its threads, until the unload.
bool Cycle(bool run) {
  const std::string file = QEL_PLUGIN_FILE;
  platform::ModuleHandle module = platform::LoadLibrary(std::u16string(file.begin(), file.end()));
  if (module == nullptr) return false;
  bool ok = true;
  if (run) {
    auto ia = reinterpret_cast<QelEntryPoint>(platform::GetProcAddress(module, "IA"));
    QelHostFunctions* host = nullptr;
    QelPluginCallbacks* callbacks = nullptr;
    int32_t hostSize = 0;
    int32_t callbacksSize = 0;
    ok = ia != nullptr && ia(kInterfaceVersion, &host, &hostSize, &callbacks, &callbacksSize) == 1.0f;
    if (ok) callbacks->OnBenchItems(nullptr, 0);
  }
  platform::FreeLibrary(module);
  return ok;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_heap_size();
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t AllocatorBytes() { return __sanitizer_get_heap_size(); }
size_t LiveHeapBytes() { return __sanitizer_get_current_allocated_bytes(); }
#else
size_t AllocatorBytes() { return 0; }
size_t LiveHeapBytes() { return 0; }
#endif

// Bytes kept per cycle, on average over `cycles` after `settle` cycles: all anonymous memory;
// of it, what a sanitizer's allocator maps (its quarantine of freed blocks included); and the
// live heap as that allocator counts it.
struct Kept {
  double mapped = 0;
  double resident = 0;
  double allocator = 0;
  double live = 0;
  double outsideAllocator() const { return mapped - allocator; }
};

Kept KeptPerCycle(bool run, int settle, int cycles, size_t threads) {
  Kept start;
  for (int i = 0; i < settle + cycles; ++i) {
    if (i == settle) {
      const process_counts::AnonymousMemory memory = process_counts::AnonymousBytes();
      start = {static_cast<double>(memory.mapped), static_cast<double>(memory.resident),
               static_cast<double>(AllocatorBytes()), static_cast<double>(LiveHeapBytes())};
    }
    EXPECT_TRUE(Cycle(run));
    // The module's threads are gone before the next load, so that their stacks are back.
    EXPECT_EQ(process_counts::SettleTo(threads, process_counts::ThreadCount), threads);
  }
  const process_counts::AnonymousMemory memory = process_counts::AnonymousBytes();
  Kept kept;
  kept.mapped = (static_cast<double>(memory.mapped) - start.mapped) / cycles;
  kept.resident = (static_cast<double>(memory.resident) - start.resident) / cycles;
  kept.allocator = (static_cast<double>(AllocatorBytes()) - start.allocator) / cycles;
  kept.live = (static_cast<double>(LiveHeapBytes()) - start.live) / cycles;
  return kept;
}

void Record(const char* kind, const Kept& kept) {
  const auto text = [](double bytes) { return std::to_string(static_cast<long long>(bytes)); };
  ::testing::Test::RecordProperty(std::string(kind) + "_mapped_per_load", text(kept.mapped));
  ::testing::Test::RecordProperty(std::string(kind) + "_resident_per_load", text(kept.resident));
  ::testing::Test::RecordProperty(std::string(kind) + "_allocator_per_load", text(kept.allocator));
  ::testing::Test::RecordProperty(std::string(kind) + "_live_heap_per_load", text(kept.live));
}

TEST(ModuleMemoryTest, LoadsKeepNothingButTheSanitizersRecordOfTheModulesGlobals) {
  RuntimeFolder runtime;
  const size_t threads = process_counts::BaselineThreadCount();
  const Kept bare = KeptPerCycle(false, 5, 20, threads);
  const Kept running = KeptPerCycle(true, 3, 12, threads);
  Record("bare", bare);
  Record("running", running);
  if (kThreadSanitizer) {
    // See above: nothing to hold the loads to.
  } else if (kAddressSanitizer) {
    // Outside the sanitizer's allocator a bare load keeps the runtime's record of the module's
    // globals, some 0.8 MiB, and hardly anything else.
    EXPECT_LT(bare.outsideAllocator(), 1.25 * 1024 * 1024);
    // Running the module keeps nothing more there. Its allocator grows while the quarantine of
    // freed blocks (a quarter of a GiB) fills; what stays allocated is what a bare load leaves,
    // the runtime's own share of the exit handler list among it (it adds one handler of its own,
    // never removed, to every destructor a module registers).
    EXPECT_LT(running.outsideAllocator(), bare.outsideAllocator() + 16.0 * 1024);
    EXPECT_LT(running.live, bare.live + 4096.0);
  } else {
    EXPECT_LT(bare.mapped, 4096.0) << "a bare load keeps memory";
    EXPECT_LT(running.mapped, bare.mapped + 16.0 * 1024) << "a running load keeps memory";
  }
}

}  // namespace
