// The application's reusable top-level window: registers its class on first
// use, creates a hidden, DPI-scaled overlapped window bound to this object,
// follows the user's app theme in the title bar, keeps one child window
// filling its client area, and can end the message loop when destroyed.
// Main thread only.
#pragma once

#include <windows.h>

#include <string>

inline constexpr wchar_t kWindowClassName[] = L"FLUTTER_RUNNER_WIN32_WINDOW";
inline constexpr int kAppIconResource = 101;

class Win32Window {
 public:
  struct Point {
    int x = 0;
    int y = 0;
  };
  struct Size {
    int width = 0;
    int height = 0;
  };

  Win32Window();
  // Only this class's BeforeDestroy runs here: the derived part is gone.
  virtual ~Win32Window();

  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Origin and size in logical pixels (96 DPI), scaled for the monitor at
  // the origin. The window starts hidden. False when the window could not
  // be created, or when AfterCreate failed (the window then exists until
  // this object is destroyed).
  bool OpenWindow(const std::wstring& title, const Point& origin, const Size& size);
  // Runs BeforeDestroy and destroys the native window; unregisters the class
  // when no window object is left.
  void CloseWindow();

  // Makes `content` the child that fills the client area and has the focus.
  void AttachContent(HWND content);
  RECT ClientArea() const;
  HWND NativeHandle() const { return window_handle; }
  // When set, destroying the native window posts the quit message.
  void SetExitOnClose(bool exit_on_close) { this->exit_on_close = exit_on_close; }
  bool ShowNormal();

  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                          LPARAM lparam) noexcept;

  // Number of Win32Window objects alive.
  static int LiveWindowCount();

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // Run once the native window exists; false fails OpenWindow.
  virtual bool AfterCreate();
  // Run before the native window goes away.
  virtual void BeforeDestroy();

 private:
  bool exit_on_close = false;
  HWND window_handle = nullptr;
  HWND child_content = nullptr;
};
