// The app's loopback stream can fail too: it is activated again for the
// same process, off the worker thread, for as long as that process runs;
// the time between is silence in the app's track and the microphone goes
// on. And a stop that comes while a device is being opened finishes the
// file first and releases what the opening made.
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/capture/fake_capture_platform.h"

namespace {

using std::chrono::milliseconds;
using Step = FakeCapturePlatform::Step;

constexpr std::int16_t kAppLevel = 8000;
constexpr std::int16_t kMicLevel = 4000;
constexpr std::size_t kFramesPerSecond = 48000;
constexpr Hresult kNoSuchProcess = static_cast<Hresult>(0x80070057u);

template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds limit = kFakeCaptureSafetyWait) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// The longest run below half of `level` on `channel`, between the first and
// the last frame at or above it, and whether the channel plays after it.
struct Hole {
  std::size_t length = 0;
  bool sound_after = false;
};

Hole LongestHole(const std::vector<std::int16_t>& samples, int channel, std::int16_t level) {
  Hole hole;
  bool heard = false;
  std::size_t run = 0;
  for (std::size_t i = channel; i < samples.size(); i += 2) {
    if (samples[i] >= level / 2) {
      if (heard && run > hole.length) hole.length = run;
      hole.sound_after = heard && hole.length > 0;
      heard = true;
      run = 0;
    } else {
      ++run;
    }
  }
  return hole;
}

class AppStreamFollowTest : public ::testing::Test {
 protected:
  void StartSession() {
    session = std::make_unique<CaptureSession>(
        platform, CaptureTimeouts{milliseconds(60000), milliseconds(10000), milliseconds(20),
                                  milliseconds(20)});
    ASSERT_EQ(session->Start(4242, ToUtf16("take.m4a")), kSOk);
  }

  int Activations() const { return platform.journal.Count("ActivateProcessLoopback"); }

  // Every stream made was released once, the process handle closed once.
  void ExpectAllReleased() {
    EXPECT_EQ(platform.journal.Count("app.Release"), platform.app.calls(FakeStreamCall::kStart));
    EXPECT_EQ(platform.journal.Count("mic.Release"), platform.mic.calls(FakeStreamCall::kStart));
    EXPECT_EQ(platform.journal.Count("writer.Finalize"), 1);
    EXPECT_EQ(platform.process_opens(), 1);
    EXPECT_EQ(platform.process_closes(), 1);
    EXPECT_EQ(platform.helper_com_entered(), platform.helper_com_left());
  }

  FakeCapturePlatform platform;
  std::unique_ptr<CaptureSession> session;
};

// The stream reports itself gone and its activation takes a second: the
// app's track is silent for that second and goes on after it, the
// microphone's track has no hole.
TEST_F(AppStreamFollowTest, ALostStreamIsActivatedAgainWithSilenceBetween) {
  platform.app.SetLive(kAppLevel, 0);
  platform.mic.SetLive(0, kMicLevel);
  StartSession();
  ASSERT_TRUE(platform.WaitForFramesWritten(kFramesPerSecond / 2));
  platform.SetHook(Step::kActivateProcessLoopback, [this] {
    // The new stream works again; getting it takes a second.
    platform.app.ClearFailures();
    std::this_thread::sleep_for(milliseconds(1000));
  });
  platform.app.Fail(FakeStreamCall::kGetNextPacketSize, kDeviceInvalidated);
  ASSERT_TRUE(platform.app.WaitForCalls(FakeStreamCall::kStart, 2));
  const std::uint64_t reactivated_at = platform.frames_written();
  ASSERT_TRUE(platform.WaitForFramesWritten(reactivated_at + kFramesPerSecond));
  session->Stop();

  EXPECT_EQ(Activations(), 2);
  EXPECT_EQ(platform.last_process_id(), 4242u);
  const auto samples = platform.writer.written_samples();
  const Hole app = LongestHole(samples, 0, kAppLevel);
  EXPECT_GT(app.length, kFramesPerSecond * 8 / 10);
  EXPECT_LT(app.length, kFramesPerSecond * 16 / 10);
  EXPECT_TRUE(app.sound_after);
  EXPECT_LT(LongestHole(samples, 1, kMicLevel).length, kFramesPerSecond / 4);
  ExpectAllReleased();
}

// While the process runs, a failing activation is tried again every retry
// interval; once it has exited, never again, and the recording goes on.
TEST_F(AppStreamFollowTest, RetriesWhileTheProcessRunsAndStopsOnceItHasExited) {
  StartSession();
  EXPECT_EQ(platform.watched_process_id(), 4242u);
  EXPECT_EQ(platform.process_opens(), 1) << "held from the start";
  platform.Fail(Step::kActivateProcessLoopback, kNoSuchProcess);
  platform.app.Fail(FakeStreamCall::kGetBuffer, kEFail, 1);
  platform.app.Push(FakePacket::NoData(480));
  ASSERT_TRUE(Eventually([this] { return Activations() >= 4; }));

  platform.ExitProcess();
  const int polls = platform.process_polls();
  ASSERT_TRUE(Eventually([&] { return platform.process_polls() > polls; }));
  const int activations = Activations();
  std::this_thread::sleep_for(milliseconds(200));  // ten retry intervals
  EXPECT_EQ(Activations(), activations);
  EXPECT_TRUE(session->running.load());

  // The microphone goes on into the file (the last 60 ms of it wait for
  // app audio that may still come).
  const std::uint64_t written = platform.frames_written();
  platform.mic.Push(FakePacket::Audio(std::vector<std::int16_t>(9600 * 2, 5)));
  ASSERT_TRUE(platform.WaitForFramesWritten(written + 4800));
  session->Stop();
  ExpectAllReleased();
}

// A process that cannot be held open might already be another one by the
// time its stream fails: that stream is not activated again.
TEST_F(AppStreamFollowTest, WithoutTheProcessHeldALostStreamStaysLost) {
  platform.set_process_open_result(kNoSuchProcess);
  StartSession();
  platform.app.Fail(FakeStreamCall::kReleaseBuffer, kDeviceInvalidated, 1);
  platform.app.Push(FakePacket::NoData(480));
  ASSERT_TRUE(platform.app.WaitForFailedCalls(FakeStreamCall::kReleaseBuffer, 1));
  ASSERT_TRUE(Eventually([this] { return platform.journal.Count("app.Release") == 1; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Activations(), 1);
  EXPECT_TRUE(session->running.load());
  session->Stop();
  EXPECT_EQ(platform.process_closes(), 0);
  EXPECT_EQ(platform.journal.Count("app.Release"), 1);
}

// A stop while a device is being opened: the file is finalised without
// waiting for the opening; then the stop waits for it and releases the
// stream it made.
TEST_F(AppStreamFollowTest, AStopDuringAnOpeningFinishesTheFileFirstAndReleasesWhatItMade) {
  struct Case {
    const char* name;
    Step step;
    FakeStreamScript FakeCapturePlatform::*script;
    const char* release;
  };
  for (const Case& c :
       {Case{"microphone", Step::kOpenMicrophone, &FakeCapturePlatform::mic, "mic.Release"},
        Case{"app", Step::kActivateProcessLoopback, &FakeCapturePlatform::app, "app.Release"}}) {
    SCOPED_TRACE(c.name);
    platform.journal.Clear();
    StartSession();
    std::unique_ptr<WaitableEvent> let_go;
    ASSERT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kManual, &let_go), kSOk);
    platform.SetHook(c.step, [&let_go] { let_go->Wait(); });
    (platform.*c.script).Fail(FakeStreamCall::kGetNextPacketSize, kDeviceInvalidated, 1);
    (platform.*c.script).Push(FakePacket::NoData(480));
    ASSERT_TRUE(Eventually([&] {
      return platform.journal.Count(c.step == Step::kOpenMicrophone
                                        ? "OpenMicrophone"
                                        : "ActivateProcessLoopback") == 2;
    }));

    std::thread stopper([this] { session->Stop(); });
    const bool finished_first = Eventually(
        [this] { return platform.journal.Count("writer.Finalize") == 1; }, milliseconds(5000));
    let_go->Signal();
    stopper.join();
    platform.SetHook(c.step, {});
    EXPECT_TRUE(finished_first) << "the file waited for the opening";
    EXPECT_EQ(platform.journal.Count(c.release), 2);
    EXPECT_EQ(platform.journal.entries().back(), "RevertAudioThread");
    session.reset();
  }
  EXPECT_EQ(platform.helper_com_entered(), platform.helper_com_left());
  EXPECT_EQ(platform.process_opens(), platform.process_closes());
}

}  // namespace
