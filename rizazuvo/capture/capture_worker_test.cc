#include "rizazuvo/capture/capture_worker.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rizazuvo/channel/arguments.h"
#include "rizazuvo/capture/capture_format.h"
#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/capture/fake_capture_platform.h"

namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Step = FakeCapturePlatform::Step;
using Journal = std::vector<std::string>;

// Generous: only a fault lets a test run into it.
constexpr CaptureTimeouts kPatientTimeouts{milliseconds(60000), milliseconds(10000)};

const Journal kSetup = {"RegisterAudioThread", "InitializeCom",     "StartMediaFoundation",
                        "WatchDefaultMicrophone", "OpenMicrophone",  "ActivateProcessLoopback",
                        "CreateMediaWriter",   "mic.Start",         "app.Start"};
const Journal kTeardown = {"watch.Release",   "mic.Stop",       "app.Stop",
                           "writer.Finalize", "mic.Release",    "app.Release",
                           "writer.Release",  "ShutdownMediaFoundation", "UninitializeCom",
                           "RevertAudioThread"};

Journal Join(const Journal& a, const Journal& b) {
  Journal all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// Frames of stereo audio whose samples count up from `first`.
std::vector<std::int16_t> Ramp(std::size_t frames, std::int16_t first) {
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(first + static_cast<std::int16_t>(i));
  }
  return samples;
}

std::vector<std::int16_t> Joined(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Returns once the worker has begun another service of the streams, so
// every decision of the service in progress has been made.
bool WaitForNextService(FakeCapturePlatform& platform) {
  const int polls = platform.mic.calls(FakeStreamCall::kGetNextPacketSize);
  return platform.mic.WaitForCalls(FakeStreamCall::kGetNextPacketSize, polls + 1);
}

class CaptureWorkerTest : public ::testing::Test {
 protected:
  Hresult StartSession(CaptureTimeouts timeouts = kPatientTimeouts) {
    session = std::make_unique<CaptureSession>(platform, timeouts);
    return session->Start(4242, ToUtf16("take.m4a"));
  }

  FakeCapturePlatform platform;
  std::unique_ptr<CaptureSession> session;
};

TEST_F(CaptureWorkerTest, SetsUpInOrderAndTearsDownInOrderReleasingEachObjectOnce) {
  ASSERT_EQ(StartSession(CaptureTimeouts{}), kSOk);
  EXPECT_TRUE(session->running.load());
  EXPECT_THAT(platform.journal.entries(), ElementsAreArray(kSetup));
  EXPECT_EQ(platform.last_process_id(), 4242u);
  EXPECT_EQ(platform.last_activation_wait(), milliseconds(10000));
  EXPECT_EQ(platform.last_output_path(), ToUtf16("take.m4a"));
  ASSERT_NE(session->stop_event(), nullptr);

  EXPECT_EQ(session->Stop(), kSOk);
  EXPECT_THAT(platform.journal.entries(), ElementsAreArray(Join(kSetup, kTeardown)));
  EXPECT_FALSE(session->running.load());
  EXPECT_EQ(session->stop_event(), nullptr);

  // Stopping again, and destroying, touch nothing more.
  EXPECT_EQ(session->Stop(), kSOk);
  session.reset();
  EXPECT_THAT(platform.journal.entries(), ElementsAreArray(Join(kSetup, kTeardown)));
}

TEST_F(CaptureWorkerTest, ActivationWaitComesFromTheTimeouts) {
  ASSERT_EQ(StartSession(CaptureTimeouts{milliseconds(60000), milliseconds(250)}), kSOk);
  EXPECT_EQ(platform.last_activation_wait(), milliseconds(250));
}

// A failure at each setup step reaches the UI with its status, and the
// teardown stops, finalises and releases exactly what had been opened.
TEST_F(CaptureWorkerTest, SetupFailureAtEachStepIsReportedAndUnwound) {
  constexpr Hresult kFailure = static_cast<Hresult>(0x88890004u);  // device invalidated
  const Journal kUnwindMf = {"ShutdownMediaFoundation", "UninitializeCom", "RevertAudioThread"};
  const Journal kOpened = {"RegisterAudioThread", "InitializeCom", "StartMediaFoundation",
                           "WatchDefaultMicrophone", "OpenMicrophone"};
  struct Case {
    const char* name;
    std::function<void(FakeCapturePlatform&)> inject;
    Journal journal;
  };
  const Case cases[] = {
      {"com",
       [](FakeCapturePlatform& p) { p.Fail(Step::kInitializeCom, kFailure); },
       {"RegisterAudioThread", "InitializeCom", "RevertAudioThread"}},
      {"media foundation",
       [](FakeCapturePlatform& p) { p.Fail(Step::kStartMediaFoundation, kFailure); },
       {"RegisterAudioThread", "InitializeCom", "StartMediaFoundation", "UninitializeCom",
        "RevertAudioThread"}},
      {"microphone", [](FakeCapturePlatform& p) { p.Fail(Step::kOpenMicrophone, kFailure); },
       Join(Join(kOpened, {"watch.Release"}), kUnwindMf)},
      {"loopback", [](FakeCapturePlatform& p) { p.Fail(Step::kActivateProcessLoopback, kFailure); },
       Join(Join(kOpened, {"ActivateProcessLoopback", "watch.Release", "mic.Stop", "mic.Release"}),
            kUnwindMf)},
      {"writer", [](FakeCapturePlatform& p) { p.Fail(Step::kCreateMediaWriter, kFailure); },
       Join(Join(kOpened, {"ActivateProcessLoopback", "CreateMediaWriter", "watch.Release",
                           "mic.Stop", "app.Stop", "mic.Release", "app.Release"}),
            kUnwindMf)},
      {"mic start", [](FakeCapturePlatform& p) { p.mic.Fail(FakeStreamCall::kStart, kFailure); },
       Join(Journal(kSetup.begin(), kSetup.end() - 1), kTeardown)},
      {"app start", [](FakeCapturePlatform& p) { p.app.Fail(FakeStreamCall::kStart, kFailure); },
       Join(kSetup, kTeardown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCapturePlatform platform;
    c.inject(platform);
    std::unique_ptr<CaptureSession> session;
    flutter::ValueMap arguments = {{"sourceId", "4242"}, {"outputPath", "take.m4a"}};
    struct Reply {
      std::string code, message;
      flutter::EncodableValue details;
      int calls = 0;
    } reply;
    class Result : public flutter::MethodResult {
     public:
      explicit Result(Reply& reply) : reply_(reply) {}
      void Success(const flutter::EncodableValue*) override { ++reply_.calls; }
      void Error(const std::string& code, const std::string& message,
                 const flutter::EncodableValue* details) override {
        ++reply_.calls;
        reply_.code = code;
        reply_.message = message;
        if (details != nullptr) reply_.details = *details;
      }
      void NotImplemented() override { ++reply_.calls; }

     private:
      Reply& reply_;
    };
    HandleStartRecording(&arguments, session, platform, kPatientTimeouts,
                         std::make_unique<Result>(reply));
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.code, "start_failed");
    EXPECT_EQ(reply.message, "Failed to start Windows mic + app audio capture.");
    EXPECT_EQ(reply.details, flutter::EncodableValue("0x88890004"));
    EXPECT_EQ(session, nullptr);
    EXPECT_THAT(platform.journal.entries(), ElementsAreArray(c.journal));
    EXPECT_EQ(platform.writer.chunk_count(), 0u);
  }
}

TEST_F(CaptureWorkerTest, ChangedComApartmentIsUsedButNotUndone) {
  platform.Fail(Step::kInitializeCom, kComApartmentChanged);
  ASSERT_EQ(StartSession(), kSOk);
  session->Stop();
  Journal expected = Join(kSetup, kTeardown);
  expected.erase(std::find(expected.begin(), expected.end(), "UninitializeCom"));
  EXPECT_THAT(platform.journal.entries(), ElementsAreArray(expected));
}

// Packets queued before the start are all taken by one service of both
// streams, so the file's content does not depend on thread timing.
TEST_F(CaptureWorkerTest, EveryPacketReachesTheFileSilentAndEmptyOnesAsSilence) {
  const auto mic_audio = Ramp(4, 1);
  const auto app_audio = Ramp(10, 1000);
  platform.mic.Push(FakePacket::Audio(mic_audio));
  platform.mic.Push(FakePacket::Silent(Ramp(2, 500)));
  platform.mic.Push(FakePacket::NoData(2));
  platform.app.Push(FakePacket::Audio(app_audio));

  ASSERT_EQ(StartSession(), kSOk);
  session->Stop();

  std::vector<std::int16_t> expected = app_audio;
  for (std::size_t i = 0; i < mic_audio.size(); ++i) expected[i] += mic_audio[i];
  EXPECT_EQ(platform.writer.written_samples(), expected);
  EXPECT_EQ(platform.mic.frames_released(), 8u);
  EXPECT_EQ(platform.app.frames_released(), 10u);
  EXPECT_EQ(platform.mic.protocol_errors(), 0);
  EXPECT_EQ(platform.app.protocol_errors(), 0);
  EXPECT_EQ(platform.writer.finalize_calls(), 1u);
  EXPECT_EQ(session->level.load(), 0.0);
}

TEST_F(CaptureWorkerTest, LevelFollowsTheLastChunkWhileRecording) {
  ASSERT_EQ(StartSession(), kSOk);
  std::vector<std::int16_t> loud(480 * 2, 0);
  loud[7] = -16384;
  platform.app.Push(FakePacket::NoData(480));
  platform.mic.Push(FakePacket::Audio(loud));
  ASSERT_TRUE(platform.WaitForFramesWritten(480));
  ASSERT_TRUE(WaitForNextService(platform));
  EXPECT_DOUBLE_EQ(session->level.load(), 16384 / 32767.0);
  session->Stop();
  EXPECT_EQ(session->level.load(), 0.0);
}

TEST_F(CaptureWorkerTest, StreamsAreServicedEvenWhenTheirEventsNeverFire) {
  platform.mic.set_signal_on_push(false);
  platform.app.set_signal_on_push(false);
  ASSERT_EQ(StartSession(), kSOk);
  platform.app.Push(FakePacket::NoData(480));
  platform.mic.Push(FakePacket::Audio(Ramp(480, 0)));
  // Only the worker's periodic wake-up can have written it.
  EXPECT_TRUE(platform.WaitForFramesWritten(480));
  EXPECT_TRUE(session->running.load());
}

// A stream whose calls start failing mid-recording delivers nothing for a
// while; the recording goes on and picks the audio up again afterwards.
TEST_F(CaptureWorkerTest, StreamFailingMidRecordingDoesNotEndTheRecording) {
  // Whichever call fails, the packet of that moment is not lost: it stays
  // queued, or it had been copied before its release failed.
  for (FakeStreamCall call : {FakeStreamCall::kGetNextPacketSize, FakeStreamCall::kGetBuffer,
                              FakeStreamCall::kReleaseBuffer}) {
    SCOPED_TRACE(static_cast<int>(call));
    FakeCapturePlatform platform;
    CaptureSession session(platform, kPatientTimeouts);
    ASSERT_EQ(session.Start(7, ToUtf16("x.m4a")), kSOk);
    const auto first = Ramp(480, 0);
    const auto during = Ramp(480, 2000);
    const auto after = Ramp(480, 4000);
    platform.app.Push(FakePacket::NoData(1440));  // silence under all three
    platform.mic.Push(FakePacket::Audio(first));
    ASSERT_TRUE(platform.WaitForFramesWritten(480));

    platform.mic.Fail(call, kEFail);
    platform.mic.Push(FakePacket::Audio(during));
    ASSERT_TRUE(platform.mic.WaitForFailedCalls(call, 1));
    EXPECT_TRUE(session.running.load());

    platform.mic.ClearFailures();
    platform.mic.Push(FakePacket::Audio(after));
    ASSERT_TRUE(platform.WaitForFramesWritten(1440));
    EXPECT_TRUE(session.running.load());
    session.Stop();
    EXPECT_EQ(platform.writer.written_samples(), Joined({first, during, after}));
    EXPECT_EQ(platform.writer.finalize_calls(), 1u);
  }
}

TEST_F(CaptureWorkerTest, PausedAudioIsDroppedAndTheClockResumesWhereItStopped) {
  ASSERT_EQ(StartSession(), kSOk);
  const auto before = Ramp(4800, 0);
  const auto after = Ramp(480, 3);
  platform.app.Push(FakePacket::NoData(4800));
  platform.mic.Push(FakePacket::Audio(before));
  ASSERT_TRUE(platform.WaitForFramesWritten(4800));

  session->paused.exchange(true);
  platform.mic.Push(FakePacket::Audio(Ramp(960, 9)));
  platform.app.Push(FakePacket::Audio(Ramp(960, 9)));
  ASSERT_TRUE(platform.mic.WaitUntilDrained());
  ASSERT_TRUE(platform.app.WaitUntilDrained());
  ASSERT_TRUE(WaitForNextService(platform));

  session->paused.exchange(false);
  platform.app.Push(FakePacket::NoData(480));
  platform.mic.Push(FakePacket::Audio(after));
  ASSERT_TRUE(platform.WaitForFramesWritten(4800 + 480));
  session->Stop();

  EXPECT_EQ(platform.writer.written_samples(), Joined({before, after}));
  const auto chunks = platform.writer.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].time, 1000000u);
}

TEST_F(CaptureWorkerTest, StopWhilePausedWritesNothingMoreButFinalises) {
  ASSERT_EQ(StartSession(), kSOk);
  const auto before = Ramp(480, 0);
  platform.app.Push(FakePacket::NoData(480));
  platform.mic.Push(FakePacket::Audio(before));
  ASSERT_TRUE(platform.WaitForFramesWritten(480));

  session->paused.exchange(true);
  platform.mic.Push(FakePacket::Audio(Ramp(480, 50)));
  platform.app.Push(FakePacket::Audio(Ramp(960, 50)));
  session->Stop();

  EXPECT_EQ(platform.writer.written_samples(), before);
  EXPECT_EQ(platform.writer.finalize_calls(), 1u);
  EXPECT_THAT(platform.journal.entries(), ElementsAreArray(Join(kSetup, kTeardown)));
}

// The setup outlives the start deadline; the stop that the time-out sends
// arrives during the setup. The setup completes, the loop is skipped, the
// queued audio is still flushed and the file finalised.
TEST_F(CaptureWorkerTest, StopRequestedDuringSetupThroughTheStartDeadline) {
  platform.SetHook(Step::kActivateProcessLoopback, [this] { session->stop_event()->Wait(); });
  const auto queued = Ramp(300, 0);
  platform.mic.Push(FakePacket::Audio(queued));

  EXPECT_EQ(StartSession(CaptureTimeouts{milliseconds(1), milliseconds(10000)}),
            static_cast<Hresult>(0x80070102u));
  EXPECT_FALSE(session->running.load());
  EXPECT_THAT(platform.journal.entries(), ElementsAreArray(Join(kSetup, kTeardown)));
  EXPECT_EQ(platform.writer.written_samples(), queued);
  EXPECT_EQ(platform.writer.finalize_calls(), 1u);
}

}  // namespace

// The platform is asked for exactly the capture format, stream flags and
// media types the recorder is built for.
TEST_F(CaptureWorkerTest, AsksThePlatformForTheFixedFormatsFlagsAndMediaTypes) {
  ASSERT_EQ(StartSession(), kSOk);
  const WaveFormat pcm{1, 2, 48000, 192000, 4, 16, 0};
  // PCM conversion at the default resampler quality, event-driven; the app
  // stream also loopback.
  EXPECT_EQ(platform.last_microphone_settings(), (AudioClientSettings{0, 0x88040000, 0, 0, pcm}));
  EXPECT_EQ(platform.last_loopback_settings(), (AudioClientSettings{0, 0x88060000, 0, 0, pcm}));

  using A = MediaAttribute;
  const Guid audio = {0x73647561, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};
  const Guid aac = {0x1610, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};
  const Guid pcm_subtype = {0x0001, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};
  EXPECT_THAT(platform.last_output_type(),
              ElementsAre(MediaTypeAttribute::Type(A::kMajorType, audio),
                          MediaTypeAttribute::Type(A::kSubtype, aac),
                          MediaTypeAttribute::Number(A::kAudioBitsPerSample, 16),
                          MediaTypeAttribute::Number(A::kAudioSamplesPerSecond, 48000),
                          MediaTypeAttribute::Number(A::kAudioNumChannels, 2),
                          MediaTypeAttribute::Number(A::kAverageBitrate, 192000),
                          // 192 kbit/s for the AAC encoder, which reads only this.
                          MediaTypeAttribute::Number(A::kAudioAvgBytesPerSecond, 24000)));
  EXPECT_THAT(platform.last_input_type(),
              ElementsAre(MediaTypeAttribute::Type(A::kMajorType, audio),
                          MediaTypeAttribute::Type(A::kSubtype, pcm_subtype),
                          MediaTypeAttribute::Number(A::kAudioBitsPerSample, 16),
                          MediaTypeAttribute::Number(A::kAudioSamplesPerSecond, 48000),
                          MediaTypeAttribute::Number(A::kAudioNumChannels, 2),
                          MediaTypeAttribute::Number(A::kAudioBlockAlignment, 4),
                          MediaTypeAttribute::Number(A::kAudioAvgBytesPerSecond, 192000),
                          MediaTypeAttribute::Number(A::kAllSamplesIndependent, 1)));
}

// A start that fails once the writer is being made removes the file that
// the writer created, but never a file that was there before.
class StubFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("fr_stub_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directories(folder));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  static std::string Contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path folder;
};

TEST_F(StubFileTest, FailedStartRemovesOnlyAFileItCreated) {
  constexpr Hresult kFailure = static_cast<Hresult>(0xC00D36B4u);  // MF_E_INVALIDMEDIATYPE
  struct Case {
    const char* name;
    std::function<void(FakeCapturePlatform&)> inject;
  };
  const Case cases[] = {
      {"writer set-up", [](FakeCapturePlatform& p) { p.Fail(Step::kCreateMediaWriter, kFailure); }},
      {"mic start", [](FakeCapturePlatform& p) { p.mic.Fail(FakeStreamCall::kStart, kFailure); }},
      {"app start", [](FakeCapturePlatform& p) { p.app.Fail(FakeStreamCall::kStart, kFailure); }},
  };
  for (const Case& c : cases) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existed ? ", file existed" : ", new file"));
      const std::filesystem::path file = folder / "take.m4a";
      std::filesystem::remove(file);
      if (existed) std::ofstream(file, std::ios::binary) << "the user's audio";
      FakeCapturePlatform platform;
      platform.set_create_files(true);
      c.inject(platform);
      CaptureSession session(platform, kPatientTimeouts);
      EXPECT_EQ(session.Start(4242, ToUtf16(file.string())), kFailure);
      EXPECT_EQ(platform.journal.Count("CreateMediaWriter"), 1);
      if (existed) {
        // Left as the writer left it: emptied, and finalised when it got that far.
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(Contents(file),
                  platform.journal.Count("writer.Finalize") == 1 ? "finalized" : "");
      } else {
        EXPECT_FALSE(std::filesystem::exists(file));
      }
    }
  }
}

TEST_F(StubFileTest, FailureBeforeTheWriterAndASuccessfulRecordingTouchNoFile) {
  const std::filesystem::path file = folder / "take.m4a";
  {
    std::ofstream(file, std::ios::binary) << "the user's audio";
    FakeCapturePlatform platform;
    platform.set_create_files(true);
    platform.Fail(Step::kActivateProcessLoopback, static_cast<Hresult>(0x80070002u));
    CaptureSession session(platform, kPatientTimeouts);
    EXPECT_EQ(session.Start(4242, ToUtf16(file.string())), static_cast<Hresult>(0x80070002u));
    EXPECT_EQ(Contents(file), "the user's audio");
  }
  {
    std::filesystem::remove(file);
    FakeCapturePlatform platform;
    platform.set_create_files(true);
    CaptureSession session(platform, kPatientTimeouts);
    ASSERT_EQ(session.Start(4242, ToUtf16(file.string())), kSOk);
    session.Stop();
    EXPECT_EQ(Contents(file), "finalized");
  }
}

namespace {

// The UI was told the start failed after the deadline; the setup then
// succeeded and the worker finished a file. It goes, unless it was there
// before.
TEST_F(StubFileTest, StartThatTimedOutLeavesNoFile) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "file existed" : "new file");
    const std::filesystem::path file = folder / "late.m4a";
    std::filesystem::remove(file);
    if (existed) std::ofstream(file, std::ios::binary) << "the user's audio";
    FakeCapturePlatform platform;
    platform.set_create_files(true);
    std::unique_ptr<CaptureSession> session;
    platform.SetHook(Step::kActivateProcessLoopback, [&session] { session->stop_event()->Wait(); });
    session = std::make_unique<CaptureSession>(
        platform, CaptureTimeouts{milliseconds(1), milliseconds(10000)});
    EXPECT_EQ(session->Start(4242, ToUtf16(file.string())), kWaitTimeoutStatus);
    // The setup did finish: the writer was made and finalised.
    EXPECT_EQ(platform.journal.Count("writer.Finalize"), 1);
    EXPECT_EQ(std::filesystem::exists(file), existed);
    if (existed) {
      EXPECT_EQ(Contents(file), "finalized");
    }
  }
}

}  // namespace
