// The engine running an application library, through the C functions only:
// what the application sends reaches the host only when the main thread runs
// the engine's work (on Windows from its message loop), what the host sends
// reaches the application on the engine thread, and the engine does not
// start without a working library.
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf.h"
#include "messaging/flutter_desktop.h"
#include "standin/probe_host.h"
#include "standin/standin_platform.h"
#include "standin/standin_ui.h"

namespace standin {
namespace {

using testing::CreateEngine;
using ::testing::ElementsAre;
using testing::HostReplyRecord;
using testing::ProbeHost;
using testing::RunMainThreadUntil;

FlutterStandinCounters Counters() {
  FlutterStandinCounters counters{};
  FlutterStandinGetCounters(&counters);
  return counters;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FlutterStandinReset();
    engine_ = CreateEngine("probe");
    ASSERT_NE(engine_, nullptr);
    controller_ = FlutterDesktopViewControllerCreate(64, 48, engine_);
    ASSERT_NE(controller_, nullptr);
    host_.Attach(engine_);
  }
  void TearDown() override {
    if (controller_ != nullptr) FlutterDesktopViewControllerDestroy(controller_);
    EXPECT_EQ(Counters().live_messengers, 0);
  }

  FlutterDesktopEngineRef engine_ = nullptr;
  FlutterDesktopViewControllerRef controller_ = nullptr;
  ProbeHost host_;
};

TEST_F(ProbeTest, WhatTheApplicationSendsArrivesOnlyWhenTheMainThreadRunsTheEnginesWork) {
  struct Frame {
    int runs = 0;
    std::thread::id thread;
  } frame;
  FlutterDesktopEngineSetNextFrameCallback(
      engine_,
      [](void* user_data) {
        auto* frame = static_cast<Frame*>(user_data);
        ++frame->runs;
        frame->thread = std::this_thread::get_id();
      },
      &frame);
  FlutterDesktopViewControllerForceRedraw(controller_);
  // The probe's main has run and sent, but nothing reached the host yet.
  EXPECT_TRUE(host_.out.empty());
  EXPECT_EQ(frame.runs, 0);
  EXPECT_EQ(FlutterStandinFramesDrawn(engine_), 0);

  ASSERT_TRUE(RunMainThreadUntil(engine_, [&] { return host_.Has("reply:0:1:answer"); }));
  EXPECT_EQ(host_.out.front(), "main");
  EXPECT_TRUE(host_.Has("redraw"));
  for (std::thread::id thread : host_.out_threads) EXPECT_EQ(thread, std::this_thread::get_id());
  ASSERT_EQ(host_.ask_threads.size(), 1u);
  EXPECT_EQ(host_.ask_threads[0], std::this_thread::get_id());

  ASSERT_TRUE(RunMainThreadUntil(engine_, [&] { return frame.runs > 0; }));
  EXPECT_EQ(frame.thread, std::this_thread::get_id());
  EXPECT_EQ(FlutterStandinViewShownPixel(engine_, 0, 0), 0x336699u);
  EXPECT_EQ(FlutterStandinViewShownPixel(engine_, 63, 47), 0x336699u);
  EXPECT_EQ(FlutterStandinViewShownPixel(engine_, 64, 0), 0xFFFFFFFFu);
  // Later frames do not run the callback again.
  FlutterDesktopViewControllerForceRedraw(controller_);
  RunMainThreadUntil(engine_, [&] { return FlutterStandinFramesDrawn(engine_) >= 3; });
  EXPECT_EQ(frame.runs, 1);
}

TEST_F(ProbeTest, HostMessagesReachTheApplicationOnItsThreadAndItsRepliesComeBackQueued) {
  const std::string hello = "hello";
  HostReplyRecord reply;
  ASSERT_TRUE(FlutterDesktopMessengerSendWithReply(host_.messenger, "probe/in",
                                                   reinterpret_cast<const uint8_t*>(hello.data()),
                                                   hello.size(), HostReplyRecord::Receive, &reply));
  HostReplyRecord unknown_channel;
  ASSERT_TRUE(FlutterDesktopMessengerSendWithReply(host_.messenger, "elsewhere", nullptr, 0,
                                                   HostReplyRecord::Receive, &unknown_channel));
  const std::string later = "later";
  ASSERT_TRUE(FlutterDesktopMessengerSend(
      host_.messenger, "probe/in", reinterpret_cast<const uint8_t*>(later.data()), later.size()));
  EXPECT_EQ(reply.calls, 0);
  // The application takes the host's messages: none wait for the test side.
  EXPECT_EQ(FlutterStandinUiHostMessageCount(engine_, nullptr), 0u);

  ASSERT_TRUE(RunMainThreadUntil(engine_, [&] {
    return reply.calls > 0 && unknown_channel.calls > 0 && host_.Has("task:1");
  }));
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.bytes, "re:hello");
  EXPECT_EQ(reply.thread, std::this_thread::get_id());
  EXPECT_TRUE(host_.Has("host:1:hello"));
  EXPECT_EQ(unknown_channel.bytes, "");
}

TEST_F(ProbeTest, StoppingAnswersTheHostOnceAndDropsWhatWasUnanswered) {
  host_.answer_asks = false;
  ASSERT_TRUE(RunMainThreadUntil(engine_, [&] { return !host_.unanswered.empty(); }));
  HostReplyRecord reply;
  const std::string hello = "hello";
  ASSERT_TRUE(FlutterDesktopMessengerSendWithReply(host_.messenger, "probe/in",
                                                   reinterpret_cast<const uint8_t*>(hello.data()),
                                                   hello.size(), HostReplyRecord::Receive, &reply));
  FlutterDesktopMessengerRef kept = FlutterDesktopMessengerAddRef(host_.messenger);

  // Whether or not the application answered already, the answer is still
  // on its way to the main thread: the stop gives the host an empty one.
  FlutterDesktopViewControllerDestroy(controller_);
  controller_ = nullptr;
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_EQ(reply.thread, std::this_thread::get_id());
  FlutterDesktopMessengerSendResponse(kept, host_.unanswered[0], nullptr, 0);
  EXPECT_EQ(Counters().dropped_responses, 1);
  FlutterDesktopMessengerRelease(kept);
}

TEST_F(ProbeTest, AHostHandlerMayEndTheEngineWhileItsWorkRuns) {
  // The probe's first message ends everything; its later ones never arrive.
  struct Ender {
    FlutterDesktopViewControllerRef* controller;
    int calls = 0;
  } ender{&controller_};
  FlutterDesktopMessengerSetCallback(
      host_.messenger, "probe/out",
      [](FlutterDesktopMessengerRef, const FlutterDesktopMessage*, void* user_data) {
        auto* ender = static_cast<Ender*>(user_data);
        ++ender->calls;
        FlutterDesktopViewControllerDestroy(*ender->controller);
        *ender->controller = nullptr;
      },
      &ender);
  FlutterDesktopEngineRef engine = engine_;
  engine_ = nullptr;
  for (int i = 0; i < 50 && controller_ != nullptr; ++i) {
    FlutterStandinUiRunMainThreadTasks(engine, 100);
  }
  EXPECT_EQ(controller_, nullptr);
  EXPECT_EQ(ender.calls, 1);
}

TEST(StandinAppStartTest, TheEngineDoesNotStartWithoutAWorkingApplication) {
  const std::string broken = ::testing::TempDir() + "standin_broken_app.so";
  std::ofstream(broken, std::ios::binary) << "not a library";
  struct Case {
    const char* name;
    Utf16String path;
    const char* entrypoint;
  };
  const Case cases[] = {
      {"missing", ToUtf16("no_such_app.so"), ""},
      {"not a library", ToUtf16(broken), ""},
      {"main fails", testing::TestAppPath(), "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlutterStandinReset();
    FlutterDesktopEngineRef engine = CreateEngine(c.entrypoint, c.path);
    ASSERT_NE(engine, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(FlutterDesktopViewControllerCreate(10, 10, engine), nullptr);
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
    const FlutterStandinCounters counters = Counters();
    EXPECT_EQ(counters.app_start_failures, 1);
    EXPECT_EQ(counters.engines_ended, 1);
    EXPECT_EQ(counters.live_messengers, 0);
  }
  FlutterStandinReset();
}

TEST(ResolveLibraryPathTest, RelativePathsAreTakenFromTheFolder) {
#if defined(_WIN32)
  const std::string sep = "\\";
#else
  const std::string sep = "/";
#endif
  struct Case {
    std::string path;
    std::string folder;
    std::string expected;
  };
  const Case cases[] = {
      {"data\\app.so", "C:\\app", "C:\\app" + sep + "data\\app.so"},
      {"app.so", "/opt/app/", "/opt/app/app.so"},
      {"C:\\elsewhere\\app.so", "D:\\app", "C:\\elsewhere\\app.so"},
      {"d:/elsewhere/app.so", "D:\\app", "d:/elsewhere/app.so"},
      {"\\\\server\\share\\app.so", "D:\\app", "\\\\server\\share\\app.so"},
      {"/usr/lib/app.so", "/opt", "/usr/lib/app.so"},
      {"", "/opt", ""},
      {"app.so", "", "app.so"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf8(ResolveLibraryPath(ToUtf16(c.path), ToUtf16(c.folder)).c_str()), c.expected)
        << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace standin
