#include <windows.h>

#include <cwctype>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app_channel/host_shell.h"

namespace {

bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail) {
  if (text.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (std::towlower(text[text.size() - tail.size() + i]) != std::towlower(tail[i])) {
      return false;
    }
  }
  return true;
}

TEST(HostShellWinTest, ExecutablePathNamesTheRunningProgram) {
  const std::unique_ptr<HostShell> shell = CreateHostShell();
  const std::optional<Utf16String> path = shell->ExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(EndsWithNoCase(*path, L"\\app_channel_tests.exe")) << path->size();
  EXPECT_EQ(path->find(L'\0'), Utf16String::npos);
  const DWORD attributes = GetFileAttributesW(path->c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST(HostShellWinTest, TargetsThatDoNotExistAreReportedAsFailures) {
  const std::unique_ptr<HostShell> shell = CreateHostShell();
  const Utf16String missing = L"C:\\fernhollow-missing-folder\\nothing-here.exe";
  ASSERT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(shell->OpenTarget(missing));
  EXPECT_FALSE(shell->StartExecutable(missing));
}

TEST(HostShellWinTest, PostCloseQueuesACloseForTheWindow) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"FernhollowHostShellTestWindow";
  ASSERT_NE(RegisterClassW(&window_class), 0);
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, window_class.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  CreateHostShell()->PostClose(window);
  // Posted, not sent: the window is still there until the queue is read.
  EXPECT_TRUE(IsWindow(window));
  MSG message{};
  ASSERT_TRUE(PeekMessageW(&message, window, WM_CLOSE, WM_CLOSE, PM_REMOVE));
  EXPECT_EQ(message.hwnd, window);
  EXPECT_EQ(message.wParam, 0u);
  EXPECT_EQ(message.lParam, 0);
  EXPECT_FALSE(PeekMessageW(&message, window, WM_CLOSE, WM_CLOSE, PM_REMOVE));

  DestroyWindow(window);
  UnregisterClassW(window_class.lpszClassName, window_class.hInstance);
}

}  // namespace
