#include "shell/session_end.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/standard_method_codec.h"
#include "rizazuvo/capture/fake_capture_platform.h"
#include "rizazuvo/channel/mic_app_rizazuvo.h"
#include "rizazuvo/sources/fake_audio_session_system.h"
#include "rizazuvo/sources/fake_process_system.h"
#include "rizazuvo/sources/fake_system_probe.h"
#include "rizazuvo/sources/fake_window_system.h"
#include "standin/testing_ui_side.h"

namespace {

using flutter::EncodableValue;
using flutter::ValueMap;
using flutter::testing_ui::Bytes;
using std::chrono::milliseconds;

const Bytes kNullSuccess{0x00, 0x00};

// The recorder, real, over the platform fakes; the UI through the stand-in.
class SessionEndTest : public flutter::testing_ui::RunningEngineTest {
 protected:
  void SetUp() override {
    RunningEngineTest::SetUp();
    if (HasFatalFailure()) return;
    recorder = std::make_unique<MicAppRizazuvo>(
        messenger(), SourcePlatforms{windows, processes, sessions}, probe, platform,
        CaptureTimeouts{milliseconds(60000), milliseconds(10000)});
  }
  void TearDown() override {
    recorder.reset();
    RunningEngineTest::TearDown();
  }

  Bytes Send(const std::string& method, const EncodableValue& arguments = EncodableValue()) {
    const Bytes call = *flutter::StandardMethodCodec::SharedInstance().EncodeCall(
        flutter::MethodCall(method, std::make_unique<EncodableValue>(arguments)));
    flutter::testing_ui::UiCall sent =
        flutter::testing_ui::SendFromUi(engine_, kRizazuvoChannelName, call);
    return sent.response().value_or(Bytes{0xFF});
  }

  void StartRecording() {
    const ValueMap arguments{{"sourceId", "4242"}, {"outputPath", "take.m4a"}};
    ASSERT_EQ(Send("startRecording", EncodableValue(arguments)), kNullSuccess);
    platform.app.Push(FakePacket::NoData(480));
    platform.mic.Push(FakePacket::Audio(std::vector<std::int16_t>(480 * 2, 1000)));
    ASSERT_TRUE(platform.WaitForFramesWritten(480));
  }

  FakeWindowSystem windows;

  FakeProcessSystem processes;

  FakeAudioSessionSystem sessions;
  FakeSystemProbe probe;
  FakeCapturePlatform platform;
  std::unique_ptr<MicAppRizazuvo> recorder;
};

TEST(SessionEndsTest, OnlyAnEndSessionThatIsNotCancelled) {
  EXPECT_TRUE(SessionEnds(kWmEndSession, 1));
  EXPECT_TRUE(SessionEnds(kWmEndSession, 0xFFFFFFFFu));
  EXPECT_FALSE(SessionEnds(kWmEndSession, 0));
  EXPECT_FALSE(SessionEnds(kWmQueryEndSession, 1));
  EXPECT_FALSE(SessionEnds(0x0010 /* WM_CLOSE */, 1));
  EXPECT_FALSE(SessionEnds(0x0002 /* WM_DESTROY */, 1));
}

TEST_F(SessionEndTest, EndingSessionFinishesTheFileBeforeReturning) {
  StartRecording();
  FinishRecordingIfSessionEnds(kWmEndSession, 1, recorder.get());
  // Finished when the message returns: flushed, finalized, released.
  EXPECT_EQ(platform.writer.finalize_calls(), 1u);
  EXPECT_EQ(platform.frames_written(), 480u);
  EXPECT_EQ(platform.journal.Count("writer.Release"), 1);
  EXPECT_EQ(platform.journal.Count("UninitializeCom"), 1);
  // The recorder stays usable: nothing runs, so a new recording may start.
  EXPECT_EQ(Send("stopRecording"), kNullSuccess);
  StartRecording();
  EXPECT_EQ(platform.writer.finalize_calls(), 1u);
}

TEST_F(SessionEndTest, QueryOrCancelledEndKeepsRecording) {
  StartRecording();
  FinishRecordingIfSessionEnds(kWmQueryEndSession, 0, recorder.get());
  FinishRecordingIfSessionEnds(kWmQueryEndSession, 1, recorder.get());
  FinishRecordingIfSessionEnds(kWmEndSession, 0, recorder.get());
  EXPECT_EQ(platform.writer.finalize_calls(), 0u);
  const ValueMap arguments{{"sourceId", "4242"}, {"outputPath", "again.m4a"}};
  const Bytes already = *flutter::StandardMethodCodec::SharedInstance().EncodeErrorReply(
      "already_recording", "Windows mic + app audio capture is already recording.", nullptr);
  EXPECT_EQ(Send("startRecording", EncodableValue(arguments)), already);
  platform.app.Push(FakePacket::NoData(480));
  platform.mic.Push(FakePacket::Audio(std::vector<std::int16_t>(480 * 2, 1000)));
  EXPECT_TRUE(platform.WaitForFramesWritten(960));
}

TEST_F(SessionEndTest, NothingToStopIsHarmless) {
  FinishRecordingIfSessionEnds(kWmEndSession, 1, recorder.get());
  FinishRecordingIfSessionEnds(kWmEndSession, 1, nullptr);
  EXPECT_TRUE(platform.journal.entries().empty());
}

}  // namespace
