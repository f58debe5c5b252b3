// Draws the panel with GDI into an off-screen 32-bit bitmap whose pixels
// are handed to the engine as a frame.
#pragma once

#include <windows.h>

#include <string>

#include "standin/standin_app.h"
#include "standin_app/panel.h"

namespace standin_app {

class Canvas {
 public:
  Canvas();
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Makes the bitmap width x height and the fonts for dpi; false when GDI
  // refuses.
  bool Resize(int width, int height, unsigned dpi);
  // Fonts are made again at the next Resize or Draw.
  void FontsChanged() { fonts_stale_ = true; }
  int TextWidth(const std::string& utf8, bool bold);
  MeasureText Measurer() {
    return [this](const std::string& text, bool bold) { return TextWidth(text, bold); };
  }
  // Draws the laid-out panel; the frame points into the bitmap.
  StandinAppFrame Draw(const Panel& panel, const PanelLayout& layout);

 private:
  void MakeFonts();
  void FreeFonts();
  void DrawWidget(const Panel& panel, const PanelLayout& layout, const Widget& widget);
  void Text(const std::string& utf8, RECT rect, UINT format, HFONT font, COLORREF color);
  void Box(const Rect& rect, COLORREF fill, COLORREF border, int border_width, int radius);

  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_bitmap_ = nullptr;
  void* bits_ = nullptr;
  int width_ = 0, height_ = 0;
  unsigned dpi_ = 96;
  bool fonts_stale_ = true;
  HFONT body_ = nullptr, bold_ = nullptr, title_ = nullptr;
};

}  // namespace standin_app
