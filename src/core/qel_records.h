// The plug-in's own copies of the game state the host delivers. They own their texts and lists;
// wide text is UTF-16 as the host delivers it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QelTrait {
  std::u16string name;
  int32_t count = 0;
  int32_t level = 0;
};

struct QelUnit {
  std::u16string nameId;
  int32_t slot = 0;
  uint8_t location = 0;
  uint32_t level = 0;
  std::vector<std::u16string> equips;
};

struct QelGameInfoEntry {
  std::u16string name;
  int32_t value = 0;
  int64_t value64 = 0;
};

struct QelGameInfo {
  int64_t gameId = 0;
  int32_t gameMode = 0;
  std::u16string text1;
  std::u16string text2;
  std::vector<QelGameInfoEntry> entries;
};

// The last stage the host reported. The three 32-bit values are the host's unsigned values
// stored bit for bit; `valid` is set by the first report and stays set.
struct QelStage {
  int32_t roundNumber = 0;
  int32_t roundIndex = 0;
  int32_t stageNumber = 0;
  uint8_t state = 0;
  uint8_t phase = 0;
  bool valid = false;
};

using QelTraitList = std::vector<QelTrait>;
using QelBenchList = std::vector<std::u16string>;
using QelUnitList = std::vector<QelUnit>;
