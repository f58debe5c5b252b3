// The recording follows the default microphone: a change of the default or
// a lost device closes the old stream and opens the new default; while none
// opens, it is tried again, and the app goes on into the file.
#include <algorithm>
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

constexpr Hresult kNotFound = static_cast<Hresult>(0x80070490u);  // no such endpoint

std::vector<std::int16_t> Level(std::size_t frames, std::int16_t value) {
  return std::vector<std::int16_t>(frames * 2, value);
}

class MicrophoneFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_unique<CaptureSession>(
        platform, CaptureTimeouts{milliseconds(60000), milliseconds(10000), milliseconds(20)});
    ASSERT_EQ(session->Start(4242, ToUtf16("take.m4a")), kSOk);
  }

  // One 10 ms packet of each stream; waits until the file has it.
  void RecordPacket(std::int16_t mic_value) {
    written += 480;
    platform.app.Push(FakePacket::NoData(480));
    platform.mic.Push(FakePacket::Audio(Level(480, mic_value)));
    ASSERT_TRUE(platform.WaitForFramesWritten(written)) << written;
  }

  // Until the platform was asked for a microphone `count` times in all.
  bool WaitForOpens(int count) {
    const auto give_up = std::chrono::steady_clock::now() + kFakeCaptureSafetyWait;
    while (platform.journal.Count("OpenMicrophone") < count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  // Everything opened was released exactly once, after the stop.
  void ExpectAllReleased() {
    EXPECT_EQ(platform.journal.Count("mic.Release"), platform.mic.calls(FakeStreamCall::kStart));
    EXPECT_EQ(platform.journal.Count("watch.Release"), 1);
    EXPECT_EQ(platform.journal.Count("writer.Finalize"), 1);
    EXPECT_EQ(platform.journal.Count("RevertAudioThread"), 1);
    EXPECT_FALSE(platform.ChangeDefaultMicrophone()) << "still watched";
  }

  FakeCapturePlatform platform;
  std::unique_ptr<CaptureSession> session;
  std::uint64_t written = 0;
};

TEST_F(MicrophoneFollowTest, ANewDefaultReplacesTheMicrophoneInUse) {
  RecordPacket(1);
  ASSERT_TRUE(platform.ChangeDefaultMicrophone());
  ASSERT_TRUE(WaitForOpens(2));
  RecordPacket(2);
  session->Stop();
  // The old stream was stopped and released before the new one was opened.
  const auto entries = platform.journal.entries();
  const auto second_open = std::find(entries.begin() + 5, entries.end(), "OpenMicrophone");
  ASSERT_NE(second_open, entries.end());
  EXPECT_EQ(*(second_open - 2), "mic.Stop");
  EXPECT_EQ(*(second_open - 1), "mic.Release");
  EXPECT_EQ(*(second_open + 1), "mic.Start");
  EXPECT_EQ(platform.writer.written_samples(), [] {
    auto all = Level(480, 1);
    const auto second = Level(480, 2);
    all.insert(all.end(), second.begin(), second.end());
    return all;
  }());
  EXPECT_EQ(platform.journal.Count("mic.Release"), 2);
  ExpectAllReleased();
}

TEST_F(MicrophoneFollowTest, ADeviceLostAtAnyCallIsOpenedAnew) {
  int opens = 1;
  for (FakeStreamCall call : {FakeStreamCall::kGetNextPacketSize, FakeStreamCall::kGetBuffer,
                              FakeStreamCall::kReleaseBuffer}) {
    SCOPED_TRACE(static_cast<int>(call));
    platform.mic.Fail(call, kDeviceInvalidated, 1);
    platform.mic.Push(FakePacket::Audio(Level(480, 9)));
    ASSERT_TRUE(WaitForOpens(++opens));
    platform.mic.WaitUntilDrained();
  }
  // Another failure is no reason to let the stream go.
  platform.mic.Fail(FakeStreamCall::kGetBuffer, kEFail, 1);
  platform.mic.Push(FakePacket::Audio(Level(480, 9)));
  ASSERT_TRUE(platform.mic.WaitForFailedCalls(FakeStreamCall::kGetBuffer, 2));
  platform.mic.WaitUntilDrained();
  EXPECT_EQ(platform.journal.Count("OpenMicrophone"), opens);
  session->Stop();
  EXPECT_EQ(platform.journal.Count("mic.Release"), opens);
  ExpectAllReleased();
}

// No microphone for a while: tried again every retry interval; the app is
// written against silence meanwhile; the next default that opens is used.
TEST_F(MicrophoneFollowTest, WithoutAMicrophoneTheAppGoesOnUntilOneOpens) {
  RecordPacket(1);
  platform.Fail(Step::kOpenMicrophone, kNotFound);
  platform.mic.Fail(FakeStreamCall::kGetNextPacketSize, kDeviceInvalidated, 1);
  ASSERT_TRUE(WaitForOpens(4));  // the first try and two more
  EXPECT_TRUE(session->running.load());
  // 2.5 s of app audio: beyond the 2 s the microphone may lag, it goes
  // into the file against silence, and memory stays bounded.
  for (int i = 0; i < 250; ++i) platform.app.Push(FakePacket::Audio(Level(480, 7)));
  ASSERT_TRUE(platform.WaitForFramesWritten(480 + 48000));

  // A microphone that opens but is gone again at once counts as none.
  platform.Fail(Step::kOpenMicrophone, kSOk);
  platform.mic.Fail(FakeStreamCall::kStart, kDeviceInvalidated, 1);
  const int starts = platform.mic.calls(FakeStreamCall::kStart);
  ASSERT_TRUE(platform.mic.WaitForCalls(FakeStreamCall::kStart, starts + 2));
  platform.mic.Push(FakePacket::Audio(Level(4800, 3)));
  ASSERT_TRUE(platform.mic.WaitUntilDrained());
  session->Stop();
  const auto samples = platform.writer.written_samples();
  EXPECT_NE(std::find(samples.begin(), samples.end(), 3), samples.end()) << "the new microphone";
  EXPECT_EQ(platform.journal.Count("mic.Release"), platform.mic.calls(FakeStreamCall::kStart));
  ExpectAllReleased();
}

TEST_F(MicrophoneFollowTest, ChangesWhilePausedInARowAndAtTheStop) {
  RecordPacket(1);
  session->paused.exchange(true);
  ASSERT_TRUE(platform.ChangeDefaultMicrophone());
  ASSERT_TRUE(WaitForOpens(2));
  session->paused.exchange(false);
  RecordPacket(2);

  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(platform.ChangeDefaultMicrophone());
    if (i % 7 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  RecordPacket(3);
  // A change that comes with the stop: the file is still finished once.
  ASSERT_TRUE(platform.ChangeDefaultMicrophone());
  platform.mic.Push(FakePacket::Audio(Level(480, 4)));
  session->Stop();
  const int opens = platform.journal.Count("OpenMicrophone");
  EXPECT_GE(opens, 3);
  EXPECT_LE(opens, 53);
  EXPECT_EQ(platform.journal.Count("mic.Release"), opens);
  EXPECT_EQ(platform.journal.entries().back(), "RevertAudioThread");
  ExpectAllReleased();
}

TEST(MicrophoneWatchTest, AWatchThatCannotBeSetUpLeavesTheRecordingAsItWas) {
  FakeCapturePlatform platform;
  platform.Fail(Step::kWatchDefaultMicrophone, kNotFound);
  platform.Fail(Step::kRegisterAudioThread, kEFail);
  CaptureSession session(platform, CaptureTimeouts{milliseconds(60000)});
  ASSERT_EQ(session.Start(1, ToUtf16("x.m4a")), kSOk);
  platform.app.Push(FakePacket::NoData(480));
  platform.mic.Push(FakePacket::Audio(Level(480, 5)));
  ASSERT_TRUE(platform.WaitForFramesWritten(480));
  session.Stop();
  EXPECT_EQ(platform.journal.Count("watch.Release"), 0);
  EXPECT_EQ(platform.journal.Count("RevertAudioThread"), 0);
  EXPECT_EQ(platform.writer.finalize_calls(), 1u);
}

}  // namespace
