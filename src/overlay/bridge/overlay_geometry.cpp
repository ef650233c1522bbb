// The overlay's geometry and page address (overlay_geometry.h).
#include "overlay/bridge/overlay_geometry.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "overlay/overlay_settings.h"

namespace {

const char16_t kPagePath[] = u"/helper/mox/cross-qel-helper-v6.html#/ingame-qel/lineup?game_mode=";

constexpr float kDefaultWidth = 1920.0f;
constexpr float kDefaultHeight = 1080.0f;
// 0.65 as the single-precision value 0x3F266666 (0.64999998); the positions are defined in single
// precision, where 1920 x 0.65 rounds to 1248.
constexpr float kHorizontalPosition = 0.65f;
constexpr float kViewOffset = 33.0f;
constexpr float kButtonWidth = 226.0f;
constexpr float kButtonHeight = 36.5f;
constexpr float kViewWidth = 350.0f;
constexpr float kViewHeight = 700.0f;
constexpr int32_t kWebModeQa = 1;
constexpr int32_t kWebModeTest = 2;
constexpr int32_t kMinGameMode = 1000;
constexpr int32_t kMaxGameMode = 7000;
constexpr int32_t kDefaultGameMode = 1090;

// Toward zero, saturated at the int32 range: a window size the host got wrong must not turn
// into an out-of-range conversion.
int32_t Truncate(float value) {
  if (!(value == value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

float WidthOrDefault(uint32_t width) {
  return width == 0 ? kDefaultWidth : static_cast<float>(width);
}

std::u16string WidenAscii(const char* text) {
  std::u16string out;
  for (; *text != 0; ++text)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

bool ContainsTypePattern(const char* text, const char* prefix, const char* name) {
  std::string pattern(prefix);
  pattern += name;
  pattern += '"';
  return std::strstr(text, pattern.c_str()) != nullptr;
}

}  // namespace

float ScaleFactor(uint32_t height) {
  const float h = height == 0 ? kDefaultHeight : static_cast<float>(height);
  return h / kDefaultHeight;
}

int32_t ScaledLength(float base, float scale) {
  const float scaled = base * scale;
  const int32_t length = Truncate(scaled);
  return length < 1 ? 1 : length;
}

OverlayRect ComputeButtonRect(uint32_t width, uint32_t height) {
  const float s = ScaleFactor(height);
  const float x = WidthOrDefault(width) * kHorizontalPosition;
  OverlayRect rect;
  rect.x = Truncate(x);
  rect.y = 0;
  rect.width = ScaledLength(kButtonWidth, s);
  rect.height = ScaledLength(kButtonHeight, s);
  return rect;
}

OverlayRect ComputeViewRect(uint32_t width, uint32_t height) {
  const float s = ScaleFactor(height);
  const float position = WidthOrDefault(width) * kHorizontalPosition;
  const float offset = s * kViewOffset;
  const float x = position - offset;
  OverlayRect rect;
  rect.x = Truncate(x);
  rect.y = 0;
  rect.width = ScaledLength(kViewWidth, s);
  rect.height = ScaledLength(kViewHeight, s);
  return rect;
}

std::u16string BuildPageUrl(int32_t gameMode) {
  const char* origin = QEL_PAGE_ORIGIN_PRODUCTION;
  const int32_t webMode = ReadWebMode();
  if (webMode == kWebModeQa) origin = QEL_PAGE_ORIGIN_QA;
  if (webMode == kWebModeTest) origin = QEL_PAGE_ORIGIN_TEST;
  char number[16] = {};
  std::snprintf(number, sizeof number, "%d", gameMode);
  return WidenAscii(origin) + kPagePath + WidenAscii(number);
}

bool MessageHasType(const char* text, const char* name) {
  if (text == nullptr || name == nullptr) return false;
  return ContainsTypePattern(text, "\"type\":\"", name) ||
         ContainsTypePattern(text, "\"type\": \"", name);
}

int32_t ClampGameMode(int32_t mode) {
  return mode >= kMinGameMode && mode <= kMaxGameMode ? mode : kDefaultGameMode;
}

bool IsPlausibleSwapChainSize(int32_t width, int32_t height) {
  return width >= 640 && width <= 7680 && height >= 480 && height <= 4320;
}
