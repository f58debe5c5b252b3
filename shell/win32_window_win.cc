#include "messaging/flutter_desktop.h"
#include "shell/dpi_scale.h"
#include "shell/theme.h"
#include "shell/win32_window.h"

namespace {

int live_window_count = 0;

// Whether the window class is registered; made on first use and kept for the
// life of the process.
class ClassRegistration {
 public:
  static ClassRegistration& Get() {
    static ClassRegistration* registration = new ClassRegistration();
    return *registration;
  }

  void EnsureRegistered() {
    if (registered_) return;
    WNDCLASSW window_class{};
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = Win32Window::WindowProcedure;
    window_class.cbClsExtra = 0;
    window_class.cbWndExtra = 0;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(kAppIconResource));
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = nullptr;
    window_class.lpszMenuName = nullptr;
    window_class.lpszClassName = kWindowClassName;
    RegisterClassW(&window_class);
    registered_ = true;
  }

  void Unregister() {
    UnregisterClassW(kWindowClassName, nullptr);
    registered_ = false;
  }

 private:
  bool registered_ = false;
};

// Scales the title bar and borders with the monitor's DPI where the system
// offers it (Windows 10 1607 and later).
void EnableNonClientDpiScalingIfAvailable(HWND window) {
  HMODULE user32 = LoadLibraryA("User32.dll");
  if (user32 == nullptr) return;
  using EnableNonClientDpiScalingFunction = BOOL(WINAPI*)(HWND);
  auto enable = reinterpret_cast<EnableNonClientDpiScalingFunction>(
      reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable != nullptr) enable(window);
  FreeLibrary(user32);
}

}  // namespace

Win32Window::Win32Window() { ++live_window_count; }

Win32Window::~Win32Window() {
  --live_window_count;
  CloseWindow();
}

int Win32Window::LiveWindowCount() { return live_window_count; }

bool Win32Window::OpenWindow(const std::wstring& title, const Point& origin, const Size& size) {
  CloseWindow();
  ClassRegistration::Get().EnsureRegistered();

  HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  const unsigned dpi = FlutterDesktopGetDpiForMonitor(monitor);
  const WindowPlacement placement =
      ScaleForDpi(WindowPlacement{origin.x, origin.y, size.width, size.height}, dpi);

  HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                                placement.x, placement.y, placement.width, placement.height,
                                nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;
  ApplyTheme(window);
  return AfterCreate();
}

void Win32Window::CloseWindow() {
  BeforeDestroy();
  if (window_handle != nullptr) {
    HWND window = window_handle;
    DestroyWindow(window);
    window_handle = nullptr;
  }
  if (live_window_count == 0) ClassRegistration::Get().Unregister();
}

void Win32Window::AttachContent(HWND content) {
  child_content = content;
  SetParent(content, window_handle);
  const RECT client = ClientArea();
  MoveWindow(content, client.left, client.top, client.right - client.left,
             client.bottom - client.top, TRUE);
  SetFocus(content);
}

RECT Win32Window::ClientArea() const {
  RECT client{};
  GetClientRect(window_handle, &client);
  return client;
}

bool Win32Window::ShowNormal() { return ShowWindow(window_handle, SW_SHOWNORMAL) != 0; }

bool Win32Window::AfterCreate() { return true; }

void Win32Window::BeforeDestroy() {}

LRESULT CALLBACK Win32Window::WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) noexcept {
  // Nothing thrown may leave a window procedure; a message whose handling
  // failed gets the default handling instead.
  try {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      auto* self = static_cast<Win32Window*>(create->lpCreateParams);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      EnableNonClientDpiScalingIfAvailable(window);
      self->window_handle = window;
      return DefWindowProcW(window, message, wparam, lparam);
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) return self->HandleMessage(window, message, wparam, lparam);
  } catch (...) {
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      window_handle = nullptr;
      // The native window is already going: CloseWindow's steps without a
      // second DestroyWindow.
      CloseWindow();
      if (exit_on_close) PostQuitMessage(0);
      return 0;

    case WM_SIZE:
      if (child_content != nullptr) {
        const RECT client = ClientArea();
        MoveWindow(child_content, client.left, client.top, client.right - client.left,
                   client.bottom - client.top, TRUE);
      }
      return 0;

    case WM_ACTIVATE:
      if (child_content != nullptr) SetFocus(child_content);
      return 0;

    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }

    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplyTheme(window);
      return 0;
  }
  return DefWindowProcW(window_handle, message, wparam, lparam);
}
