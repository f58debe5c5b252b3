#include <windows.h>

#include <dwmapi.h>

#include <functional>

#include "rizazuvo/window_system.h"
#include "rizazuvo/windows_platform.h"

namespace {

static_assert(WindowSystem::kProcessQueryLimitedInformation == PROCESS_QUERY_LIMITED_INFORMATION);

HWND ToHwnd(WindowSystem::WindowHandle window) { return reinterpret_cast<HWND>(window); }
HANDLE ToHandle(WindowSystem::ProcessHandle process) { return reinterpret_cast<HANDLE>(process); }

// The visitor of one EnumWindows run; nothing thrown may cross back into
// user32, so an exception ends the enumeration like a false answer.
struct Enumeration {
  const std::function<bool(WindowSystem::WindowHandle)>* visit;
  bool stopped_early = false;
};

BOOL CALLBACK VisitWindow(HWND window, LPARAM context) {
  auto* enumeration = reinterpret_cast<Enumeration*>(context);
  try {
    if ((*enumeration->visit)(reinterpret_cast<WindowSystem::WindowHandle>(window))) return TRUE;
  } catch (...) {
  }
  enumeration->stopped_early = true;
  return FALSE;
}

class Win32WindowSystem final : public WindowSystem {
 public:
  bool EnumWindows(const std::function<bool(WindowHandle)>& visit) override {
    Enumeration enumeration{&visit};
    const BOOL done = ::EnumWindows(VisitWindow, reinterpret_cast<LPARAM>(&enumeration));
    return done != FALSE && !enumeration.stopped_early;
  }

  bool IsWindowVisible(WindowHandle window) override {
    return ::IsWindowVisible(ToHwnd(window)) != FALSE;
  }

  Hresult GetWindowCloaked(WindowHandle window, std::uint32_t* cloaked) override {
    DWORD value = 0;
    const HRESULT hr = ::DwmGetWindowAttribute(ToHwnd(window), DWMWA_CLOAKED, &value, sizeof value);
    *cloaked = value;
    return hr;
  }

  int GetWindowTextLength(WindowHandle window) override {
    return ::GetWindowTextLengthW(ToHwnd(window));
  }

  int GetWindowText(WindowHandle window, Utf16Char* buffer, int buffer_length) override {
    return ::GetWindowTextW(ToHwnd(window), buffer, buffer_length);
  }

  std::uint32_t GetWindowProcessId(WindowHandle window) override {
    DWORD process_id = 0;
    ::GetWindowThreadProcessId(ToHwnd(window), &process_id);
    return process_id;
  }

  std::uint32_t GetCurrentProcessId() override { return ::GetCurrentProcessId(); }

  int GetClassName(WindowHandle window, Utf16Char* buffer, int buffer_length) override {
    return ::GetClassNameW(ToHwnd(window), buffer, buffer_length);
  }

  WindowHandle FindChildWindow(WindowHandle parent, WindowHandle after,
                               const Utf16Char* class_name) override {
    return reinterpret_cast<WindowHandle>(
        ::FindWindowExW(ToHwnd(parent), ToHwnd(after), class_name, nullptr));
  }

  ProcessHandle OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                            std::uint32_t process_id) override {
    return reinterpret_cast<ProcessHandle>(
        ::OpenProcess(desired_access, inherit_handle ? TRUE : FALSE, process_id));
  }

  bool QueryFullProcessImageName(ProcessHandle process, std::uint32_t flags, Utf16Char* buffer,
                                 std::uint32_t* size) override {
    DWORD length = *size;
    const BOOL ok = ::QueryFullProcessImageNameW(ToHandle(process), flags, buffer, &length);
    if (ok == FALSE) return false;
    *size = length;
    return true;
  }

  bool CloseHandle(ProcessHandle handle) override {
    return ::CloseHandle(ToHandle(handle)) != FALSE;
  }
};

}  // namespace

std::unique_ptr<WindowSystem> CreateWin32WindowSystem() {
  return std::make_unique<Win32WindowSystem>();
}
