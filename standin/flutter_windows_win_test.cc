// The stand-in under Wine with a display: the view is a real child window
// the host reparents, the engine's deliveries come through the message loop
// on the main thread, and the view paints, takes input and closes the
// host's window as a user would.
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "messaging/flutter_desktop.h"
#include "standin/probe_host.h"
#include "standin/standin_ui.h"

namespace standin {
namespace {

using testing::CreateEngine;
using testing::HostReplyRecord;
using testing::ProbeHost;

constexpr uint32_t kProbeColour = 0x336699;

// Runs the thread's message loop until done() or about five seconds passed.
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) break;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

void Pump(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  PumpUntil([until] { return std::chrono::steady_clock::now() > until; });
}

// A top-level window standing for the host's: hidden at first, counting the
// close requests it gets instead of closing.
class HostWindow {
 public:
  HostWindow() {
    static const ATOM registered = [] {
      WNDCLASSW window_class{};
      window_class.lpfnWndProc = Procedure;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = L"StandinTestHostWindow";
      return RegisterClassW(&window_class);
    }();
    (void)registered;
    window_ = CreateWindowExW(0, L"StandinTestHostWindow", L"host", WS_OVERLAPPEDWINDOW, 10, 10,
                              400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~HostWindow() { DestroyWindow(window_); }

  HWND window() const { return window_; }
  int close_requests() const { return close_requests_; }

  // What the host does with the view: reparent it and fill the client area.
  void Embed(HWND view) {
    SetParent(view, window_);
    RECT client{};
    GetClientRect(window_, &client);
    MoveWindow(view, 0, 0, client.right, client.bottom, TRUE);
  }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_CLOSE && self != nullptr) {
      ++self->close_requests_;
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  HWND window_ = nullptr;
  int close_requests_ = 0;
};

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FlutterStandinReset();
    ASSERT_NE(host_window_.window(), nullptr) << "no display";
  }
  void TearDown() override {
    if (controller_ != nullptr) FlutterDesktopViewControllerDestroy(controller_);
  }

  void Start(const std::string& entrypoint, int width = 200, int height = 100) {
    engine_ = CreateEngine(entrypoint);
    ASSERT_NE(engine_, nullptr);
    controller_ = FlutterDesktopViewControllerCreate(width, height, engine_);
    ASSERT_NE(controller_, nullptr);
    view_ = FlutterDesktopViewGetHWND(FlutterDesktopViewControllerGetView(controller_));
    probe_.Attach(engine_);
  }

  void Send(const std::string& text) {
    FlutterDesktopMessengerSend(probe_.messenger, "probe/in",
                                reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  bool PumpUntilOut(const std::string& text) {
    return PumpUntil([&] { return probe_.Has(text); });
  }

  HostWindow host_window_;
  FlutterDesktopEngineRef engine_ = nullptr;
  FlutterDesktopViewControllerRef controller_ = nullptr;
  HWND view_ = nullptr;
  ProbeHost probe_;
};

TEST_F(ViewTest, TheViewIsARealChildWindowThatTheHostReparentsAndSizes) {
  Start("", 300, 200);
  ASSERT_TRUE(IsWindow(view_));
  EXPECT_NE(GetWindowLongPtrW(view_, GWL_STYLE) & WS_CHILD, 0);
  EXPECT_EQ(GetWindowThreadProcessId(view_, nullptr), GetCurrentThreadId());
  RECT client{};
  GetClientRect(view_, &client);
  EXPECT_EQ(client.right, 300);
  EXPECT_EQ(client.bottom, 200);

  host_window_.Embed(view_);
  EXPECT_EQ(GetParent(view_), host_window_.window());
  EXPECT_EQ(GetAncestor(view_, GA_ROOT), host_window_.window());
  RECT host_client{};
  GetClientRect(host_window_.window(), &host_client);
  GetClientRect(view_, &client);
  EXPECT_EQ(client.right, host_client.right);
  EXPECT_EQ(client.bottom, host_client.bottom);

  // Destroying the controller takes the view window away.
  FlutterDesktopViewControllerDestroy(controller_);
  controller_ = nullptr;
  EXPECT_FALSE(IsWindow(view_));
}

struct FirstFrame {
  int runs = 0;
  DWORD thread = 0;
  int paints_before = -1;
  HWND show = nullptr;
  FlutterDesktopEngineRef engine = nullptr;

  static void Run(void* user_data) {
    auto* frame = static_cast<FirstFrame*>(user_data);
    ++frame->runs;
    frame->thread = GetCurrentThreadId();
    frame->paints_before = FlutterStandinViewPaints(frame->engine);
    if (frame->show != nullptr) ShowWindow(frame->show, SW_SHOWNORMAL);
  }
};

TEST_F(ViewTest, FirstFrameComesThroughTheMessageLoopNeverInsideCreation) {
  // As the host's creation hook does it, in one go, window still hidden.
  FirstFrame frame;
  frame.show = host_window_.window();
  Start("probe");
  frame.engine = engine_;
  host_window_.Embed(view_);
  FlutterDesktopEngineSetNextFrameCallback(engine_, FirstFrame::Run, &frame);
  FlutterDesktopViewControllerForceRedraw(controller_);
  // The application has run its main by now; nothing came back yet.
  EXPECT_EQ(frame.runs, 0);
  EXPECT_TRUE(probe_.out.empty());
  EXPECT_FALSE(IsWindowVisible(host_window_.window()));

  ASSERT_TRUE(PumpUntil([&] { return frame.runs > 0; }));
  EXPECT_EQ(frame.thread, GetCurrentThreadId());
  // Shown by the callback, the view paints the application's frame.
  ASSERT_TRUE(PumpUntil([&] { return FlutterStandinViewPaints(engine_) > 0; }));
  EXPECT_TRUE(IsWindowVisible(view_));
  EXPECT_EQ(FlutterStandinViewShownPixel(engine_, 5, 5), kProbeColour);
  Pump(100);
  HDC dc = GetDC(view_);
  const COLORREF on_screen = GetPixel(dc, 5, 5);
  ReleaseDC(view_, dc);
  EXPECT_EQ(on_screen, RGB(0x33, 0x66, 0x99));
  EXPECT_EQ(frame.runs, 1);
}

TEST_F(ViewTest, FirstFrameOfAVisibleViewIsReportedAfterItPainted) {
  ShowWindow(host_window_.window(), SW_SHOWNORMAL);
  Pump(50);
  FirstFrame frame;
  Start("");
  frame.engine = engine_;
  host_window_.Embed(view_);
  FlutterDesktopEngineSetNextFrameCallback(engine_, FirstFrame::Run, &frame);
  EXPECT_EQ(frame.runs, 0);
  ASSERT_TRUE(PumpUntil([&] { return frame.runs > 0; }));
  EXPECT_GE(frame.paints_before, 1);
  // No application frame: the view shows its plain background.
  EXPECT_EQ(FlutterStandinViewShownPixel(engine_, 5, 5), 0xF2F2F2u);

  // A forced redraw paints the visible view again.
  const int paints = FlutterStandinViewPaints(engine_);
  FlutterDesktopViewControllerForceRedraw(controller_);
  EXPECT_TRUE(PumpUntil([&] { return FlutterStandinViewPaints(engine_) > paints; }));
  EXPECT_EQ(FlutterStandinFramesDrawn(engine_), 2);
}

TEST_F(ViewTest, ChannelTrafficBetweenTheEngineThreadAndTheMainThreadGoesThroughTheLoop) {
  Start("probe");
  HostReplyRecord reply;
  const std::string hello = "hello";
  ASSERT_TRUE(FlutterDesktopMessengerSendWithReply(probe_.messenger, "probe/in",
                                                   reinterpret_cast<const uint8_t*>(hello.data()),
                                                   hello.size(), HostReplyRecord::Receive, &reply));
  ASSERT_TRUE(PumpUntil([&] { return probe_.Has("reply:0:1:answer") && reply.calls > 0; }));
  EXPECT_EQ(probe_.out.front(), "main");
  EXPECT_TRUE(probe_.Has("host:1:hello"));
  EXPECT_EQ(reply.bytes, "re:hello");
  EXPECT_EQ(reply.thread, std::this_thread::get_id());
  for (std::thread::id thread : probe_.out_threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(ViewTest, InputInTheViewReachesTheApplication) {
  Start("probe");
  host_window_.Embed(view_);
  ShowWindow(host_window_.window(), SW_SHOWNORMAL);
  ASSERT_TRUE(PumpUntilOut("main"));

  SendMessageW(view_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 20));
  SendMessageW(view_, WM_LBUTTONUP, 0, MAKELPARAM(12, 22));
  SendMessageW(view_, WM_KEYDOWN, VK_RETURN, 0x001C0001);
  SendMessageW(view_, WM_CHAR, 'x', 0);
  SendMessageW(view_, WM_CHAR, 0xD83D, 0);  // U+1F600, as two UTF-16 units
  SendMessageW(view_, WM_CHAR, 0xDE00, 0);
  SendMessageW(view_, WM_KILLFOCUS, 0, 0);
  EXPECT_TRUE(PumpUntilOut("pointer:1:10:20:1:1:1")) << ::testing::PrintToString(probe_.out);
  EXPECT_TRUE(PumpUntilOut("pointer:2:12:22:1:0:0"));
  EXPECT_TRUE(PumpUntilOut("key:0:13"));
  EXPECT_TRUE(PumpUntilOut("char:120"));
  EXPECT_TRUE(PumpUntilOut("char:128512"));
  EXPECT_TRUE(PumpUntilOut("focus:0"));
  EXPECT_EQ(GetFocus(), view_);  // the click focused it

  MoveWindow(view_, 0, 0, 320, 240, TRUE);
  EXPECT_TRUE(PumpUntilOut("metrics:320:240:96")) << ::testing::PrintToString(probe_.out);
}

TEST_F(ViewTest, TheApplicationClosesTheRootWindowAsAUserWould) {
  Start("probe");
  ASSERT_TRUE(PumpUntilOut("main"));
  Send("close");  // not embedded yet: no window of the host to ask
  EXPECT_TRUE(PumpUntilOut("close:0"));
  host_window_.Embed(view_);
  Send("close");
  EXPECT_TRUE(PumpUntilOut("close:1"));
  EXPECT_TRUE(PumpUntil([&] { return host_window_.close_requests() == 1; }));
}

TEST_F(ViewTest, FontsAreReadAgainAndTheApplicationHearsOfIt) {
  Start("probe");
  FlutterDesktopEngineReloadSystemFonts(engine_);
  EXPECT_GT(FlutterStandinFontFamilies(engine_), 0);
  FlutterStandinCounters counters{};
  FlutterStandinGetCounters(&counters);
  EXPECT_EQ(counters.font_reloads, 1);
  EXPECT_TRUE(PumpUntilOut("fonts"));
}

TEST_F(ViewTest, TopLevelMessagesAreSeenAndPassedOn) {
  Start("probe");
  host_window_.Embed(view_);
  LRESULT result = 0;
  EXPECT_FALSE(FlutterDesktopViewControllerHandleTopLevelWindowProc(
      controller_, host_window_.window(), WM_SIZE, 0, MAKELPARAM(400, 300), &result));
  RECT suggested{0, 0, 500, 400};
  EXPECT_FALSE(FlutterDesktopViewControllerHandleTopLevelWindowProc(
      controller_, host_window_.window(), WM_DPICHANGED, MAKEWPARAM(120, 120),
      reinterpret_cast<LPARAM>(&suggested), &result));
  EXPECT_EQ(FlutterStandinWindowMessagesOffered(engine_), 2);
  EXPECT_TRUE(PumpUntil([&] {
    for (const std::string& text : probe_.out) {
      if (text.rfind("metrics:", 0) == 0 && text.size() > 4 &&
          text.compare(text.size() - 4, 4, ":120") == 0) {
        return true;
      }
    }
    return false;
  })) << ::testing::PrintToString(probe_.out);
}

TEST(StandinDpiTest, MonitorDpiIsTheDisplays) {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  const POINT origin{0, 0};
  EXPECT_EQ(FlutterDesktopGetDpiForMonitor(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY)),
            static_cast<UINT>(dpi));
}

TEST(StandinAppLoadTest, ALibraryWithoutTheApplicationsMainDoesNotStart) {
  FlutterStandinReset();
  FlutterDesktopEngineRef engine =
      CreateEngine("", ToUtf16("flutter_secure_storage_windows_plugin.dll"));
  ASSERT_NE(engine, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FlutterDesktopViewControllerCreate(10, 10, engine), nullptr);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("StandinAppMain"), std::string::npos) << printed;
}

}  // namespace
}  // namespace standin
