#include "shell/dpi_scale.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(DpiScaleTest, DefaultWindowAtCommonDpis) {
  const WindowPlacement window{10, 10, 1280, 720};
  EXPECT_EQ(ScaleForDpi(window, 96), (WindowPlacement{10, 10, 1280, 720}));
  // 10 × 1.25 = 12.5 is truncated.
  EXPECT_EQ(ScaleForDpi(window, 120), (WindowPlacement{12, 12, 1600, 900}));
  EXPECT_EQ(ScaleForDpi(window, 144), (WindowPlacement{15, 15, 1920, 1080}));
  EXPECT_EQ(ScaleForDpi(window, 192), (WindowPlacement{20, 20, 2560, 1440}));
}

TEST(DpiScaleTest, TruncatesTowardZero) {
  EXPECT_EQ(ScaleForDpi(7, 120), 8);      // 8.75
  EXPECT_EQ(ScaleForDpi(-10, 120), -12);  // -12.5
  EXPECT_EQ(ScaleForDpi(-7, 120), -8);    // -8.75
  EXPECT_EQ(ScaleForDpi(1, 72), 0);       // 0.75
  EXPECT_EQ(ScaleForDpi(33, 100), 34);    // 34.375
  EXPECT_EQ(ScaleForDpi(1280, 0), 0);
}

TEST(DpiScaleTest, OutOfRangeResultsAreClamped) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  EXPECT_EQ(ScaleForDpi(kMax, 192), kMax);
  EXPECT_EQ(ScaleForDpi(kMin, 192), kMin);
  EXPECT_EQ(ScaleForDpi(1280, std::numeric_limits<unsigned>::max()), kMax);
  EXPECT_EQ(ScaleForDpi(kMax, 96), kMax);
}

}  // namespace
