#include "rizazuvo/sources/source_listing.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rizazuvo/sources/session_sources.h"
#include "rizazuvo/sources/window_system.h"

namespace {

constexpr std::uint32_t kImagePathBufferLength = 260;
constexpr std::uint32_t kWin32PathFormat = 0;

// Case-insensitive as the C locale's wide comparison: only A-Z fold.
std::uint16_t FoldAscii(Utf16Char unit) {
  const auto value = static_cast<std::uint16_t>(unit);
  return value >= u'A' && value <= u'Z' ? static_cast<std::uint16_t>(value + (u'a' - u'A')) : value;
}

bool NameLess(const Utf16String& a, const Utf16String& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::uint16_t x = FoldAscii(a[i]);
    const std::uint16_t y = FoldAscii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// A packaged app's top-level window is a frame of the frame host process;
// the app's own window is a child of it, owned by the app's process, and
// only that process's audio is the app's.
constexpr Utf16Char kAppFrameClass[] = {'A', 'p', 'p', 'l', 'i', 'c', 'a', 't', 'i', 'o', 'n', 'F',
                                        'r', 'a', 'm', 'e', 'W', 'i', 'n', 'd', 'o', 'w', 0};
constexpr Utf16Char kAppContentClass[] = {'W', 'i', 'n', 'd', 'o', 'w', 's', '.', 'U',
                                          'I', '.', 'C', 'o', 'r', 'e', '.', 'C', 'o',
                                          'r', 'e', 'W', 'i', 'n', 'd', 'o', 'w', 0};
// Longest class name Win32 registers, and its terminator.
constexpr int kClassNameBufferLength = 257;

bool IsAppFrame(WindowSystem& windows, WindowSystem::WindowHandle window) {
  std::array<Utf16Char, kClassNameBufferLength> name{};
  const int length = windows.GetClassName(window, name.data(), kClassNameBufferLength);
  if (length <= 0) return false;
  return Utf16String(name.data(), std::min<std::size_t>(static_cast<std::size_t>(length),
                                                        name.size())) == kAppFrameClass;
}

bool SameAppId(const Utf16String& a, const Utf16String& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// The packaged processes by AppUserModelID, gathered once per listing and
// only when a frame needs them: every process is opened and asked.
class PackagedProcesses {
 public:
  PackagedProcesses(WindowSystem& windows, std::uint32_t own_process_id)
      : windows_(windows), own_process_id_(own_process_id) {}

  // The first process, in the system's enumeration order, that carries
  // `app_id` and is not `frame_host`; 0 when there is none.
  std::uint32_t Find(const Utf16String& app_id, std::uint32_t frame_host) {
    if (!gathered_) Gather();
    for (const auto& [id, process_id] : by_id_) {
      if (process_id != frame_host && SameAppId(id, app_id)) return process_id;
    }
    return 0;
  }

 private:
  void Gather() {
    gathered_ = true;
    std::vector<std::uint32_t> process_ids;
    if (!windows_.EnumProcesses(&process_ids)) return;
    for (const std::uint32_t process_id : process_ids) {
      if (process_id == 0 || process_id == own_process_id_) continue;
      const WindowSystem::ProcessHandle process = windows_.OpenProcess(
          WindowSystem::kProcessQueryLimitedInformation, false, process_id);
      if (process == 0) continue;
      Utf16String app_id;
      const std::int32_t error = windows_.GetProcessAppUserModelId(process, &app_id);
      windows_.CloseHandle(process);
      // Without the function no process will answer.
      if (error == WindowSystem::kErrorProcNotFound) return;
      if (error == WindowSystem::kErrorSuccess && !app_id.empty()) {
        by_id_.emplace_back(std::move(app_id), process_id);
      }
    }
  }

  WindowSystem& windows_;
  const std::uint32_t own_process_id_;
  bool gathered_ = false;
  std::vector<std::pair<Utf16String, std::uint32_t>> by_id_;
};

// The process whose audio a window stands for: its owner, or for an app
// frame the app's process: the owner of its content window, or, while the
// app is minimised and its content detached from the frame, the process
// with the frame's AppUserModelID (SHGetPropertyStoreForWindow, PKEY_AppUserModel_ID:
// learn.microsoft.com/windows/win32/api/shellapi/nf-shellapi-shgetpropertystoreforwindow;
// GetApplicationUserModelId:
// learn.microsoft.com/windows/win32/api/appmodel/nf-appmodel-getapplicationusermodelid).
// 0 when neither finds the app: the frame host's audio is not the app's.
std::uint32_t SourceProcessOf(WindowSystem& windows, WindowSystem::WindowHandle window,
                              PackagedProcesses& packaged) {
  const std::uint32_t owner = windows.GetWindowProcessId(window);
  if (owner == 0 || !IsAppFrame(windows, window)) return owner;
  const WindowSystem::WindowHandle content = windows.FindChildWindow(window, 0, kAppContentClass);
  if (content != 0) {
    const std::uint32_t app = windows.GetWindowProcessId(content);
    if (app != 0 && app != owner) return app;
  }
  Utf16String app_id;
  if (Failed(windows.GetWindowAppUserModelId(window, &app_id)) || app_id.empty()) return 0;
  return packaged.Find(app_id, owner);
}

// The lister's virtual desktop manager, for one listing. It is made at the
// first question and kept across listings, as it answers for every window.
// When Explorer restarts, a manager made before fails every question from
// then on: so one made before this listing that fails is made again, once
// per listing, and asked again. A manager made in this listing that fails
// stands: its failure is about the window.
class DesktopQuestions {
 public:
  DesktopQuestions(WindowSystem& windows, std::unique_ptr<VirtualDesktopManager>& manager)
      : windows_(windows), manager_(manager) {}

  Hresult IsWindowOnCurrentVirtualDesktop(WindowSystem::WindowHandle window, bool* on_current) {
    if (!manager_ && (made_ || Failed(Make()))) return made_status_;
    const Hresult answer = manager_->IsWindowOnCurrentVirtualDesktop(window, on_current);
    if (Succeeded(answer) || made_) return answer;
    manager_.reset();
    if (Failed(Make())) return made_status_;
    return manager_->IsWindowOnCurrentVirtualDesktop(window, on_current);
  }

 private:
  Hresult Make() {
    made_ = true;
    made_status_ = windows_.CreateVirtualDesktopManager(&manager_);
    if (Succeeded(made_status_) && !manager_) made_status_ = kEPointer;
    if (Failed(made_status_)) manager_.reset();
    return made_status_;
  }

  WindowSystem& windows_;
  std::unique_ptr<VirtualDesktopManager>& manager_;
  bool made_ = false;  // in this listing
  Hresult made_status_ = kSOk;
};

// Cloaked windows are hidden, except that the shell cloaks every window of
// another virtual desktop too, and an app there can still play
// (learn.microsoft.com/windows/win32/api/shobjidl_core/nf-shobjidl_core-ivirtualdesktopmanager-iswindowoncurrentvirtualdesktop).
// Only the shell's cloak can mean another desktop, so only a window that
// the shell cloaked and its app did not is asked about. A failing cloak
// query counts as not cloaked, a failing desktop query as this desktop.
bool HiddenByCloak(WindowSystem& windows, WindowSystem::WindowHandle window,
                   DesktopQuestions& desktops) {
  std::uint32_t cloaked = 0;
  if (Failed(windows.GetWindowCloaked(window, &cloaked)) || cloaked == 0) return false;
  if ((cloaked & WindowSystem::kCloakedShell) == 0 || (cloaked & WindowSystem::kCloakedApp) != 0) {
    return true;
  }
  bool on_current = true;
  return Failed(desktops.IsWindowOnCurrentVirtualDesktop(window, &on_current)) || on_current;
}

void VisitWindow(WindowSystem& windows, WindowSystem::WindowHandle window,
                 std::uint32_t own_process_id, PackagedProcesses& packaged,
                 DesktopQuestions& desktops,
                 std::unordered_map<std::uint32_t, AppAudioSource>& sources) {
  if (!windows.IsWindowVisible(window)) return;
  if (HiddenByCloak(windows, window, desktops)) return;
  const int length = windows.GetWindowTextLength(window);
  if (length <= 0) return;
  const std::uint32_t process_id = SourceProcessOf(windows, window, packaged);
  if (process_id == 0 || process_id == own_process_id) return;

  Utf16String title(static_cast<std::size_t>(length) + 1, Utf16Char{0});
  windows.GetWindowText(window, title.data(), length + 1);
  title.resize(static_cast<std::size_t>(length));
  // A title that shrank between the two queries leaves zeros behind it;
  // the name ends at the first one.
  title.resize(std::min(title.size(), title.find(Utf16Char{0})));

  if (sources.contains(process_id)) return;
  sources.emplace(process_id, AppAudioSource{process_id, std::move(title),
                                             ProcessImageFileName(windows, process_id)});
}

flutter::EncodableValue ToEntry(const AppAudioSource& source) {
  flutter::ValueMap entry;
  entry.emplace("displayName", ToUtf8(source.displayName.c_str()));
  entry.emplace("id", std::to_string(source.processId));
  if (!source.subtitle.empty()) entry.emplace("subtitle", ToUtf8(source.subtitle.c_str()));
  return entry;
}

}  // namespace

Utf16String ProcessImageFileName(WindowSystem& windows, std::uint32_t process_id) {
  const WindowSystem::ProcessHandle process =
      windows.OpenProcess(WindowSystem::kProcessQueryLimitedInformation, false, process_id);
  if (process == 0) return {};
  std::array<Utf16Char, kImagePathBufferLength> buffer{};
  std::uint32_t size = kImagePathBufferLength;
  const bool queried =
      windows.QueryFullProcessImageName(process, kWin32PathFormat, buffer.data(), &size);
  windows.CloseHandle(process);
  if (!queried) return {};
  return FileNameOfPath(Utf16String(buffer.data(), std::min<std::size_t>(size, buffer.size())));
}

AppAudioSourceLister::AppAudioSourceLister(SourcePlatforms platforms) : platforms_(platforms) {}

AppAudioSourceLister::~AppAudioSourceLister() = default;

flutter::EncodableValue AppAudioSourceLister::List() {
  WindowSystem& windows = platforms_.windows;
  const std::uint32_t own_process_id = windows.GetCurrentProcessId();
  std::unordered_map<std::uint32_t, AppAudioSource> by_process;
  PackagedProcesses packaged(windows, own_process_id);
  DesktopQuestions desktops(windows, desktops_);
  // A failed enumeration still lists what it visited.
  windows.EnumWindows([&](WindowSystem::WindowHandle window) {
    VisitWindow(windows, window, own_process_id, packaged, desktops, by_process);
    return true;
  });
  AddAudioSessionSources(platforms_, own_process_id, &by_process);

  std::vector<AppAudioSource> sources;
  sources.reserve(by_process.size());
  for (auto& [process_id, source] : by_process) sources.push_back(std::move(source));
  // Equal names are ordered by process id so the list does not shuffle
  // between calls.
  std::sort(sources.begin(), sources.end(), [](const AppAudioSource& a, const AppAudioSource& b) {
    if (NameLess(a.displayName, b.displayName)) return true;
    if (NameLess(b.displayName, a.displayName)) return false;
    return a.processId < b.processId;
  });

  flutter::ValueList list;
  list.reserve(sources.size());
  for (const AppAudioSource& source : sources) list.push_back(ToEntry(source));
  return list;
}
