// A scripted desktop for the source listing: windows in enumeration order,
// processes with image paths, any query able to fail, and counts of every
// process query and handle so tests can see what the listing asked for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/status.h"
#include "base/utf.h"
#include "rizazuvo/sources/fake_process_handles.h"
#include "rizazuvo/sources/window_system.h"

struct FakeWindow {
  std::uint32_t process_id = 0;
  Utf16String title;
  bool visible = true;
  Hresult cloak_status = kSOk;
  // Written even when the query fails, as a failing call may leave anything.
  std::uint32_t cloaked = 0;
  // What the length query reports; the title's length when unset.
  std::optional<int> text_length;
  bool text_fails = false;  // the text query copies nothing and returns 0
  Utf16String class_name;
  // Index in FakeWindowSystem::windows of the window it is a child of;
  // unset: a top-level window.
  std::optional<std::size_t> parent;
  // What a virtual desktop manager answers for it.
  Hresult desktop_status = kSOk;
  bool on_current_desktop = true;
  // The AppUserModelID its property store holds; empty: none.
  Utf16String app_id;
  Hresult app_id_status = kSOk;
};

struct FakeProcess {
  Utf16String image_path;
  bool open_fails = false;
  bool query_fails = false;
};

// GetApplicationUserModelId's answer for a process outside any package.
inline constexpr std::int32_t kAppModelErrorNoApplication = 15703;
// What a proxy answers once the process behind it has gone.
inline constexpr Hresult kRpcEDisconnected = static_cast<Hresult>(0x80010108u);
// CoCreateInstance of a class nobody registered.
inline constexpr Hresult kRegdbEClassNotReg = static_cast<Hresult>(0x80040154u);

class FakeWindowSystem : public WindowSystem, public FakeProcessHandles {
 public:
  FakeWindowSystem() : FakeProcessHandles(0x100) {}

  std::uint32_t current_process_id = 1;
  // Top-level windows topmost first; children anywhere among them.
  std::vector<FakeWindow> windows;
  std::map<std::uint32_t, FakeProcess> processes;  // unknown ids cannot be opened
  // The AppUserModelIDs of packaged processes; others have none.
  std::map<std::uint32_t, Utf16String> app_ids;
  // Enumeration fails after visiting this many windows.
  std::optional<std::size_t> enumeration_fails_after;
  // Process ids EnumProcesses reports beyond those of `processes`.
  std::vector<std::uint32_t> unlisted_process_ids;
  bool process_enumeration_fails = false;
  // GetApplicationUserModelId is missing, as on Windows before 8.
  bool app_id_function_missing = false;
  // Index in `windows` of the shell's window; unset: none.
  std::optional<std::size_t> shell_window;
  // What making a virtual desktop manager answers.
  Hresult desktop_manager_status = kSOk;
  // Explorer restarted this often: a manager made before the last restart
  // answers kRpcEDisconnected from then on.
  int shell_restarts = 0;

  // What the listing asked for.
  std::map<std::uint32_t, int> opens;    // per process id, successful or not
  std::map<std::uint32_t, int> queries;  // image path queries per process id
  std::vector<int> text_buffer_lengths;
  std::vector<std::uint32_t> query_flags;
  std::vector<std::uint32_t> query_buffer_sizes;
  std::vector<int> class_buffer_lengths;
  std::vector<WindowHandle> desktop_queries;  // by any manager
  int desktop_managers_made = 0;              // successfully or not
  std::vector<WindowHandle> window_app_id_queries;
  int process_enumerations = 0;
  std::map<std::uint32_t, int> process_app_id_queries;

  static WindowHandle HandleOf(std::size_t index) { return index + 1; }

  bool EnumWindows(const std::function<bool(WindowHandle)>& visit) override {
    std::size_t visited = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (windows[i].parent) continue;
      if (enumeration_fails_after && visited++ >= *enumeration_fails_after) return false;
      if (!visit(HandleOf(i))) return false;
    }
    return true;
  }

  bool IsWindowVisible(WindowHandle window) override { return At(window).visible; }

  Hresult GetWindowCloaked(WindowHandle window, std::uint32_t* cloaked) override {
    const FakeWindow& w = At(window);
    *cloaked = w.cloaked;
    return w.cloak_status;
  }

  int GetWindowTextLength(WindowHandle window) override {
    const FakeWindow& w = At(window);
    return w.text_length.value_or(static_cast<int>(w.title.size()));
  }

  int GetWindowText(WindowHandle window, Utf16Char* buffer, int buffer_length) override {
    text_buffer_lengths.push_back(buffer_length);
    const FakeWindow& w = At(window);
    if (w.text_fails || buffer_length <= 0) return 0;
    const std::size_t copied =
        std::min(w.title.size(), static_cast<std::size_t>(buffer_length) - 1);
    std::copy_n(w.title.begin(), copied, buffer);
    buffer[copied] = 0;
    return static_cast<int>(copied);
  }

  std::uint32_t GetWindowProcessId(WindowHandle window) override { return At(window).process_id; }

  std::uint32_t GetCurrentProcessId() override { return current_process_id; }

  int GetClassName(WindowHandle window, Utf16Char* buffer, int buffer_length) override {
    class_buffer_lengths.push_back(buffer_length);
    const FakeWindow& w = At(window);
    if (buffer_length <= 0) return 0;
    const std::size_t copied =
        std::min(w.class_name.size(), static_cast<std::size_t>(buffer_length) - 1);
    std::copy_n(w.class_name.begin(), copied, buffer);
    buffer[copied] = 0;
    return static_cast<int>(copied);
  }

  WindowHandle FindChildWindow(WindowHandle parent, WindowHandle after,
                               const Utf16Char* class_name) override {
    const Utf16String wanted = class_name;
    for (std::size_t i = after; i < windows.size(); ++i) {
      if (windows[i].parent == parent - 1 && windows[i].class_name == wanted) return HandleOf(i);
    }
    return 0;
  }

  WindowHandle GetShellWindow() override { return shell_window ? HandleOf(*shell_window) : 0; }

  Hresult CreateVirtualDesktopManager(std::unique_ptr<VirtualDesktopManager>* manager) override {
    ++desktop_managers_made;
    manager->reset();
    if (Failed(desktop_manager_status)) return desktop_manager_status;
    *manager = std::make_unique<Manager>(*this, shell_restarts);
    return desktop_manager_status;
  }

  Hresult GetWindowAppUserModelId(WindowHandle window, Utf16String* id) override {
    window_app_id_queries.push_back(window);
    const FakeWindow& w = At(window);
    *id = Succeeded(w.app_id_status) ? w.app_id : Utf16String{};
    return w.app_id_status;
  }

  bool EnumProcesses(std::vector<std::uint32_t>* process_ids) override {
    ++process_enumerations;
    process_ids->clear();
    if (process_enumeration_fails) return false;
    for (const auto& [process_id, process] : processes) process_ids->push_back(process_id);
    process_ids->insert(process_ids->end(), unlisted_process_ids.begin(),
                        unlisted_process_ids.end());
    return true;
  }

  std::int32_t GetProcessAppUserModelId(ProcessHandle process, Utf16String* id) override {
    id->clear();
    if (app_id_function_missing) return kErrorProcNotFound;
    const std::optional<std::uint32_t> process_id = ProcessOf(process);
    if (!process_id) return 6;  // ERROR_INVALID_HANDLE
    ++process_app_id_queries[*process_id];
    const auto app_id = app_ids.find(*process_id);
    if (app_id == app_ids.end() || app_id->second.empty()) return kAppModelErrorNoApplication;
    *id = app_id->second;
    return kErrorSuccess;
  }

  ProcessHandle OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                            std::uint32_t process_id) override {
    ++opens[process_id];
    const auto process = processes.find(process_id);
    return OpenHandle(desired_access, inherit_handle, process_id,
                      process != processes.end() && !process->second.open_fails);
  }

  bool QueryFullProcessImageName(ProcessHandle process, std::uint32_t flags, Utf16Char* buffer,
                                 std::uint32_t* size) override {
    const std::optional<std::uint32_t> process_id = ProcessOf(process);
    if (!process_id) return false;
    ++queries[*process_id];
    query_flags.push_back(flags);
    query_buffer_sizes.push_back(*size);
    const FakeProcess& p = processes.at(*process_id);
    if (p.query_fails || p.image_path.size() + 1 > *size) return false;
    std::copy(p.image_path.begin(), p.image_path.end(), buffer);
    buffer[p.image_path.size()] = 0;
    *size = static_cast<std::uint32_t>(p.image_path.size());
    return true;
  }

  bool CloseHandle(ProcessHandle handle) override { return CloseOpenHandle(handle); }

 private:
  // Answers from the window's desktop_status and on_current_desktop, while
  // the shell it was made with runs.
  class Manager : public VirtualDesktopManager {
   public:
    Manager(FakeWindowSystem& system, int shell) : system_(system), shell_(shell) {}
    Hresult IsWindowOnCurrentVirtualDesktop(WindowHandle window, bool* on_current) override {
      system_.desktop_queries.push_back(window);
      const FakeWindow& w = system_.At(window);
      // Written even on failure, like the cloak.
      *on_current = w.on_current_desktop;
      if (shell_ != system_.shell_restarts) return kRpcEDisconnected;
      return w.desktop_status;
    }

   private:
    FakeWindowSystem& system_;
    const int shell_;
  };

  const FakeWindow& At(WindowHandle window) const { return windows.at(window - 1); }
};
