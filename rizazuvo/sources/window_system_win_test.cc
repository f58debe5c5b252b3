// The source listing over the real window system: windows of processes the
// test starts, and of the test itself.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_win.h"
#include "rizazuvo/sources/source_listing.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

using flutter::EncodableValue;
using flutter::ValueList;
using flutter::ValueMap;

constexpr wchar_t kChildName[] = L"rizazuvo_window_owner_child.exe";

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

// A child process owning the windows its arguments describe; ended with the test.
class WindowOwner {
 public:
  // `find_last`: finds the last window it creates, which shows that all of
  // them exist.
  WindowOwner(const std::wstring& arguments, const std::function<HWND()>& find_last) {
    std::wstring command = L"\"" + ExecutableFolder() + kChildName + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info) == FALSE) {
      return;
    }
    process_ = ScopedHandle(info.hProcess);
    CloseHandle(info.hThread);
    process_id_ = info.dwProcessId;
    // The first windows of a Wine session can take seconds (the desktop
    // process starts with them).
    for (int i = 0; i < 3000 && !ready_; ++i) {
      HWND last = find_last();
      DWORD owner = 0;
      ready_ =
          last != nullptr && GetWindowThreadProcessId(last, &owner) != 0 && owner == process_id_;
      if (!ready_) Sleep(10);
    }
  }
  ~WindowOwner() {
    if (process_.valid()) {
      TerminateProcess(process_.get(), 0);
      WaitForSingleObject(process_.get(), 10000);
    }
  }
  DWORD process_id() const { return process_id_; }
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
  ScopedHandle process_;
  DWORD process_id_ = 0;
};

std::function<HWND()> TopLevel(const wchar_t* class_name, const wchar_t* title) {
  return [=] { return FindWindowW(class_name, title); };
}
std::function<HWND()> Plain(const wchar_t* title) { return TopLevel(L"FrWindowOwnerChild", title); }
// The content window inside the frame of that title.
std::function<HWND()> ContentOf(const wchar_t* frame_title) {
  return [=] {
    HWND frame = FindWindowW(L"ApplicationFrameWindow", frame_title);
    return frame == nullptr ? nullptr
                            : FindWindowExW(frame, nullptr, L"Windows.UI.Core.CoreWindow", nullptr);
  };
}

// The listing's entries by their "id".
std::map<std::string, ValueMap> ListById() {
  auto windows = CreateWin32WindowSystem();
  auto processes = CreateWin32ProcessSystem();
  auto sessions = CreateWin32AudioSessionSystem();
  AppAudioSourceLister lister({*windows, *processes, *sessions});
  const EncodableValue listing = lister.List();
  std::map<std::string, ValueMap> by_id;
  for (const EncodableValue& entry : std::get<ValueList>(listing)) {
    const auto& map = std::get<ValueMap>(entry);
    by_id[std::get<std::string>(map.at(EncodableValue("id")))] = map;
  }
  return by_id;
}

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(window, message, wparam, lparam);
}

TEST(WindowListingWinTest, ListsExactlyTheQualifyingWindowsOfOtherProcesses) {
  // A visible, titled window of the test's own process.
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = PlainWindowProc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"FrListingOwnWindow";
  RegisterClassW(&window_class);
  HWND own = CreateWindowExW(0, window_class.lpszClassName, L"FR own window", WS_OVERLAPPEDWINDOW,
                             0, 0, 200, 100, nullptr, nullptr, window_class.hInstance, nullptr);
  ASSERT_NE(own, nullptr) << "no display? (DISPLAY must name an X server)";
  ShowWindow(own, SW_SHOWNOACTIVATE);

  // One process with a visible titled window beside a hidden and an
  // untitled one; another with only a hidden and an untitled one.
  WindowOwner listed(L"hidden:\"FR hidden beside\" untitled \"visible:FR listed child\"",
                     Plain(L"FR listed child"));
  WindowOwner unlisted(L"untitled \"hidden:FR hidden only\"", Plain(L"FR hidden only"));
  ASSERT_TRUE(listed.ready());
  ASSERT_TRUE(unlisted.ready());

  const auto by_id = ListById();
  const auto entry = by_id.find(std::to_string(listed.process_id()));
  ASSERT_NE(entry, by_id.end());
  const ValueMap& source = entry->second;
  EXPECT_EQ(std::get<std::string>(source.at(EncodableValue("displayName"))), "FR listed child");
  // The executable's file name, not its path.
  EXPECT_EQ(std::get<std::string>(source.at(EncodableValue("subtitle"))),
            "rizazuvo_window_owner_child.exe");
  EXPECT_EQ(source.size(), 3u);
  EXPECT_EQ(by_id.count(std::to_string(unlisted.process_id())), 0u);
  EXPECT_EQ(by_id.count(std::to_string(GetCurrentProcessId())), 0u);
  DestroyWindow(own);
}

// A packaged app as Windows shows it: the frame in one process (the frame
// host), the app's content window inside it made by another.
TEST(WindowListingWinTest, AppFrameIsListedAsTheProcessOfItsContent) {
  WindowOwner frame_host(L"\"frame:FR store app\" \"frame:FR suspended app\"",
                         TopLevel(L"ApplicationFrameWindow", L"FR suspended app"));
  ASSERT_TRUE(frame_host.ready());
  WindowOwner app(L"\"content:FR store app\"", ContentOf(L"FR store app"));
  ASSERT_TRUE(app.ready()) << "the content window was not made inside the other process's frame";

  const auto by_id = ListById();
  const auto entry = by_id.find(std::to_string(app.process_id()));
  ASSERT_NE(entry, by_id.end());
  EXPECT_EQ(std::get<std::string>(entry->second.at(EncodableValue("displayName"))), "FR store app");
  EXPECT_EQ(std::get<std::string>(entry->second.at(EncodableValue("subtitle"))),
            "rizazuvo_window_owner_child.exe");
  // Neither the frame with content nor the one without stands for the host.
  EXPECT_EQ(by_id.count(std::to_string(frame_host.process_id())), 0u);
  for (const auto& [id, source] : by_id) {
    EXPECT_NE(std::get<std::string>(source.at(EncodableValue("displayName"))), "FR suspended app");
  }
}

// The calls that find minimised Store apps and windows of other virtual
// desktops, made for real. Wine answers some of them with failures or lacks
// them; whatever they answer, the windows are listed as before.
TEST(WindowListingWinTest, AppIdAndVirtualDesktopCallsAnswerAndNothingIsLost) {
  // The main thread's apartment, where the listing runs.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  WindowOwner plain(L"\"visible:FR desktop child\"", Plain(L"FR desktop child"));
  WindowOwner frame_host(L"\"frame:FR framed app\" \"frame:FR minimised app\"",
                         TopLevel(L"ApplicationFrameWindow", L"FR minimised app"));
  ASSERT_TRUE(plain.ready());
  ASSERT_TRUE(frame_host.ready());
  WindowOwner app(L"\"content:FR framed app\"", ContentOf(L"FR framed app"));
  ASSERT_TRUE(app.ready());

  auto windows = CreateWin32WindowSystem();
  const auto window = reinterpret_cast<WindowSystem::WindowHandle>(
      FindWindowW(L"FrWindowOwnerChild", L"FR desktop child"));
  ASSERT_NE(window, 0u);

  bool on_current = false;
  std::unique_ptr<VirtualDesktopManager> manager;
  Hresult desktop = windows->CreateVirtualDesktopManager(&manager);
  EXPECT_EQ(Succeeded(desktop), manager != nullptr);
  if (manager) desktop = manager->IsWindowOnCurrentVirtualDesktop(window, &on_current);
  Utf16String window_app_id = L"stale";
  const Hresult window_id =
      windows->GetWindowAppUserModelId(reinterpret_cast<WindowSystem::WindowHandle>(FindWindowW(
                                           L"ApplicationFrameWindow", L"FR minimised app")),
                                       &window_app_id);
  std::printf("IsWindowOnCurrentVirtualDesktop: 0x%08X (%s); frame's app id: 0x%08X \"%s\"\n",
              static_cast<unsigned>(desktop),
              Failed(desktop) ? "no answer" : (on_current ? "this desktop" : "another desktop"),
              static_cast<unsigned>(window_id), ToUtf8(window_app_id.c_str()).c_str());
  // A window no desktop manager would move is never reported elsewhere.
  if (Succeeded(desktop)) {
    EXPECT_TRUE(on_current);
  }
  // No process sets an app id on its window here: none comes back.
  EXPECT_TRUE(window_app_id.empty());

  // The process list is real: it holds the test and its children.
  std::vector<std::uint32_t> process_ids;
  ASSERT_TRUE(windows->EnumProcesses(&process_ids));
  for (const DWORD expected : {GetCurrentProcessId(), plain.process_id(), app.process_id()}) {
    EXPECT_NE(std::find(process_ids.begin(), process_ids.end(), expected), process_ids.end())
        << expected;
  }
  // An unpackaged process has no app id, whatever the error says.
  const WindowSystem::ProcessHandle own = windows->OpenProcess(
      WindowSystem::kProcessQueryLimitedInformation, false, GetCurrentProcessId());
  ASSERT_NE(own, 0u);
  Utf16String process_app_id = L"stale";
  const std::int32_t process_id_error = windows->GetProcessAppUserModelId(own, &process_app_id);
  windows->CloseHandle(own);
  std::printf("GetApplicationUserModelId of an unpackaged process: error %d\n",
              static_cast<int>(process_id_error));
  EXPECT_NE(process_id_error, WindowSystem::kErrorSuccess);
  EXPECT_TRUE(process_app_id.empty());

  // Nothing is lost: the plain window and the framed app are listed, the
  // frame that no process claims is not.
  const auto by_id = ListById();
  EXPECT_EQ(by_id.count(std::to_string(plain.process_id())), 1u);
  EXPECT_EQ(by_id.count(std::to_string(app.process_id())), 1u);
  EXPECT_EQ(by_id.count(std::to_string(frame_host.process_id())), 0u);
  manager.reset();
  windows.reset();
  if (SUCCEEDED(com)) CoUninitialize();
}

TEST(WindowListingWinTest, ImageFileNameOfARunningAndOfAMissingProcess) {
  auto windows = CreateWin32WindowSystem();
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring own(path, length);
  EXPECT_EQ(ProcessImageFileName(*windows, GetCurrentProcessId()),
            own.substr(own.find_last_of(L"\\/") + 1));
  // Process ids are multiples of 4; this one is never handed out.
  EXPECT_EQ(ProcessImageFileName(*windows, 0xFFFFFFF1u), L"");
}

}  // namespace
