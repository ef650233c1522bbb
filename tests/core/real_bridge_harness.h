// The page of a real QelOverlayBridge, played through the test overlay library: the bridge loads
// the library from the environment's install folder, the host table supplies the swap chain, a
// page message runs the library's web-message handler on a thread of the library's own, and what
// the bridge posts is read back from the library's record of MVX_PostMessageToView calls.
//
// The record keeps 511 bytes of each text: the page-traffic cases post shorter messages.
#pragma once

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/bridge_rig.h"
#include "helper_bridge_harness.h"
#include "overlay/qel_overlay_bridge.h"

class RealBridgeHarness : public BridgeHarness {
 public:
  RealBridgeHarness() : environment_(FakeVariant::kFull) {}

  const char* Name() const override { return "Real"; }

  QelHelper::BridgeFactory Factory() override {
    return [this]() -> boost::shared_ptr<IQelOverlayBridge> {
      boost::shared_ptr<QelOverlayBridge> bridge = boost::make_shared<QelOverlayBridge>();
      boost::mutex::scoped_lock lock(lock_);
      bridge_ = bridge;
      // Calls recorded so far belong to earlier bridges.
      firstCall_ = environment_.control().CallCount();
      return bridge;
    };
  }

  bool WaitReady() override {
    return WaitUntil([this] {
      const boost::shared_ptr<QelOverlayBridge> bridge = Bridge();
      return bridge && bridge->IsRunning() && bridge->PartsStatus().view.viewId > 0;
    });
  }

  void SendFromPage(const std::string& text) override { environment_.control().PostPageMessage(text); }
  void SendFromPageOnStack(const std::vector<std::string>& texts, uint32_t stackBytes) override {
    ASSERT_TRUE(environment_.control().PostPageMessagesOnStack(texts, stackBytes));
  }

  std::vector<std::string> Received() override {
    const boost::shared_ptr<QelOverlayBridge> bridge = Bridge();
    std::vector<std::string> texts;
    if (!bridge) return texts;
    size_t first = 0;
    {
      boost::mutex::scoped_lock lock(lock_);
      first = firstCall_;
    }
    const std::vector<FakeOverlayCall> calls = environment_.control().Calls();
    const int32_t view = bridge->PartsStatus().view.viewId;
    for (size_t i = first; i < calls.size(); ++i) {
      if (std::strcmp(calls[i].name, "MVX_PostMessageToView") == 0 && calls[i].args[0] == view) {
        texts.push_back(calls[i].text);
      }
    }
    return texts;
  }

  bool WaitReceived(size_t count) override {
    return WaitUntil([this, count] { return Received().size() >= count; });
  }


 private:
  boost::shared_ptr<QelOverlayBridge> Bridge() {
    boost::mutex::scoped_lock lock(lock_);
    return bridge_;
  }

  OverlayEnvironment environment_;
  boost::mutex lock_;
  boost::shared_ptr<QelOverlayBridge> bridge_;
  size_t firstCall_ = 0;
};

inline std::unique_ptr<BridgeHarness> MakeRealBridgeHarness() {
  return std::unique_ptr<BridgeHarness>(new RealBridgeHarness());
}
