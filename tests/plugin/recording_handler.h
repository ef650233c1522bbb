// An event handler that keeps every delivery it receives, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/qel_event.h"

// Packs the scalar arguments of one callback into an entry; RecordingHandler appends each delivery
// to the vector of its kind, so order is kept within a kind but not between kinds.
struct StageCall {
  uint32_t roundNumber, roundIndex, stageNumber;
  uint8_t state, phase;
};
struct ResizeCall {
  int32_t width, height, mode;
};

// No lock guards the vectors, so a test must not read them while another thread may still be
// delivering.
class RecordingHandler : public IQelEvent {
 public:
  void OnUpdateStage(uint32_t roundNumber, uint32_t roundIndex, uint32_t stageNumber,
                     uint8_t state, uint8_t phase) override {
    // Filled by position: swapping fields of the same type in StageCall would still compile but
    // record wrong values.
    stages.push_back({roundNumber, roundIndex, stageNumber, state, phase});
  }
  // Stores a copy, since the reference need not outlive the call.
  void OnActiveTraits(const QelTraitList& list) override { traits.push_back(list); }
  void OnBenchItems(const QelBenchList& list) override { bench.push_back(list); }
  void OnArmyUnits(const QelUnitList& list) override { units.push_back(list); }
  void OnGameInfo(const QelGameInfo& info) override { gameInfos.push_back(info); }
  void OnWindowResize(int32_t width, int32_t height, int32_t mode) override {
    resizes.push_back({width, height, mode});
  }

  std::vector<StageCall> stages;
  std::vector<QelTraitList> traits;
  std::vector<QelBenchList> bench;
  std::vector<QelUnitList> units;
  std::vector<QelGameInfo> gameInfos;
  std::vector<ResizeCall> resizes;
};
