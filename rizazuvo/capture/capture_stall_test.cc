// Nothing slow on the capture thread. The fake streams behave like the
// audio engine in real time: they keep 30 ms and drop what overflows, so a
// worker held up by the file writer, by the journal's disk or by opening a
// device would cut a hole into the app's track. The app plays on the left
// channel, the microphone on the right, so each track can be read back
// from the file. Every case runs without a journal and with one on a disk
// whose flush takes 300 ms every half second and holds the file's lock,
// which its writes also take (a synchronous Windows handle): the holes must
// be the same.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/capture/fake_capture_platform.h"
#include "rizazuvo/journal/fake_journal_file_system.h"
#include "rizazuvo/output/recorder_journals.h"

namespace {

using std::chrono::milliseconds;
using Step = FakeCapturePlatform::Step;

constexpr std::int16_t kAppLevel = 8000;
constexpr std::int16_t kMicLevel = 4000;
constexpr std::uint64_t kFramesPerSecond = 48000;
// A loaded test machine may hold the worker up for a few periods now and
// then; what is tested is that a stall of seconds does not reach the
// streams.
constexpr std::size_t kTolerableHoleFrames = kFramesPerSecond / 4;

// Polls `done` until it holds; false after the safety limit.
template <typename Done>
bool Eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + kFakeCaptureSafetyWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// One track of the file: where it plays and its longest silence in between.
struct Track {
  std::size_t first = 0;  // frames
  std::size_t last = 0;
  std::size_t longest_hole = 0;
  std::size_t hole_start = 0;
  bool plays = false;
};

Track ReadTrack(const std::vector<std::int16_t>& samples, int channel, std::int16_t level) {
  Track track;
  std::size_t run = 0;
  for (std::size_t frame = 0; frame * 2 < samples.size(); ++frame) {
    if (samples[frame * 2 + channel] >= level / 2) {
      if (!track.plays) track.first = frame;
      if (track.plays && run > track.longest_hole) {
        track.longest_hole = run;
        track.hole_start = frame - run;
      }
      track.plays = true;
      track.last = frame;
      run = 0;
    } else {
      ++run;
    }
  }
  return track;
}

enum class Journal { kNone, kOnAStallingDisk };

class CaptureStallTest : public ::testing::TestWithParam<Journal> {
 protected:
  void SetUp() override {
    platform.app.SetLive(kAppLevel, 0);
    platform.mic.SetLive(0, kMicLevel);
    if (GetParam() == Journal::kOnAStallingDisk) {
      files.flush_delay_ms = 300;
      JournalOptions options;
      options.flush_interval = milliseconds(500);
      journals = std::make_unique<RecorderJournals>(
          platform, RecorderJournalSettings{&files, folder.Path("journals"), options});
    }
    session = std::make_unique<CaptureSession>(
        platform, CaptureTimeouts{milliseconds(60000), milliseconds(10000), milliseconds(200)},
        journals.get());
    ASSERT_EQ(session->Start(4242, folder.Path("take.m4a")), kSOk);
  }

  void TearDown() override {
    if (journals) {
      // The journal flushed while the worker recorded.
      EXPECT_GT(files.flushes.load(), 3);
    }
  }

  // Until the file holds `seconds` more of audio.
  void Record(double seconds) {
    target += static_cast<std::uint64_t>(seconds * kFramesPerSecond);
    ASSERT_TRUE(platform.WaitForFramesWritten(target)) << target;
  }

  void StopAndRead() {
    session->Stop();
    const auto samples = platform.writer.written_samples();
    app = ReadTrack(samples, 0, kAppLevel);
    mic = ReadTrack(samples, 1, kMicLevel);
    ASSERT_TRUE(app.plays);
    ASSERT_TRUE(mic.plays);
  }

  TestFolder folder;
  FakeJournalFileSystem files;
  FakeCapturePlatform platform;
  std::unique_ptr<RecorderJournals> journals;
  std::unique_ptr<CaptureSession> session;
  std::uint64_t target = 0;
  Track app;
  Track mic;
};

TEST_P(CaptureStallTest, AWriterThatBlocksForTwoSecondsLeavesNoHoleInEitherTrack) {
  Record(0.5);
  platform.writer.BlockNextWrite(milliseconds(2000));
  ASSERT_TRUE(Eventually([&] { return platform.writer.blocked_writes() == 1; }));
  Record(3);
  StopAndRead();
  EXPECT_LT(app.longest_hole, kTolerableHoleFrames) << "at frame " << app.hole_start;
  EXPECT_LT(mic.longest_hole, kTolerableHoleFrames) << "at frame " << mic.hole_start;
  EXPECT_LT(platform.app.live_frames_dropped(), kTolerableHoleFrames);
}

// The microphone is lost and the next one takes 3 s to open (a Bluetooth
// headset changing its profile): the app goes on into the file, the
// microphone's track is silent until the new one is in.
TEST_P(CaptureStallTest, AMicrophoneThatTakesThreeSecondsToOpenLeavesNoHoleInTheAppsTrack) {
  Record(0.5);
  platform.SetHook(Step::kOpenMicrophone, [] { std::this_thread::sleep_for(milliseconds(3000)); });
  platform.mic.Fail(FakeStreamCall::kGetNextPacketSize, kDeviceInvalidated, 1);
  ASSERT_TRUE(platform.mic.WaitForCalls(FakeStreamCall::kStart, 2));
  platform.SetHook(Step::kOpenMicrophone, {});
  Record(4.5);
  StopAndRead();
  EXPECT_LT(app.longest_hole, kTolerableHoleFrames) << "at frame " << app.hole_start;
  EXPECT_LT(platform.app.live_frames_dropped(), kTolerableHoleFrames);
  // The microphone's silence, about as long as the opening, and the new
  // microphone after it.
  EXPECT_GT(mic.longest_hole, 25 * kFramesPerSecond / 10);
  EXPECT_LT(mic.longest_hole, 4 * kFramesPerSecond);
  EXPECT_GT(mic.last, mic.hole_start + mic.longest_hole + kFramesPerSecond / 2);
  EXPECT_EQ(platform.journal.Count("OpenMicrophone"), 2);
}

INSTANTIATE_TEST_SUITE_P(Journal, CaptureStallTest,
                         ::testing::Values(Journal::kNone, Journal::kOnAStallingDisk),
                         [](const ::testing::TestParamInfo<Journal>& info) {
                           return info.param == Journal::kNone ? "WithoutJournal"
                                                               : "WithJournalOnAStallingDisk";
                         });

}  // namespace
