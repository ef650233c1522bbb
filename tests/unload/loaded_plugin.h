// The built plug-in loaded by path as the game's host loads it: IA looked up by name and called,
// then, when asked, the host's slots filled with the game's swap chain and window (test_host.h).
// For the tests and measurements that unload the plug-in. Use from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host/host_tables.h"
#include "platform/module.h"
#include "unload/test_host.h"

namespace loaded_plugin {

constexpr uint32_t kInterfaceVersion = 0x20260819;
using IAFunction = float (*)(uint32_t, QelHostFunctions**, int32_t*, QelPluginCallbacks**,
                             int32_t*);
inline void* GetSwapChain() { return test_host::TheSwapChain(); }

class LoadedPlugin {
 public:
  // Loads the module and calls IA; valid() tells whether both worked.
  explicit LoadedPlugin(const std::u16string& path) : module_(platform::LoadLibrary(path)) {
    if (module_ == nullptr) return;
    const auto ia = reinterpret_cast<IAFunction>(platform::GetProcAddress(module_, "IA"));
    int32_t hostSize = 0, callbacksSize = 0;
    accepted_ = ia != nullptr &&
                ia(kInterfaceVersion, &host_, &hostSize, &callbacks_, &callbacksSize) == 1.0f;
  }
  ~LoadedPlugin() { Free(); }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  bool valid() const { return accepted_; }
  QelPluginCallbacks* callbacks() const { return callbacks_; }

  // From now on the host answers with the game's swap chain and window size.
  void GiveSwapChain() {
    test_host::StoreSlot(host_->GetWindowSize, &test_host::GetWindowSize);
    test_host::StoreSlot(host_->GetSwapChain, &GetSwapChain);
  }

  // FreeLibrary; the milliseconds it took (0 when it was not loaded).
  double Free() {
    if (module_ == nullptr) return 0;
    const auto start = std::chrono::steady_clock::now();
    platform::FreeLibrary(module_);
    module_ = nullptr;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }

 private:
  platform::ModuleHandle module_ = nullptr;
  QelHostFunctions* host_ = nullptr;
  QelPluginCallbacks* callbacks_ = nullptr;
  bool accepted_ = false;
};

}  // namespace loaded_plugin
