// An overlay bridge that records what the helper core asks of it and lets a test play the page:
// queued page messages are handed to the owner's HandleRequest by DrainRequests, on the thread
// that drains, as the real bridge does. Every member may be called from any thread.
#pragma once

#include <boost/thread/mutex.hpp>

#include <deque>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "overlay/iqel_overlay_bridge.h"

// One mutex guards the recorded calls, the request queue and the owner pointer. The accessors at
// the end return copies taken under it, so a test can inspect results while other threads still
// call the bridge.
class RecordingBridge : public IQelOverlayBridge {
 public:
  struct Resize {
    int32_t width, height, mode;
  };
  struct Recheck {
    int32_t generation, mode;
  };

  // Settings a test may change before the helper uses the bridge.
  bool startSucceeds = true;
  // GetStatus hands out these eight values as they stand; no recorded call changes them.
  int32_t status[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  // Called at every Stop and Start, e.g. to log the teardown order.
  std::function<void(const char*)> onLifecycle;

  bool Start(IQelPageOwner* owner) override {
    // The hook runs before the lock is taken, so it may use the accessors without deadlocking on
    // the non-recursive mutex. It still sees the count from before this call.
    if (onLifecycle) onLifecycle("bridge start");
    boost::mutex::scoped_lock lock(mutex_);
    // Counted before the outcome is decided: a refused start shows in StartCount but leaves the
    // owner and the running flag as they were.
    ++startCount_;
    if (!startSucceeds) return false;
    owner_ = owner;
    running_ = true;
    return true;
  }
  void Stop() override {
    if (onLifecycle) onLifecycle("bridge stop");
    boost::mutex::scoped_lock lock(mutex_);
    ++stopCount_;
    running_ = false;
    // Without an owner DrainRequests returns at once, and queued requests stay until a later Start
    // supplies one.
    owner_ = nullptr;
  }
  bool IsRunning() const override {
    boost::mutex::scoped_lock lock(mutex_);
    return running_;
  }
  bool IsStarting() const override { return false; }
  void SetGameMode(int32_t mode) override {
    boost::mutex::scoped_lock lock(mutex_);
    gameModes_.push_back(mode);
  }
  int32_t NextResizeGeneration() override {
    boost::mutex::scoped_lock lock(mutex_);
    // The first call returns 1, the next 2; neither Start nor Stop resets the number.
    return ++generation_;
  }
  void ApplyWindowSize(int32_t width, int32_t height, int32_t mode) override {
    boost::mutex::scoped_lock lock(mutex_);
    resizes_.push_back({width, height, mode});
  }
  void RecheckSwapChainSize(int32_t generation, int32_t mode) override {
    boost::mutex::scoped_lock lock(mutex_);
    rechecks_.push_back({generation, mode});
  }
  int PostToView(const std::string& text) override {
    boost::mutex::scoped_lock lock(mutex_);
    // Tested before the empty check, so even an empty text throws while this is set, and nothing
    // is recorded.
    if (throwOnPost_) throw std::bad_alloc();
    if (text.empty()) return 0;
    posted_.push_back(text);
    return 1;
  }
  void DrainRequests() override {
    for (;;) {
      IQelPageOwner* owner = nullptr;
      std::string text;
      {
        boost::mutex::scoped_lock lock(mutex_);
        // Each pass counts, the final one that finds nothing included: draining two queued
        // requests adds 3 to DrainCount.
        ++drainCount_;
        if (requests_.empty() || owner_ == nullptr) return;
        owner = owner_;
        text = std::move(requests_.front());
        requests_.pop_front();
      }
      // Called with the lock released, because a handler that answers through PostToView takes the
      // same mutex. A request pushed meanwhile is picked up by the next pass.
      owner->HandleRequest(text);
    }
  }
  void ReportOverlayDiagnostics(int32_t delayMs) override {
    boost::mutex::scoped_lock lock(mutex_);
    diagnosticsDelays_.push_back(delayMs);
  }
  void CheckViewCreated() override {
    boost::mutex::scoped_lock lock(mutex_);
    ++viewChecks_;
  }
  void GetStatus(int32_t out[8]) override {
    boost::mutex::scoped_lock lock(mutex_);
    for (int i = 0; i < 8; ++i) out[i] = status[i];
  }

  // The page's side.
  void PushRequest(const std::string& text) {
    // Only queues the text, even before Start; delivery waits for DrainRequests.
    boost::mutex::scoped_lock lock(mutex_);
    requests_.push_back(text);
  }
  void SetThrowOnPost(bool value) {
    boost::mutex::scoped_lock lock(mutex_);
    throwOnPost_ = value;
  }

  // What was recorded.
  std::vector<std::string> Posted() const { return Locked(posted_); }
  std::vector<int32_t> GameModes() const { return Locked(gameModes_); }
  std::vector<Resize> Resizes() const { return Locked(resizes_); }
  std::vector<Recheck> Rechecks() const { return Locked(rechecks_); }
  std::vector<int32_t> DiagnosticsDelays() const { return Locked(diagnosticsDelays_); }
  int ViewChecks() const { return Locked(viewChecks_); }
  int StartCount() const { return Locked(startCount_); }
  int StopCount() const { return Locked(stopCount_); }
  int DrainCount() const { return Locked(drainCount_); }
  size_t QueuedRequests() const { return Locked(requests_).size(); }
  IQelPageOwner* Owner() const { return Locked(owner_); }

 private:
  // Takes the member by reference so that the copy is made under the lock; a by-value parameter
  // would be copied before it.
  template <typename T>
  T Locked(const T& value) const {
    boost::mutex::scoped_lock lock(mutex_);
    return value;
  }

  mutable boost::mutex mutex_;
  IQelPageOwner* owner_ = nullptr;
  bool running_ = false;
  bool throwOnPost_ = false;
  int32_t generation_ = 0;
  int startCount_ = 0;
  int stopCount_ = 0;
  int drainCount_ = 0;
  int viewChecks_ = 0;
  std::deque<std::string> requests_;
  std::vector<std::string> posted_;
  std::vector<int32_t> gameModes_;
  std::vector<Resize> resizes_;
  std::vector<Recheck> rechecks_;
  std::vector<int32_t> diagnosticsDelays_;
};
