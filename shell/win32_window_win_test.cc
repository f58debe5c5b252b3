// The top-level window in this process: creation, its hooks, the message
// table, the child content and the class's lifetime.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/win32_window.h"

namespace {

class TestWindow : public Win32Window {
 public:
  explicit TestWindow(std::vector<std::string>* journal, bool after_create_result = true)
      : journal_(journal), after_create_result_(after_create_result) {}
  ~TestWindow() override { journal_->push_back("destructor"); }

 protected:
  bool AfterCreate() override {
    journal_->push_back(IsWindowVisible(NativeHandle()) ? "after create, visible"
                                                        : "after create, hidden");
    return after_create_result_;
  }
  void BeforeDestroy() override { journal_->push_back("before destroy"); }

 private:
  std::vector<std::string>* journal_;
  bool after_create_result_;
};

bool ClassRegistered() {
  WNDCLASSW info{};
  return GetClassInfoW(GetModuleHandleW(nullptr), kWindowClassName, &info) != 0;
}

bool TakeQuitMessage() {
  MSG message;
  bool quit = false;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) quit = true;
    DispatchMessageW(&message);
  }
  return quit;
}

RECT ScreenRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

TEST(Win32WindowTest, OpensHiddenAndClosingRunsTheHooksAndEndsTheLoop) {
  std::vector<std::string> journal;
  {
    TestWindow window(&journal);
    EXPECT_EQ(Win32Window::LiveWindowCount(), 1);
    ASSERT_TRUE(window.OpenWindow(L"Test window", {30, 40}, {640, 480}));
    HWND handle = window.NativeHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(ClassRegistered());
    EXPECT_FALSE(IsWindowVisible(handle));
    wchar_t title[32] = {};
    GetWindowTextW(handle, title, 32);
    EXPECT_EQ(std::wstring(title), L"Test window");
    EXPECT_EQ(GetWindowLongW(handle, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    const RECT rect = ScreenRect(handle);
    // This test program declares no DPI awareness, so it sees 96 DPI.
    EXPECT_EQ(rect.left, 30);
    EXPECT_EQ(rect.top, 40);
    EXPECT_EQ(rect.right - rect.left, 640);
    EXPECT_EQ(rect.bottom - rect.top, 480);

    // ShowWindow's answer: whether the window was visible before.
    EXPECT_FALSE(window.ShowNormal());
    EXPECT_TRUE(IsWindowVisible(handle));
    EXPECT_TRUE(window.ShowNormal());

    window.SetExitOnClose(true);
    PostMessageW(handle, WM_CLOSE, 0, 0);
    EXPECT_TRUE(TakeQuitMessage());
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_EQ(window.NativeHandle(), nullptr);
    // The class stays while the object lives.
    EXPECT_TRUE(ClassRegistered());
  }
  EXPECT_EQ(Win32Window::LiveWindowCount(), 0);
  EXPECT_FALSE(ClassRegistered());
  // Opening first drops nothing (no window yet); the close ran the hook once.
  EXPECT_EQ(journal, (std::vector<std::string>{"before destroy", "after create, hidden",
                                               "before destroy", "destructor"}));
}

TEST(Win32WindowTest, DestroyedWithoutExitOnClosePostsNoQuit) {
  std::vector<std::string> journal;
  TestWindow window(&journal);
  ASSERT_TRUE(window.OpenWindow(L"", {0, 0}, {200, 100}));
  DestroyWindow(window.NativeHandle());
  EXPECT_FALSE(TakeQuitMessage());
  EXPECT_EQ(window.NativeHandle(), nullptr);
}

TEST(Win32WindowTest, FailedAfterCreateFailsTheOpenAndTheObjectDestroysTheWindow) {
  std::vector<std::string> journal;
  HWND handle = nullptr;
  {
    TestWindow window(&journal, false);
    EXPECT_FALSE(window.OpenWindow(L"", {0, 0}, {200, 100}));
    handle = window.NativeHandle();
    EXPECT_TRUE(IsWindow(handle));
  }
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_FALSE(ClassRegistered());
}

TEST(Win32WindowTest, ChildContentFillsTheClientAreaAndFollowsItsSize) {
  std::vector<std::string> journal;
  TestWindow window(&journal);
  ASSERT_TRUE(window.OpenWindow(L"", {0, 0}, {500, 400}));
  HWND parent = window.NativeHandle();
  // A size change without child content does nothing.
  SetWindowPos(parent, nullptr, 0, 0, 520, 420, SWP_NOZORDER | SWP_NOMOVE);

  HWND content = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, parent,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
  HWND other_parent = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 5, 5, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
  SetParent(content, other_parent);
  window.ShowNormal();
  window.AttachContent(content);
  EXPECT_EQ(GetParent(content), parent);
  EXPECT_EQ(GetFocus(), content);
  auto expect_fills = [&] {
    RECT client = window.ClientArea();
    RECT child{};
    GetWindowRect(content, &child);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&child), 2);
    EXPECT_EQ(child.left, client.left);
    EXPECT_EQ(child.top, client.top);
    EXPECT_EQ(child.right, client.right);
    EXPECT_EQ(child.bottom, client.bottom);
  };
  expect_fills();
  SetWindowPos(parent, nullptr, 0, 0, 700, 300, SWP_NOZORDER | SWP_NOMOVE);
  expect_fills();
  DestroyWindow(other_parent);
}

TEST(Win32WindowTest, DpiChangeAppliesTheSuggestedRectangleExactly) {
  std::vector<std::string> journal;
  TestWindow window(&journal);
  ASSERT_TRUE(window.OpenWindow(L"", {10, 10}, {300, 200}));
  RECT suggested{40, 50, 40 + 450, 50 + 300};
  EXPECT_EQ(SendMessageW(window.NativeHandle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                         reinterpret_cast<LPARAM>(&suggested)),
            0);
  const RECT rect = ScreenRect(window.NativeHandle());
  EXPECT_EQ(rect.left, 40);
  EXPECT_EQ(rect.top, 50);
  EXPECT_EQ(rect.right, 490);
  EXPECT_EQ(rect.bottom, 350);
  // Not activated by it.
  EXPECT_NE(GetActiveWindow(), window.NativeHandle());
}

TEST(Win32WindowTest, OtherMessagesGetTheDefaultHandling) {
  std::vector<std::string> journal;
  TestWindow window(&journal);
  ASSERT_TRUE(window.OpenWindow(L"Defaults", {0, 0}, {200, 100}));
  HWND handle = window.NativeHandle();
  wchar_t text[16] = {};
  EXPECT_EQ(SendMessageW(handle, WM_GETTEXT, 16, reinterpret_cast<LPARAM>(text)), 8);
  EXPECT_EQ(std::wstring(text), L"Defaults");
  // A hand-off message is nothing special to the plain window.
  COPYDATASTRUCT data{0x464E4857, 4, const_cast<char*>("abc")};
  EXPECT_EQ(SendMessageW(handle, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 0);
  EXPECT_NE(SendMessageW(handle, WM_QUERYENDSESSION, 0, 0), 0);
}

}  // namespace
