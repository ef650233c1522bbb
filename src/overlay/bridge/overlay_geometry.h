// Where the button and the page view sit for a window size, the page's address, and the few
// other rules of the overlay that depend on nothing but their arguments. Free functions without
// state; any thread. BuildPageUrl reads the WebMode setting afresh at each call
// (overlay_settings.h).
#pragma once

#include <cstdint>
#include <string>

// Pixels of the game window, origin at its top left.
struct OverlayRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const OverlayRect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
  bool operator!=(const OverlayRect& o) const { return !(*this == o); }
};

// All arithmetic in single precision, results truncated toward zero; a width or height of 0
// counts as 1920 x 1080.
float ScaleFactor(uint32_t height);
int32_t ScaledLength(float base, float scale);
OverlayRect ComputeButtonRect(uint32_t width, uint32_t height);
OverlayRect ComputeViewRect(uint32_t width, uint32_t height);
// The page's origin (by the WebMode setting), its path and the game mode.
std::u16string BuildPageUrl(int32_t gameMode);
// The mode itself from 1000 to 7000, else 1090.
int32_t ClampGameMode(int32_t mode);
// 640 to 7680 wide and 480 to 4320 high.
bool IsPlausibleSwapChainSize(int32_t width, int32_t height);
// True when `text` contains "type":"<name>" or "type": "<name>" (plain substring search).
bool MessageHasType(const char* text, const char* name);
