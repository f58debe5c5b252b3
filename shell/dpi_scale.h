// Window placement given in logical pixels (96 DPI) turned into physical
// pixels for a monitor's DPI.
#pragma once

inline constexpr unsigned kBaseDpi = 96;

struct WindowPlacement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// value × (dpi ÷ 96) in double precision, truncated toward zero (12.5 → 12).
// Results beyond the range of int are clamped to it.
int ScaleForDpi(int value, unsigned dpi);

// The origin is scaled as well as the size.
WindowPlacement ScaleForDpi(const WindowPlacement& placement, unsigned dpi);
