// How the helper tests reach the page through an overlay bridge. The helper's page traffic ends
// at the bridge, so the same test cases can run against any bridge for which there is a harness:
// the recording one below plays the page on a RecordingBridge; one for the real QelOverlayBridge
// plays it through the test overlay library.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/qel_helper.h"
#include "fakes/recording_bridge.h"

class BridgeHarness {
 public:
  virtual ~BridgeHarness() = default;
  virtual const char* Name() const = 0;
  // The factory handed to QelHelper. Each bridge it makes replaces the previous one as the one
  // the other operations talk to.
  virtual QelHelper::BridgeFactory Factory() = 0;
  // Waits, with a generous bound, until the latest bridge carries messages both ways. The helper
  // has seen a game information by then (a page view exists only once a game mode is known).
  virtual bool WaitReady() = 0;
  // The page sends a message; the bridge hands it to the helper as in production.
  virtual void SendFromPage(const std::string& text) = 0;
  // The page sends these messages in turn, delivered on one thread whose stack is stackBytes.
  virtual void SendFromPageOnStack(const std::vector<std::string>& texts, uint32_t stackBytes) = 0;
  // Every message the page of the latest bridge received, in order.
  virtual std::vector<std::string> Received() = 0;
  // Waits, with a generous bound, until the page has received at least `count` messages.
  virtual bool WaitReceived(size_t count) = 0;
};

using BridgeHarnessMaker = std::unique_ptr<BridgeHarness> (*)();

class RecordingBridgeHarness : public BridgeHarness {
 public:
  const char* Name() const override { return "Recording"; }
  QelHelper::BridgeFactory Factory() override {
    return [this]() -> boost::shared_ptr<IQelOverlayBridge> {
      bridge_ = boost::make_shared<RecordingBridge>();
      return bridge_;
    };
  }
  bool WaitReady() override { return bridge_ && bridge_->IsRunning(); }
  // The real bridge drains its queue at once on the library's message thread; so does this one.
  void SendFromPage(const std::string& text) override {
    if (!bridge_) return;
    bridge_->PushRequest(text);
    boost::shared_ptr<RecordingBridge> bridge = bridge_;
    boost::thread libraryThread([bridge] { bridge->DrainRequests(); });
    libraryThread.join();
  }
  void SendFromPageOnStack(const std::vector<std::string>& texts, uint32_t stackBytes) override {
    if (!bridge_) return;
    boost::shared_ptr<RecordingBridge> bridge = bridge_;
    boost::thread::attributes attributes;
    attributes.set_stack_size(stackBytes);
    boost::thread libraryThread(attributes, [bridge, &texts] {
      for (const std::string& text : texts) {
        bridge->PushRequest(text);
        bridge->DrainRequests();
      }
    });
    libraryThread.join();
  }
  std::vector<std::string> Received() override {
    return bridge_ ? bridge_->Posted() : std::vector<std::string>();
  }
  // Posting is synchronous here: whatever was posted is already recorded.
  bool WaitReceived(size_t count) override { return Received().size() >= count; }

  const boost::shared_ptr<RecordingBridge>& Bridge() const { return bridge_; }

 private:
  boost::shared_ptr<RecordingBridge> bridge_;
};

inline std::unique_ptr<BridgeHarness> MakeRecordingBridgeHarness() {
  return std::unique_ptr<BridgeHarness>(new RecordingBridgeHarness());
}
