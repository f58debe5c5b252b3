#include <windows.h>

#include <dwmapi.h>
#include <propidl.h>
#include <propsys.h>
#include <psapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/scoped_win.h"
#include "rizazuvo/channel/windows_platform.h"
#include "rizazuvo/sources/window_system.h"

namespace {

static_assert(WindowSystem::kProcessQueryLimitedInformation == PROCESS_QUERY_LIMITED_INFORMATION);
static_assert(WindowSystem::kErrorSuccess == ERROR_SUCCESS);
static_assert(WindowSystem::kErrorProcNotFound == ERROR_PROC_NOT_FOUND);
static_assert(WindowSystem::kCloakedApp == DWM_CLOAKED_APP);
static_assert(WindowSystem::kCloakedShell == DWM_CLOAKED_SHELL);
static_assert(WindowSystem::kCloakedInherited == DWM_CLOAKED_INHERITED);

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

// CLSID_VirtualDesktopManager, and PKEY_AppUserModel_ID (format id and
// property 5), stated here since mingw-w64's import libraries lack them.
constexpr CLSID kVirtualDesktopManagerClass = {
    0xaa509086, 0x5ca9, 0x4c25, {0x8f, 0x95, 0x58, 0x9d, 0x3c, 0x07, 0xb4, 0x8a}};
constexpr PROPERTYKEY kAppUserModelIdKey = {
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};
// APPLICATION_USER_MODEL_ID_MAX_LENGTH, its terminator included.
constexpr UINT32 kAppUserModelIdMaxLength = 130;

// Looked up at run time: Wine may lack either, and a missing import would
// keep the whole program from starting.
using GetApplicationUserModelIdFunction = LONG(WINAPI*)(HANDLE, UINT32*, PWSTR);
using SHGetPropertyStoreForWindowFunction = HRESULT(WINAPI*)(HWND, REFIID, void**);

GetApplicationUserModelIdFunction FindGetApplicationUserModelId() {
  static const auto function = reinterpret_cast<GetApplicationUserModelIdFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"),
                                               "GetApplicationUserModelId")));
  return function;
}

SHGetPropertyStoreForWindowFunction FindSHGetPropertyStoreForWindow() {
  // shell32 stays loaded for the life of the process.
  static const auto function = [] {
    HMODULE shell = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell == nullptr) return SHGetPropertyStoreForWindowFunction{};
    return reinterpret_cast<SHGetPropertyStoreForWindowFunction>(
        reinterpret_cast<void*>(::GetProcAddress(shell, "SHGetPropertyStoreForWindow")));
  }();
  return function;
}

// One IVirtualDesktopManager, used on the thread that made it.
class Win32VirtualDesktopManager final : public VirtualDesktopManager {
 public:
  explicit Win32VirtualDesktopManager(ComPtr<IVirtualDesktopManager> manager)
      : manager_(std::move(manager)) {}

  Hresult IsWindowOnCurrentVirtualDesktop(WindowHandle window, bool* on_current) override {
    BOOL on = TRUE;
    const HRESULT hr = manager_->IsWindowOnCurrentVirtualDesktop(ToHwnd(window), &on);
    *on_current = on != FALSE;
    return hr;
  }

 private:
  ComPtr<IVirtualDesktopManager> manager_;
};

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

  WindowHandle GetShellWindow() override {
    return reinterpret_cast<WindowHandle>(::GetShellWindow());
  }

  // Needs COM on the calling thread (the main thread's apartment).
  Hresult CreateVirtualDesktopManager(std::unique_ptr<VirtualDesktopManager>* manager) override {
    manager->reset();
    ComPtr<IVirtualDesktopManager> desktops;
    const HRESULT hr = ::CoCreateInstance(kVirtualDesktopManagerClass, nullptr, CLSCTX_ALL,
                                          __uuidof(IVirtualDesktopManager), &desktops);
    if (FAILED(hr)) return hr;
    if (!desktops) return E_POINTER;
    *manager = std::make_unique<Win32VirtualDesktopManager>(std::move(desktops));
    return hr;
  }

  Hresult GetWindowAppUserModelId(WindowHandle window, Utf16String* id) override {
    id->clear();
    const SHGetPropertyStoreForWindowFunction get_store = FindSHGetPropertyStoreForWindow();
    if (get_store == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    ComPtr<IPropertyStore> store;
    HRESULT hr = get_store(ToHwnd(window), __uuidof(IPropertyStore), &store);
    if (FAILED(hr)) return hr;
    if (!store) return E_POINTER;
    PROPVARIANT value;
    ::PropVariantInit(&value);
    hr = store->GetValue(kAppUserModelIdKey, &value);
    if (SUCCEEDED(hr) && value.vt == VT_LPWSTR && value.pwszVal != nullptr) *id = value.pwszVal;
    ::PropVariantClear(&value);
    return hr;
  }

  bool EnumProcesses(std::vector<std::uint32_t>* process_ids) override {
    process_ids->clear();
    // The call cannot say how many there are; a full buffer may have been
    // too small, so it grows until one is left over.
    std::vector<DWORD> ids(1024);
    for (;;) {
      DWORD bytes = 0;
      const auto capacity = static_cast<DWORD>(ids.size() * sizeof(DWORD));
      if (::K32EnumProcesses(ids.data(), capacity, &bytes) == FALSE) return false;
      if (bytes < capacity) {
        process_ids->assign(ids.begin(), ids.begin() + bytes / sizeof(DWORD));
        return true;
      }
      ids.resize(ids.size() * 2);
    }
  }

  std::int32_t GetProcessAppUserModelId(ProcessHandle process, Utf16String* id) override {
    id->clear();
    const GetApplicationUserModelIdFunction get_id = FindGetApplicationUserModelId();
    if (get_id == nullptr) return kErrorProcNotFound;
    Utf16String buffer(kAppUserModelIdMaxLength, L'\0');
    UINT32 length = kAppUserModelIdMaxLength;
    LONG error = get_id(ToHandle(process), &length, buffer.data());
    if (error == ERROR_INSUFFICIENT_BUFFER && length > buffer.size()) {
      buffer.assign(length, L'\0');
      error = get_id(ToHandle(process), &length, buffer.data());
    }
    if (error != ERROR_SUCCESS) return error;
    buffer.resize(std::min<std::size_t>(buffer.find(L'\0'), buffer.size()));
    *id = std::move(buffer);
    return error;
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
