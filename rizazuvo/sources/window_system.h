// The few window-manager and process calls the source listing needs, one
// method per Win32/DWM call and with that call's result, so the Windows
// implementation only forwards. Handles are opaque values; 0 is "none".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/status.h"
#include "base/utf.h"

// IVirtualDesktopManager: one object answers for every window.
class VirtualDesktopManager {
 public:
  using WindowHandle = std::uintptr_t;

  virtual ~VirtualDesktopManager() = default;
  // IsWindowOnCurrentVirtualDesktop into *on_current, which means nothing
  // after a failure. A manager whose shell has gone (Explorer restarted)
  // fails every question from then on.
  virtual Hresult IsWindowOnCurrentVirtualDesktop(WindowHandle window, bool* on_current) = 0;
};

class WindowSystem {
 public:
  using WindowHandle = std::uintptr_t;
  using ProcessHandle = std::uintptr_t;

  // DWMWA_CLOAKED's values: cloaked by its app, by the shell (also every
  // window of another virtual desktop), or as the child of a cloaked window.
  static constexpr std::uint32_t kCloakedApp = 0x1;
  static constexpr std::uint32_t kCloakedShell = 0x2;
  static constexpr std::uint32_t kCloakedInherited = 0x4;

  // PROCESS_QUERY_LIMITED_INFORMATION.
  static constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
  // Win32 errors of GetApplicationUserModelId: ERROR_SUCCESS, and
  // ERROR_PROC_NOT_FOUND where the system lacks the function.
  static constexpr std::int32_t kErrorSuccess = 0;
  static constexpr std::int32_t kErrorProcNotFound = 127;

  virtual ~WindowSystem() = default;

  // EnumWindows: calls `visit` for each top-level window in Z-order, topmost
  // first, until it returns false. False when the enumeration failed or
  // was cut short.
  virtual bool EnumWindows(const std::function<bool(WindowHandle)>& visit) = 0;
  // IsWindowVisible.
  virtual bool IsWindowVisible(WindowHandle window) = 0;
  // DwmGetWindowAttribute(DWMWA_CLOAKED) into *cloaked, which means nothing
  // after a failure.
  virtual Hresult GetWindowCloaked(WindowHandle window, std::uint32_t* cloaked) = 0;
  // GetWindowTextLengthW.
  virtual int GetWindowTextLength(WindowHandle window) = 0;
  // GetWindowTextW: copies at most buffer_length - 1 units and a NUL;
  // returns the units copied, 0 on failure.
  virtual int GetWindowText(WindowHandle window, Utf16Char* buffer, int buffer_length) = 0;
  // The process id that GetWindowThreadProcessId fills in; 0 when unknown.
  virtual std::uint32_t GetWindowProcessId(WindowHandle window) = 0;
  // GetCurrentProcessId.
  virtual std::uint32_t GetCurrentProcessId() = 0;
  // GetClassNameW: copies at most buffer_length - 1 units and a NUL;
  // returns the units copied, 0 on failure.
  virtual int GetClassName(WindowHandle window, Utf16Char* buffer, int buffer_length) = 0;
  // FindWindowExW(parent, after, class_name, no title): the next child
  // window of `parent` after `after` (0: the first) whose class is
  // `class_name`; 0 when there is none.
  virtual WindowHandle FindChildWindow(WindowHandle parent, WindowHandle after,
                                       const Utf16Char* class_name) = 0;

  // GetShellWindow: the desktop's shell window (its owner is the shell,
  // Explorer); 0 when there is none.
  virtual WindowHandle GetShellWindow() = 0;

  // CoCreateInstance(CLSID_VirtualDesktopManager) on the calling thread's
  // apartment: a new manager into *manager, or the failure (also where
  // there is none, REGDB_E_CLASSNOTREG) with *manager left empty.
  virtual Hresult CreateVirtualDesktopManager(std::unique_ptr<VirtualDesktopManager>* manager) = 0;
  // SHGetPropertyStoreForWindow, then the store's PKEY_AppUserModel_ID as
  // text into *id: the app a window (a packaged app's frame) stands for. A
  // failure, or a value that is not text, leaves *id empty.
  virtual Hresult GetWindowAppUserModelId(WindowHandle window, Utf16String* id) = 0;

  // EnumProcesses: the ids of every running process into *process_ids.
  // False on failure.
  virtual bool EnumProcesses(std::vector<std::uint32_t>* process_ids) = 0;
  // GetApplicationUserModelId of an opened process into *id: a Win32
  // error, kErrorSuccess with the id of a packaged process; an unpackaged
  // one answers APPMODEL_ERROR_NO_APPLICATION.
  virtual std::int32_t GetProcessAppUserModelId(ProcessHandle process, Utf16String* id) = 0;

  // OpenProcess: 0 on failure.
  virtual ProcessHandle OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                                    std::uint32_t process_id) = 0;
  // QueryFullProcessImageNameW. *size is the buffer's length in units on
  // entry and the path's length, without its NUL, on success. False on
  // failure, including a path that does not fit.
  virtual bool QueryFullProcessImageName(ProcessHandle process, std::uint32_t flags,
                                         Utf16Char* buffer, std::uint32_t* size) = 0;
  // CloseHandle.
  virtual bool CloseHandle(ProcessHandle handle) = 0;
};
