// What the fuzz targets share: a bridge that keeps only what the helper core last posted, so a
// target can tell how many page messages one input produced and check each of them, without
// memory that grows with the number of runs.
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "overlay/iqel_overlay_bridge.h"

class LastPostBridge : public IQelOverlayBridge {
 public:
  bool Start(IQelPageOwner* owner) override {
    owner_ = owner;
    return true;
  }
  void Stop() override { owner_ = nullptr; }
  bool IsRunning() const override { return owner_ != nullptr; }
  bool IsStarting() const override { return false; }
  void SetGameMode(int32_t) override {}
  int32_t NextResizeGeneration() override { return ++generation_; }
  void ApplyWindowSize(int32_t, int32_t, int32_t) override {}
  void RecheckSwapChainSize(int32_t, int32_t) override {}
  int PostToView(const std::string& text) override {
    ++posts;
    last = text;
    return 1;
  }
  void DrainRequests() override {}
  void ReportOverlayDiagnostics(int32_t) override {}
  void CheckViewCreated() override {}
  void GetStatus(int32_t status[8]) override {
    for (int i = 0; i < 8; ++i) status[i] = 0;
  }

  uint64_t posts = 0;
  std::string last;

 private:
  IQelPageOwner* owner_ = nullptr;
  int32_t generation_ = 0;
};

// A posted page message: one compact JSON object ending in one line feed, whose "type" is `type`.
// Aborts (a finding) otherwise; returns the parsed object.
inline Json::Value CheckPageMessage(const std::string& text, const char* type) {
  if (text.size() < 2 || text.back() != '\n' || text[text.size() - 2] != '}') std::abort();
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(text, root, false) || !root.isObject()) std::abort();
  if (!root["type"].isString() || root["type"].asString() != type) std::abort();
  return root;
}
