#include "shell/dpi_scale.h"

#include <cmath>
#include <limits>

int ScaleForDpi(int value, unsigned dpi) {
  const double factor = static_cast<double>(dpi) / static_cast<double>(kBaseDpi);
  const double scaled = std::trunc(static_cast<double>(value) * factor);
  // Converting a double outside int's range is undefined; a monitor never
  // reports such a DPI, but the value comes from outside.
  constexpr double kMin = std::numeric_limits<int>::min();
  constexpr double kMax = std::numeric_limits<int>::max();
  if (scaled <= kMin) return std::numeric_limits<int>::min();
  if (scaled >= kMax) return std::numeric_limits<int>::max();
  return static_cast<int>(scaled);
}

WindowPlacement ScaleForDpi(const WindowPlacement& placement, unsigned dpi) {
  return {ScaleForDpi(placement.x, dpi), ScaleForDpi(placement.y, dpi),
          ScaleForDpi(placement.width, dpi), ScaleForDpi(placement.height, dpi)};
}
