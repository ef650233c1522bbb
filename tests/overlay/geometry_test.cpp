// The overlay's geometry: the button's and the view's rectangles for a window size, in single
// precision, and the limits on game modes and swap chain sizes.
#include <gtest/gtest.h>

#include <cstdint>

#include "overlay/qel_overlay_bridge.h"

namespace {

TEST(GeometryTest, RectanglesFollowTheWindowInSinglePrecision) {
  static const struct {
    uint32_t width, height;
    OverlayRect button, view;
  } cases[] = {
      {2560, 1440, {1664, 0, 301, 48}, {1620, 0, 466, 933}},
      {1280, 720, {832, 0, 150, 24}, {810, 0, 233, 466}},
      // 1920 x 0.65 in double precision would truncate to 1247.
      {1920, 1080, {1248, 0, 226, 36}, {1215, 0, 350, 700}},
      {0, 0, {1248, 0, 226, 36}, {1215, 0, 350, 700}},
      // Tiny heights still give lengths of at least one pixel.
      {100, 1, {65, 0, 1, 1}, {64, 0, 1, 1}},
      // Each default alone: a width of 0 is 1920, a height of 0 is 1080.
      {0, 720, {1248, 0, 150, 24}, {1226, 0, 233, 466}},
      {1280, 0, {832, 0, 226, 36}, {799, 0, 350, 700}},
      // The button's 36.5 pixels: 73 at twice the height, where 36 would give 72.
      {3840, 2160, {2496, 0, 452, 73}, {2430, 0, 700, 1400}},
      // Where half a pixel decides. 180 x 0x3F266666 is 116.99999 in single precision (117 with
      // 0.65 in double precision, or with the next float up).
      {180, 1080, {116, 0, 226, 36}, {83, 0, 350, 700}},
      // 6.5 - 33 = -26.5 truncates toward zero, to -26 (not -27).
      {10, 1080, {6, 0, 226, 36}, {-26, 0, 350, 700}},
      // 87.1 - 1.1 is 86 once the difference is rounded to single precision (85.99999 before);
      // and 36.5 x 18 / 1080 is below 1 and raised to 1 beside lengths that are not.
      {134, 36, {87, 0, 7, 1}, {86, 0, 11, 23}},
      {407, 18, {264, 0, 3, 1}, {264, 0, 5, 11}},
      // 700 x 0.35f is 244.999996, which single precision rounds to 245.
      {1920, 378, {1248, 0, 79, 12}, {1236, 0, 122, 245}},
      // 702 / 1080 rounds to 0.64999998: 700 x that is 454.99997 in single precision.
      {1920, 702, {1248, 0, 146, 23}, {1226, 0, 227, 454}},
      // 162 / 1080 is 0.15 rounded once; times 700 it is 105 (the reciprocal of 1080 times 162,
      // rounded twice, gives 104).
      {1920, 162, {1248, 0, 33, 5}, {1243, 0, 52, 105}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const OverlayRect button = ComputeButtonRect(c.width, c.height);
    const OverlayRect view = ComputeViewRect(c.width, c.height);
    EXPECT_EQ(button, c.button) << button.x << "," << button.y << "," << button.width << ","
                                << button.height;
    EXPECT_EQ(view, c.view) << view.x << "," << view.y << "," << view.width << ","
                            << view.height;
  }
}

TEST(GeometryTest, HugeSizesSaturateInsteadOfOverflowing) {
  const OverlayRect view = ComputeViewRect(0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(view.x, INT32_MAX);
  EXPECT_EQ(view.height, INT32_MAX);
}

TEST(GeometryTest, GameModeAndSwapChainLimits) {
  static const struct {
    int32_t mode, clamped;
  } modes[] = {{1000, 1000}, {7000, 7000}, {999, 1090}, {7001, 1090}, {0, 1090}, {-5, 1090}};
  for (const auto& c : modes) EXPECT_EQ(ClampGameMode(c.mode), c.clamped) << c.mode;

  static const struct {
    int32_t w, h;
    bool plausible;
  } sizes[] = {{640, 480, true},   {7680, 4320, true}, {7681, 1000, false},
               {639, 480, false},  {1280, 479, false}, {1280, 4321, false}};
  for (const auto& c : sizes) EXPECT_EQ(IsPlausibleSwapChainSize(c.w, c.h), c.plausible);
}

}  // namespace
