// The overlay bridge as the helper core sees it. QelOverlayBridge is the implementation; tests
// of the helper core may put a recording one in its place.
#pragma once

#include <cstdint>
#include <string>

#include "overlay/qel_page_owner.h"

class IQelOverlayBridge {
 public:
  virtual ~IQelOverlayBridge() = default;
  virtual bool Start(IQelPageOwner* owner) = 0;  // host thread
  virtual void Stop() = 0;                        // host or unloading thread
  virtual bool IsRunning() const = 0;             // any thread
  virtual bool IsStarting() const = 0;            // any thread
  virtual void SetGameMode(int32_t mode) = 0;     // host thread
  virtual int32_t NextResizeGeneration() = 0;     // host thread
  virtual void ApplyWindowSize(int32_t width, int32_t height, int32_t mode) = 0;
  virtual void RecheckSwapChainSize(int32_t generation, int32_t mode) = 0;  // reporter thread
  virtual int PostToView(const std::string& text) = 0;  // host or library thread
  virtual void DrainRequests() = 0;                     // host or library thread
  virtual void ReportOverlayDiagnostics(int32_t delayMs) = 0;  // reporter thread
  virtual void CheckViewCreated() = 0;                         // reporter thread
  virtual void GetStatus(int32_t status[8]) = 0;               // host or reporter thread
};
