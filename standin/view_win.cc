// The view: a child window that the host reparents into its own window. It
// paints the frame the engine shows over a plain background, turns mouse,
// keyboard and focus messages into the application's input events, and
// carries the engine's wake-ups to the main thread's message loop through a
// hidden holder window (which is also the view's parent until the host
// takes it).
#include <windows.h>

#include <windowsx.h>

#include <atomic>
#include <set>
#include <utility>

#include "standin/standin_platform.h"

namespace standin {

namespace {

constexpr wchar_t kViewClass[] = L"FernhollowStandinView";
constexpr wchar_t kHolderClass[] = L"FernhollowStandinViewHolder";
constexpr UINT kRunTasksMessage = WM_APP + 0x31;
constexpr UINT kDpiChangedAfterParent = 0x02E3;

HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

uint32_t Modifiers() {
  uint32_t modifiers = 0;
  if (GetKeyState(VK_SHIFT) < 0) modifiers |= kStandinAppModifierShift;
  if (GetKeyState(VK_CONTROL) < 0) modifiers |= kStandinAppModifierControl;
  if (GetKeyState(VK_MENU) < 0) modifiers |= kStandinAppModifierAlt;
  if (GetKeyState(VK_LWIN) < 0 || GetKeyState(VK_RWIN) < 0) modifiers |= kStandinAppModifierMeta;
  return modifiers;
}

uint32_t ButtonsHeld(WPARAM wparam) {
  uint32_t buttons = 0;
  if (wparam & MK_LBUTTON) buttons |= kStandinAppButtonLeft;
  if (wparam & MK_RBUTTON) buttons |= kStandinAppButtonRight;
  if (wparam & MK_MBUTTON) buttons |= kStandinAppButtonMiddle;
  return buttons;
}

uint32_t ToColour(uint8_t blue, uint8_t green, uint8_t red) {
  return (uint32_t{red} << 16) | (uint32_t{green} << 8) | blue;
}

int CALLBACK CountFamily(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM names) {
  reinterpret_cast<std::set<std::wstring>*>(names)->insert(font->lfFaceName);
  return 1;
}

class WinView : public View {
 public:
  explicit WinView(ViewDelegate* delegate) : delegate_(delegate) {}

  ~WinView() override {
    delegate_ = nullptr;  // what destruction sends is nobody's business now
    if (HWND window = window_.exchange(nullptr)) DestroyWindow(window);
    if (holder_ != nullptr) DestroyWindow(holder_);
  }

  bool Create(int32_t width, int32_t height) {
    if (!RegisterClasses()) return false;
    HMODULE module = ThisModule();
    holder_ = CreateWindowExW(WS_EX_TOOLWINDOW, kHolderClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, module, this);
    if (holder_ == nullptr) return false;
    HWND window = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                                  width, height, holder_, nullptr, module, this);
    window_ = window;
    return window != nullptr;
  }

  HWND window() override { return window_; }

  uint32_t dpi() override {
    HWND window = window_;
    return StandinDpiForMonitor(
        window != nullptr ? MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST) : nullptr);
  }

  void WakeMainThread() override {
    if (!wake_posted_.exchange(true) && !PostMessageW(holder_, kRunTasksMessage, 0, 0)) {
      wake_posted_ = false;
    }
  }

  void ShowFrame(std::optional<FramePixels> frame) override {
    if (frame) frame_ = std::move(*frame);
    HWND window = window_;
    if (window == nullptr) return;
    InvalidateRect(window, nullptr, FALSE);
    if (IsWindowVisible(window)) UpdateWindow(window);
  }

  uint32_t ShownPixel(int32_t x, int32_t y) override {
    HWND window = window_;
    RECT client{};
    if (window == nullptr || !GetClientRect(window, &client)) return 0xFFFFFFFF;
    if (x < 0 || y < 0 || x >= client.right || y >= client.bottom) return 0xFFFFFFFF;
    if (x >= frame_.width || y >= frame_.height) return kViewBackground;
    const uint8_t* pixel =
        &frame_.bgra[(static_cast<size_t>(y) * static_cast<size_t>(frame_.width) + x) * 4];
    return ToColour(pixel[0], pixel[1], pixel[2]);
  }

  bool RequestClose() override {
    HWND window = window_;
    if (window == nullptr) return false;
    HWND root = GetAncestor(window, GA_ROOT);
    // Still in the holder: no host window has taken the view.
    if (root == nullptr || root == holder_) return false;
    return PostMessageW(root, WM_CLOSE, 0, 0) != FALSE;
  }

  int32_t ReloadFonts() override {
    std::set<std::wstring> families;
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return 0;
    LOGFONTW any{};
    any.lfCharSet = DEFAULT_CHARSET;
    EnumFontFamiliesExW(screen, &any, CountFamily, reinterpret_cast<LPARAM>(&families), 0);
    ReleaseDC(nullptr, screen);
    return static_cast<int32_t>(families.size());
  }

 private:
  static bool RegisterClasses() {
    static const bool registered = [] {
      HMODULE module = ThisModule();
      WNDCLASSEXW view{};
      view.cbSize = sizeof(view);
      view.style = CS_DBLCLKS;
      view.lpfnWndProc = WindowProcedure;
      view.hInstance = module;
      view.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      view.lpszClassName = kViewClass;
      WNDCLASSEXW holder{};
      holder.cbSize = sizeof(holder);
      holder.lpfnWndProc = WindowProcedure;
      holder.hInstance = module;
      holder.lpszClassName = kHolderClass;
      auto ok = [](ATOM atom) { return atom != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS; };
      const bool view_ok = ok(RegisterClassExW(&view));
      return view_ok && ok(RegisterClassExW(&holder));
    }();
    return registered;
  }

  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return DefWindowProcW(window, message, wparam, lparam);
    }
    auto* view = reinterpret_cast<WinView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (view == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    if (window == view->holder_) return view->HolderMessage(window, message, wparam, lparam);
    return view->ViewMessage(window, message, wparam, lparam);
  }

  LRESULT HolderMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunTasksMessage) {
      wake_posted_ = false;
      if (delegate_ != nullptr) delegate_->RunMainThreadTasks();
      return 0;
    }
    if (message == WM_NCDESTROY) holder_ = nullptr;
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void Pointer(int32_t kind, double x, double y, uint32_t button, uint32_t buttons,
               uint32_t clicks = 0, double wheel_x = 0, double wheel_y = 0) {
    if (delegate_ == nullptr) return;
    StandinAppPointerEvent event{};
    event.struct_size = sizeof(event);
    event.kind = kind;
    event.x = x;
    event.y = y;
    event.button = button;
    event.buttons = buttons;
    event.wheel_delta_x = wheel_x;
    event.wheel_delta_y = wheel_y;
    event.modifiers = Modifiers();
    event.click_count = clicks;
    delegate_->ViewPointer(event);
  }

  void Button(HWND window, bool down, uint32_t button, uint32_t clicks, WPARAM wparam,
              LPARAM lparam) {
    const uint32_t held = ButtonsHeld(wparam);
    if (down) {
      if (GetFocus() != window) SetFocus(window);
      SetCapture(window);
    } else if (held == 0 && GetCapture() == window) {
      ReleaseCapture();
    }
    Pointer(down ? kStandinAppPointerDown : kStandinAppPointerUp, GET_X_LPARAM(lparam),
            GET_Y_LPARAM(lparam), button, held, down ? clicks : 0);
  }

  void Key(bool down, WPARAM wparam, LPARAM lparam) {
    if (delegate_ == nullptr) return;
    StandinAppKeyEvent event{};
    event.struct_size = sizeof(event);
    event.kind = down ? kStandinAppKeyDown : kStandinAppKeyUp;
    event.virtual_key = static_cast<uint32_t>(wparam);
    event.scan_code = static_cast<uint32_t>((lparam >> 16) & 0xFF);
    event.extended = ((lparam >> 24) & 1) != 0;
    event.repeat = down && ((lparam >> 30) & 1) != 0;
    event.modifiers = Modifiers();
    delegate_->ViewKey(event);
  }

  void Character(WPARAM wparam) {
    if (delegate_ == nullptr) return;
    const auto unit = static_cast<uint32_t>(wparam & 0xFFFF);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high_surrogate_ != 0) {
        delegate_->ViewCharacter(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      }
      high_surrogate_ = 0;
      return;
    }
    high_surrogate_ = 0;
    delegate_->ViewCharacter(unit);
  }

  void Paint(HWND window, HDC dc) {
    RECT client{};
    GetClientRect(window, &client);
    const int32_t width = std::min<int32_t>(frame_.width, client.right);
    const int32_t height = std::min<int32_t>(frame_.height, client.bottom);
    if (width > 0 && height > 0) {
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof(info.bmiHeader);
      info.bmiHeader.biWidth = frame_.width;
      info.bmiHeader.biHeight = -frame_.height;  // rows top first
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(width), static_cast<DWORD>(height), 0, 0, 0,
                        static_cast<UINT>(frame_.height), frame_.bgra.data(), &info,
                        DIB_RGB_COLORS);
    }
    HBRUSH background = CreateSolidBrush(
        RGB((kViewBackground >> 16) & 0xFF, (kViewBackground >> 8) & 0xFF, kViewBackground & 0xFF));
    const int32_t covered_width = std::max(width, 0);
    const int32_t covered_height = std::max(height, 0);
    const RECT right{covered_width, 0, client.right, client.bottom};
    const RECT below{0, covered_height, covered_width, client.bottom};
    if (right.left < right.right) FillRect(dc, &right, background);
    if (below.top < below.bottom) FillRect(dc, &below, background);
    DeleteObject(background);
  }

  LRESULT ViewMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        if (dc != nullptr) Paint(window, dc);
        EndPaint(window, &paint);
        if (delegate_ != nullptr) delegate_->ViewPainted();
        return 0;
      }
      case WM_ERASEBKGND:
        return 1;  // WM_PAINT covers every pixel
      case WM_SIZE:
        if (delegate_ != nullptr) delegate_->ViewResized(LOWORD(lparam), HIWORD(lparam));
        return 0;
      case kDpiChangedAfterParent:
        if (delegate_ != nullptr) delegate_->ViewDpiChanged(dpi());
        return 0;
      case WM_MOUSEMOVE:
        if (!tracking_leave_) {
          TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, window, 0};
          tracking_leave_ = TrackMouseEvent(&track) != FALSE;
        }
        Pointer(kStandinAppPointerMove, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam), 0,
                ButtonsHeld(wparam));
        return 0;
      case WM_MOUSELEAVE:
        tracking_leave_ = false;
        Pointer(kStandinAppPointerLeave, 0, 0, 0, 0);
        return 0;
      case WM_LBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
        Button(window, true, kStandinAppButtonLeft, message == WM_LBUTTONDBLCLK ? 2 : 1, wparam,
               lparam);
        return 0;
      case WM_RBUTTONDOWN:
      case WM_RBUTTONDBLCLK:
        Button(window, true, kStandinAppButtonRight, message == WM_RBUTTONDBLCLK ? 2 : 1, wparam,
               lparam);
        return 0;
      case WM_MBUTTONDOWN:
      case WM_MBUTTONDBLCLK:
        Button(window, true, kStandinAppButtonMiddle, message == WM_MBUTTONDBLCLK ? 2 : 1, wparam,
               lparam);
        return 0;
      case WM_LBUTTONUP:
        Button(window, false, kStandinAppButtonLeft, 0, wparam, lparam);
        return 0;
      case WM_RBUTTONUP:
        Button(window, false, kStandinAppButtonRight, 0, wparam, lparam);
        return 0;
      case WM_MBUTTONUP:
        Button(window, false, kStandinAppButtonMiddle, 0, wparam, lparam);
        return 0;
      case WM_MOUSEWHEEL:
      case WM_MOUSEHWHEEL: {
        POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};  // screen coordinates
        ScreenToClient(window, &point);
        const double delta = GET_WHEEL_DELTA_WPARAM(wparam);
        Pointer(kStandinAppPointerWheel, point.x, point.y, 0,
                ButtonsHeld(GET_KEYSTATE_WPARAM(wparam)), 0, message == WM_MOUSEHWHEEL ? delta : 0,
                message == WM_MOUSEWHEEL ? delta : 0);
        return 0;
      }
      case WM_KEYDOWN:
      case WM_KEYUP:
        Key(message == WM_KEYDOWN, wparam, lparam);
        return 0;
      case WM_SYSKEYDOWN:
      case WM_SYSKEYUP:
        // The application sees them; the system keeps Alt+F4 and the menu keys.
        Key(message == WM_SYSKEYDOWN, wparam, lparam);
        break;
      case WM_CHAR:
        Character(wparam);
        return 0;
      case WM_SETFOCUS:
      case WM_KILLFOCUS:
        if (delegate_ != nullptr) delegate_->ViewFocus(message == WM_SETFOCUS);
        return 0;
      case WM_NCDESTROY:
        window_ = nullptr;  // the host's window took it down with itself
        break;
      default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  ViewDelegate* delegate_;
  HWND holder_ = nullptr;
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> wake_posted_{false};
  FramePixels frame_;
  bool tracking_leave_ = false;
  uint32_t high_surrogate_ = 0;
};

}  // namespace

std::unique_ptr<View> CreateView(ViewDelegate* delegate, int32_t width, int32_t height) {
  auto view = std::make_unique<WinView>(delegate);
  if (!view->Create(width, height)) return nullptr;
  return view;
}

}  // namespace standin
