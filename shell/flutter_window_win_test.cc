// The engine host window in this process, over the stand-in engine running
// the shell's test application library.
#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "shell/flutter_window.h"
#include "shell/process_entry.h"
#include "standin/standin_ui.h"

namespace {

using namespace std::chrono_literals;

flutter::EngineProject TestProject() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder = folder.substr(0, folder.find_last_of(L'\\'));
  flutter::EngineProject project = BuildEngineProject();
  project.aot_library_path = folder + L"\\shell_test_app.dll";
  return project;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(2);
  }
  return true;
}

FlutterStandinCounters Counters() {
  FlutterStandinCounters counters{};
  FlutterStandinGetCounters(&counters);
  return counters;
}

class FlutterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { FlutterStandinReset(); }
  void TearDown() override { FlutterStandinReset(); }

  bool Open(FlutterWindow& window) {
    return window.OpenWindow(kWindowTitle, {10, 10}, {640, 480});
  }
  FlutterDesktopEngineRef Engine(FlutterWindow& window) {
    return window.view_controller_for_testing()->engine()->engine();
  }
};

TEST_F(FlutterWindowTest, StartsTheEngineHiddenAndShowsOnlyAfterTheFirstFrame) {
  FlutterWindow window(TestProject(), std::nullopt);
  ASSERT_TRUE(Open(window));
  HWND handle = window.NativeHandle();
  // AfterCreate has returned and nothing was dispatched yet: still hidden.
  EXPECT_FALSE(IsWindowVisible(handle));

  // The plugins, in their order, on this window's engine.
  ASSERT_EQ(FlutterStandinPluginRegistrationCount(), 2u);
  EXPECT_STREQ(FlutterStandinPluginRegistrationLibrary(0), "flutter_secure_storage_windows_plugin");
  EXPECT_STREQ(FlutterStandinPluginRegistrationLibrary(1), "record_windows_plugin");

  // The view fills the client area as the window's child.
  HWND view = GetWindow(handle, GW_CHILD);
  ASSERT_NE(view, nullptr);
  RECT client{}, view_rect{};
  GetClientRect(handle, &client);
  GetWindowRect(view, &view_rect);
  MapWindowPoints(nullptr, handle, reinterpret_cast<POINT*>(&view_rect), 2);
  EXPECT_EQ(view_rect.right - view_rect.left, client.right);
  EXPECT_EQ(view_rect.bottom - view_rect.top, client.bottom);

  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(handle) != 0; }));
  EXPECT_GE(FlutterStandinFramesDrawn(Engine(window)), 1);
  EXPECT_GE(FlutterStandinRedrawRequests(Engine(window)), 1);

  // Closing: the engine ends with the native window; no quit message
  // without exit on close.
  DestroyWindow(handle);
  EXPECT_EQ(window.NativeHandle(), nullptr);
  EXPECT_EQ(window.view_controller_for_testing(), nullptr);
  EXPECT_EQ(window.recorder_for_testing(), nullptr);
  EXPECT_EQ(Counters().view_controller_destroy_calls, 1);
}

TEST_F(FlutterWindowTest, WithoutAnEngineTheWindowDoesNotOpen) {
  FlutterStandinFailEngineCreation(true);
  FlutterWindow window(TestProject(), std::nullopt);
  EXPECT_FALSE(Open(window));
  EXPECT_FALSE(IsWindowVisible(window.NativeHandle()));
}

TEST_F(FlutterWindowTest, TheEngineSeesTopLevelMessagesAfterTheHandOffIntake) {
  FlutterWindow window(TestProject(), std::nullopt);
  ASSERT_TRUE(Open(window));
  HWND handle = window.NativeHandle();
  FlutterDesktopEngineRef engine = Engine(window);
  FlutterStandinUiClaimWindowMessage(engine, WM_COPYDATA, 7);

  // A link is the window's own: the engine never sees it.
  const std::string link = "fernhollow-recorder://auth?code=1";
  COPYDATASTRUCT data{kHandOffTag, static_cast<DWORD>(link.size() + 1),
                      const_cast<char*>(link.c_str())};
  const int offered = FlutterStandinWindowMessagesOffered(engine);
  EXPECT_EQ(SendMessageW(handle, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
  EXPECT_EQ(FlutterStandinWindowMessagesOffered(engine), offered);
  EXPECT_EQ(window.app_integration().pending_link, link);

  // Anything else goes to the engine, which may claim it with its own answer.
  const std::string web = "https://example.com/";
  COPYDATASTRUCT other{kHandOffTag, static_cast<DWORD>(web.size()), const_cast<char*>(web.data())};
  EXPECT_EQ(SendMessageW(handle, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&other)), 7);
  EXPECT_EQ(FlutterStandinWindowMessagesOffered(engine), offered + 1);
  EXPECT_EQ(window.app_integration().pending_link, link);

  // A font change reaches the engine and still gets the default handling.
  const int reloads = Counters().font_reloads;
  SendMessageW(handle, WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(Counters().font_reloads, reloads + 1);
}

}  // namespace
