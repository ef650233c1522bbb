// The two function tables exchanged with the host in IA, and the host-side record layouts.
// Both are binary interfaces: sizes and offsets are checked below and must never change.
//
// Threads: the host calls the callbacks from any of its threads, one at a time. The host
// functions may be called by the plug-in from any of its threads.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Host text: NUL-terminated UTF-16, may be null (reads as empty).
using QelHostText = const char16_t*;

struct QelHostTrait {
  QelHostText name;  // 0
  int32_t count;     // 8
  int32_t level;     // 12
};

struct QelHostUnit {
  QelHostText nameId;         // 0
  int32_t slot;               // 8
  uint8_t location;           // 12; bytes 13..15 are padding and never read
  uint32_t level;             // 16
  const QelHostText* equips;  // 24, may be null
  uint64_t equipCount;        // 32
};

struct QelHostGameInfoEntry {
  QelHostText name;  // 0
  int32_t value;     // 8
  int64_t value64;   // 16
};

struct QelHostGameInfo {
  int64_t gameId;                       // 0
  int32_t gameMode;                     // 8
  QelHostText text1;                    // 16
  QelHostText text2;                    // 24
  const QelHostGameInfoEntry* entries;  // 32, may be null; length is the callback's count
};

// Filled by the host; lives in the plug-in's memory. The plug-in reads a slot afresh at every
// call and tests it for null.
struct QelHostFunctions {
  // Returns null or a host-owned text: non-empty means a team was added and is its id.
  QelHostText (*AddTeam)(QelHostText teamName, QelHostText teamCode);
  // Non-zero low byte when a team was deleted.
  uint8_t (*DeleteTeam)(QelHostText teamId);
  // The game's swap chain object, or null while there is none; borrowed, never released.
  void* (*GetSwapChain)();
  // Stores the window's width and height (> 0 when known); the third value is never read.
  void (*GetWindowSize)(int32_t* width, int32_t* height, int32_t* third);
};

// Filled by IA; slots 5 to 9 stay null for the life of the process.
struct QelPluginCallbacks {
  void (*OnUpdateStage)(uint32_t roundNumber, uint32_t roundIndex, uint32_t stageNumber,
                        uint8_t state, uint8_t phase);
  void (*OnActiveTraits)(const QelHostTrait* traits, size_t count);
  void (*OnBenchItems)(const QelHostText* items, size_t count);
  void (*OnArmyUnits)(const QelHostUnit* units, size_t count);
  void (*OnGameInfo)(const QelHostGameInfo* info, size_t entryCount);
  void* reserved5;
  void* reserved6;
  void* reserved7;
  void* reserved8;
  void* reserved9;
  void (*OnWindowResize)(int32_t width, int32_t height, int32_t mode);
};

// The export.
using QelEntryPoint = float (*)(uint32_t hostVersion, QelHostFunctions** hostFunctions,
                                int32_t* hostFunctionsSize, QelPluginCallbacks** callbacks,
                                int32_t* callbacksSize);

}  // extern "C"

constexpr uint32_t kInterfaceVersion = 0x20260819u;

static_assert(sizeof(void*) == 8, "the host interface is 64-bit");
static_assert(sizeof(QelHostTrait) == 16, "QelHostTrait is 16 bytes");
static_assert(offsetof(QelHostTrait, name) == 0 && offsetof(QelHostTrait, count) == 8 &&
                  offsetof(QelHostTrait, level) == 12,
              "QelHostTrait layout");
static_assert(sizeof(QelHostUnit) == 40, "QelHostUnit is 40 bytes");
static_assert(offsetof(QelHostUnit, nameId) == 0 && offsetof(QelHostUnit, slot) == 8 &&
                  offsetof(QelHostUnit, location) == 12 && offsetof(QelHostUnit, level) == 16 &&
                  offsetof(QelHostUnit, equips) == 24 && offsetof(QelHostUnit, equipCount) == 32,
              "QelHostUnit layout");
static_assert(sizeof(QelHostGameInfoEntry) == 24, "QelHostGameInfoEntry is 24 bytes");
static_assert(offsetof(QelHostGameInfoEntry, name) == 0 &&
                  offsetof(QelHostGameInfoEntry, value) == 8 &&
                  offsetof(QelHostGameInfoEntry, value64) == 16,
              "QelHostGameInfoEntry layout");
static_assert(sizeof(QelHostGameInfo) == 40, "QelHostGameInfo is 40 bytes");
static_assert(offsetof(QelHostGameInfo, gameId) == 0 && offsetof(QelHostGameInfo, gameMode) == 8 &&
                  offsetof(QelHostGameInfo, text1) == 16 && offsetof(QelHostGameInfo, text2) == 24 &&
                  offsetof(QelHostGameInfo, entries) == 32,
              "QelHostGameInfo layout");
static_assert(sizeof(QelHostFunctions) == 32, "QelHostFunctions is 32 bytes");
static_assert(sizeof(QelPluginCallbacks) == 88, "QelPluginCallbacks is 88 bytes");
static_assert(offsetof(QelPluginCallbacks, OnGameInfo) == 32 &&
                  offsetof(QelPluginCallbacks, OnWindowResize) == 80,
              "QelPluginCallbacks layout");
