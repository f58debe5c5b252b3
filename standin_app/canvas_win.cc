#include "standin_app/canvas_win.h"

#include <algorithm>
#include <cmath>

#include "base/utf.h"

namespace standin_app {
namespace {

constexpr COLORREF kBackground = RGB(0xF3, 0xF4, 0xF6);
constexpr COLORREF kSurface = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF kBorder = RGB(0xD1, 0xD5, 0xDB);
constexpr COLORREF kControlBorder = RGB(0x9C, 0xA3, 0xAF);
constexpr COLORREF kAccent = RGB(0x25, 0x63, 0xEB);
constexpr COLORREF kHover = RGB(0xEE, 0xF2, 0xFF);
constexpr COLORREF kPressed = RGB(0xDB, 0xE4, 0xFE);
constexpr COLORREF kSelected = RGB(0xDB, 0xEA, 0xFE);
constexpr COLORREF kInk = RGB(0x11, 0x18, 0x27);
constexpr COLORREF kMuted = RGB(0x4B, 0x55, 0x63);
constexpr COLORREF kGood = RGB(0x15, 0x80, 0x3D);
constexpr COLORREF kBad = RGB(0xB9, 0x1C, 0x1C);
constexpr COLORREF kMeterTrack = RGB(0xE5, 0xE7, 0xEB);
constexpr COLORREF kMeterFill = RGB(0x16, 0xA3, 0x4A);

COLORREF ToneColor(Tone tone) {
  switch (tone) {
    case Tone::kMuted:
      return kMuted;
    case Tone::kGood:
      return kGood;
    case Tone::kBad:
      return kBad;
    default:
      return kInk;
  }
}

// Segoe UI where Windows has it; Tahoma elsewhere (Wine ships it).
const wchar_t* FaceName() {
  static const wchar_t* face = [] {
    HDC screen = GetDC(nullptr);
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    wcscpy(query.lfFaceName, L"Segoe UI");
    bool found = false;
    EnumFontFamiliesExW(
        screen, &query,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found_flag) -> int {
          *reinterpret_cast<bool*>(found_flag) = true;
          return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, screen);
    return found ? L"Segoe UI" : L"Tahoma";
  }();
  return face;
}

HFONT MakeFont(int pixel_height, int weight) {
  return CreateFontW(-pixel_height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     DEFAULT_PITCH | FF_SWISS, FaceName());
}

}  // namespace

Canvas::Canvas() { dc_ = CreateCompatibleDC(nullptr); }

Canvas::~Canvas() {
  FreeFonts();
  if (old_bitmap_ != nullptr) SelectObject(dc_, old_bitmap_);
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
  if (dc_ != nullptr) DeleteDC(dc_);
}

void Canvas::FreeFonts() {
  for (HFONT* font : {&body_, &bold_, &title_}) {
    if (*font != nullptr) DeleteObject(*font);
    *font = nullptr;
  }
}

void Canvas::MakeFonts() {
  FreeFonts();
  const double s = dpi_ / 96.0;
  body_ = MakeFont(static_cast<int>(std::lround(12 * s)), FW_NORMAL);
  bold_ = MakeFont(static_cast<int>(std::lround(12 * s)), FW_BOLD);
  title_ = MakeFont(static_cast<int>(std::lround(19 * s)), FW_BOLD);
  fonts_stale_ = false;
}

bool Canvas::Resize(int width, int height, unsigned dpi) {
  width = std::max(1, width);
  height = std::max(1, height);
  if (dpi == 0) dpi = 96;
  if (dpi != dpi_) fonts_stale_ = true;
  dpi_ = dpi;
  if (fonts_stale_) MakeFonts();
  if (dc_ == nullptr) return false;
  if (bitmap_ != nullptr && width == width_ && height == height_) return true;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows top first, as a frame wants them
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return false;
  HGDIOBJ previous = SelectObject(dc_, bitmap);
  if (old_bitmap_ == nullptr) old_bitmap_ = previous;
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
  bitmap_ = bitmap;
  bits_ = bits;
  width_ = width;
  height_ = height;
  return true;
}

int Canvas::TextWidth(const std::string& utf8, bool bold) {
  if (fonts_stale_) MakeFonts();
  const std::wstring text = ToUtf16(utf8);
  HGDIOBJ old = SelectObject(dc_, bold ? bold_ : body_);
  SIZE size{};
  GetTextExtentPoint32W(dc_, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc_, old);
  return size.cx;
}

void Canvas::Text(const std::string& utf8, RECT rect, UINT format, HFONT font, COLORREF color) {
  const std::wstring text = ToUtf16(utf8);
  HGDIOBJ old = SelectObject(dc_, font);
  SetTextColor(dc_, color);
  DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &rect, format | DT_NOPREFIX);
  SelectObject(dc_, old);
}

void Canvas::Box(const Rect& r, COLORREF fill, COLORREF border, int border_width, int radius) {
  HBRUSH brush = CreateSolidBrush(fill);
  HPEN pen = CreatePen(PS_INSIDEFRAME, std::max(1, border_width), border);
  HGDIOBJ old_brush = SelectObject(dc_, brush);
  HGDIOBJ old_pen = SelectObject(dc_, pen);
  RoundRect(dc_, r.x, r.y, r.right(), r.bottom(), radius, radius);
  SelectObject(dc_, old_pen);
  SelectObject(dc_, old_brush);
  DeleteObject(pen);
  DeleteObject(brush);
}

StandinAppFrame Canvas::Draw(const Panel& panel, const PanelLayout& layout) {
  if (fonts_stale_) MakeFonts();
  RECT all{0, 0, width_, height_};
  HBRUSH background = CreateSolidBrush(kBackground);
  FillRect(dc_, &all, background);
  DeleteObject(background);
  SetBkMode(dc_, TRANSPARENT);
  for (const Widget& widget : layout.widgets) DrawWidget(panel, layout, widget);
  GdiFlush();
  StandinAppFrame frame{};
  frame.struct_size = sizeof frame;
  frame.width = width_;
  frame.height = height_;
  frame.stride = width_ * 4;
  frame.pixels = static_cast<const uint8_t*>(bits_);
  return frame;
}

void Canvas::DrawWidget(const Panel& panel, const PanelLayout& layout, const Widget& w) {
  const int pad = layout.padding;
  const int radius = static_cast<int>(std::lround(6 * layout.scale));
  const int focus_width = std::max(2, static_cast<int>(std::lround(2 * layout.scale)));
  RECT r{w.rect.x, w.rect.y, w.rect.right(), w.rect.bottom()};
  switch (w.kind) {
    case WidgetKind::kSection:
      Box(w.rect, kSurface, kBorder, 1, radius * 2);
      return;
    case WidgetKind::kTitle:
      Text(w.text, r, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS, title_, kInk);
      return;
    case WidgetKind::kHeading:
      Text(w.text, r, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS, bold_, kInk);
      return;
    case WidgetKind::kText:
      if (w.right_aligned) {
        Text(w.text, r, DT_SINGLELINE | DT_RIGHT | DT_END_ELLIPSIS, body_, ToneColor(w.tone));
      } else if (w.history && w.text.find('\n') != std::string::npos) {
        const std::size_t end = w.text.find('\n');
        const std::wstring newest = ToUtf16(w.text.substr(0, end));
        RECT measured = r;
        HGDIOBJ old = SelectObject(dc_, body_);
        DrawTextW(dc_, newest.c_str(), static_cast<int>(newest.size()), &measured,
                  DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_CALCRECT);
        SelectObject(dc_, old);
        Text(w.text.substr(0, end), r, DT_WORDBREAK | DT_EDITCONTROL, body_, ToneColor(w.tone));
        RECT rest = r;
        rest.top = measured.bottom;
        if (rest.top < rest.bottom) {
          Text(w.text.substr(end + 1), rest, DT_WORDBREAK | DT_EDITCONTROL, body_, kMuted);
        }
      } else {
        Text(w.text, r, DT_WORDBREAK | DT_EDITCONTROL, body_, ToneColor(w.tone));
      }
      return;
    case WidgetKind::kButton: {
      const COLORREF fill = w.pressed ? kPressed : w.hovered ? kHover : kSurface;
      Box(w.rect, fill, w.focused ? kAccent : kControlBorder, w.focused ? focus_width : 1, radius);
      Text(w.text, r, DT_SINGLELINE | DT_CENTER | DT_VCENTER, bold_, kInk);
      return;
    }
    case WidgetKind::kField: {
      Box(w.rect, kSurface, w.focused ? kAccent : kControlBorder, w.focused ? focus_width : 1,
          radius);
      const TextField& field = w.control == Control::kUrl ? panel.url() : panel.output_path();
      // Scrolled so that the caret stays in view.
      const int inner = w.rect.width - 2 * pad;
      const int caret_x = TextWidth(field.text().substr(0, field.caret()), false);
      const int shift = std::max(0, caret_x - inner + 2);
      HRGN clip =
          CreateRectRgn(w.rect.x + pad / 2, w.rect.y, w.rect.right() - pad / 2, w.rect.bottom());
      SelectClipRgn(dc_, clip);
      RECT text_rect{w.rect.x + pad - shift, w.rect.y, w.rect.right() + 10000, w.rect.bottom()};
      Text(field.text(), text_rect, DT_SINGLELINE | DT_VCENTER, body_, kInk);
      if (w.focused) {
        const int x = w.rect.x + pad - shift + caret_x;
        RECT caret{x, w.rect.y + pad / 2 + 1, x + std::max(1, focus_width / 2),
                   w.rect.bottom() - pad / 2 - 1};
        HBRUSH ink = CreateSolidBrush(kInk);
        FillRect(dc_, &caret, ink);
        DeleteObject(ink);
      }
      SelectClipRgn(dc_, nullptr);
      DeleteObject(clip);
      return;
    }
    case WidgetKind::kList: {
      Box(w.rect, kSurface, w.focused ? kAccent : kControlBorder, w.focused ? focus_width : 1,
          radius);
      const auto& sources = panel.sources();
      const int row_h = layout.row_height;
      int y = w.rect.y + pad / 2;
      if (sources.empty()) {
        RECT note{w.rect.x + pad, y, w.rect.right() - pad, y + row_h};
        Text(w.text, note, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS, body_, kMuted);
        return;
      }
      HRGN clip =
          CreateRectRgn(w.rect.x + 1, w.rect.y + 1, w.rect.right() - 1, w.rect.bottom() - 1);
      SelectClipRgn(dc_, clip);
      for (int i = panel.list_scroll();
           i < static_cast<int>(sources.size()) && y + row_h <= w.rect.bottom(); ++i) {
        const Source& source = sources[i];
        RECT row{w.rect.x + 2, y, w.rect.right() - 2, y + row_h};
        if (i == panel.selected()) {
          HBRUSH brush = CreateSolidBrush(kSelected);
          FillRect(dc_, &row, brush);
          DeleteObject(brush);
        }
        const std::string id = "id " + source.id;
        const int id_w = TextWidth(id, false) + pad;
        RECT name{row.left + pad, row.top, row.right - id_w - pad, row.bottom};
        std::string label = source.display_name.empty() ? "(no title)" : source.display_name;
        Text(label, name, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS,
             i == panel.selected() ? bold_ : body_, kInk);
        if (!source.subtitle.empty()) {
          const int used = TextWidth(label, i == panel.selected()) + pad;
          RECT sub{name.left + used, row.top, name.right, row.bottom};
          if (sub.right > sub.left + pad) {
            Text(source.subtitle, sub, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS, body_, kMuted);
          }
        }
        RECT id_rect{row.right - id_w - pad, row.top, row.right - pad, row.bottom};
        Text(id, id_rect, DT_SINGLELINE | DT_VCENTER | DT_RIGHT, body_, kMuted);
        y += row_h;
      }
      SelectClipRgn(dc_, nullptr);
      DeleteObject(clip);
      // Rows below the last one shown: a hint that the list goes on.
      if (panel.list_scroll() + panel.visible_rows() < static_cast<int>(sources.size())) {
        RECT more{w.rect.x + pad, w.rect.bottom() - row_h, w.rect.right() - pad,
                  w.rect.bottom() - 2};
        Text("\xE2\x96\xBC more", more, DT_SINGLELINE | DT_BOTTOM | DT_RIGHT, body_, kMuted);
      }
      return;
    }
    case WidgetKind::kMeter: {
      Box(w.rect, kMeterTrack, kMeterTrack, 1, radius);
      const double level = std::clamp(panel.level(), 0.0, 1.0);
      const int fill = static_cast<int>(std::lround(level * w.rect.width));
      if (fill > 0)
        Box(Rect{w.rect.x, w.rect.y, std::max(fill, radius), w.rect.height}, kMeterFill, kMeterFill,
            1, radius);
      return;
    }
  }
}

}  // namespace standin_app
