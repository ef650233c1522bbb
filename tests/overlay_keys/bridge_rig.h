// A bridge with everything it needs around it, for tests that drive it end to end: an install
// folder with a chosen build of the test overlay library, a host table whose swap chain and window
// size the test sets, and a page owner. Use from the test's main thread.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_overlay_control.h"
#include "install_folder.h"
#include "overlay/qel_overlay_bridge.h"
#include "overlay/qel_page_owner.h"

// Polls pred with a generous real-time deadline; for waiting on the bridge's threads.
inline bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class TestPageOwner : public IQelPageOwner {
 public:
  void HandleRequest(const std::string& text) override {
    boost::mutex::scoped_lock lock(mutex_);
    requests_.push_back(text);
  }
  std::string RunId() const override { return "4242-777"; }
  std::vector<std::string> Requests() const {
    boost::mutex::scoped_lock lock(mutex_);
    return requests_;
  }

 private:
  mutable boost::mutex mutex_;
  std::vector<std::string> requests_;
};

class BridgeRig {
 public:
  explicit BridgeRig(FakeVariant variant);
  ~BridgeRig();
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  // What the host's GetSwapChain and GetWindowSize answer (a swap chain and no size at first).
  void SetSwapChain(bool present);
  void SetWindowSize(int32_t width, int32_t height);

  // Starts the bridge and gives it a game mode (1090); true once the library runs and the view
  // exists.
  bool StartWithView();
  // The page sends "ready"; true once the worker shows what a ready page shows.
  bool MakePageReady();
  // Stops the bridge (harmless when stopped).
  void Stop();

  // The library's callbacks, run on the test library's own thread.
  void SendPageMessage(const std::string& text);
  void ButtonEvent(int32_t event);
  void EnvEvent(int32_t a, int32_t b, int32_t c, const char* text);

  // The test library as the bridge loaded it; loaded on first use, so that the library is not
  // in the process before the bridge loads it.
  FakeOverlayControl& control();

  InstallFolder folder;
  TestPageOwner owner;
  boost::shared_ptr<QelOverlayBridge> bridge;

 private:
  std::unique_ptr<FakeOverlayControl> control_;
};
