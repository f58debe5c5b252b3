#include "rizazuvo/channel/mic_app_rizazuvo.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/standard_method_codec.h"
#include "rizazuvo/capture/fake_capture_platform.h"
#include "rizazuvo/sources/fake_audio_session_system.h"
#include "rizazuvo/sources/fake_process_system.h"
#include "rizazuvo/sources/fake_system_probe.h"
#include "rizazuvo/sources/fake_window_system.h"
#include "standin/testing_ui_side.h"

namespace {

using std::chrono::milliseconds;
using flutter::EncodableValue;
using flutter::ValueList;
using flutter::ValueMap;
using flutter::testing_ui::Bytes;

constexpr CaptureTimeouts kPatientTimeouts{milliseconds(60000), milliseconds(10000)};

const flutter::StandardMethodCodec& Codec() {
  return flutter::StandardMethodCodec::SharedInstance();
}

Bytes Call(const std::string& method, const EncodableValue& arguments) {
  return *Codec().EncodeCall(
      flutter::MethodCall(method, std::make_unique<EncodableValue>(arguments)));
}

Bytes SuccessBytes(const EncodableValue& value) { return *Codec().EncodeSuccessReply(&value); }

Bytes ErrorBytes(const std::string& code, const std::string& message,
                 const EncodableValue* details = nullptr) {
  return *Codec().EncodeErrorReply(code, message, details);
}

// Success envelope with the float64 value: type 6, padded to 8 bytes.
Bytes LevelBytes(double level) {
  Bytes bytes{0x00, 0x06, 0, 0, 0, 0, 0, 0};
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&level);
  bytes.insert(bytes.end(), raw, raw + sizeof level);
  return bytes;
}

const Bytes kNullSuccess{0x00, 0x00};
const Bytes kNotImplemented{};

const ValueMap kStartArguments{{"sourceId", "4242"}, {"outputPath", "take.m4a"}};

class MicAppRizazuvoTest : public flutter::testing_ui::RunningEngineTest {
 protected:
  void SetUp() override {
    RunningEngineTest::SetUp();
    recorder =
        std::make_unique<MicAppRizazuvo>(messenger(), SourcePlatforms{windows, processes, sessions},
                                         probe, platform, kPatientTimeouts);
  }
  void TearDown() override {
    recorder.reset();
    RunningEngineTest::TearDown();
  }

  Bytes Send(const Bytes& message) {
    flutter::testing_ui::UiCall call =
        flutter::testing_ui::SendFromUi(engine_, kRizazuvoChannelName, message);
    EXPECT_TRUE(call.delivered());
    // Every method answers before its handler returns.
    const auto response = call.response();
    EXPECT_TRUE(response.has_value());
    return response.value_or(Bytes{0xFF});
  }
  Bytes Send(const std::string& method) { return Send(flutter::testing_ui::CallBytes(method)); }

  FakeWindowSystem windows;

  FakeProcessSystem processes;

  FakeAudioSessionSystem sessions;
  FakeSystemProbe probe;
  FakeCapturePlatform platform;
  std::unique_ptr<MicAppRizazuvo> recorder;
};

TEST_F(MicAppRizazuvoTest, AnswersWithoutARecording) {
  EXPECT_EQ(Send("getLevel"), LevelBytes(0.0));
  for (const char* method : {"pauseRecording", "resumeRecording", "stopRecording",
                             "stopRecording"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Send(method), kNullSuccess);
  }
  EXPECT_TRUE(platform.journal.entries().empty());
}

TEST_F(MicAppRizazuvoTest, OnlyExactMethodNamesAreImplemented) {
  for (const char* method : {"GetLevel", "getlevel", " getLevel", "getLevel ", "STOPRECORDING",
                             "startRecording\t", "", "getLevelX", "unknown"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Send(method), kNotImplemented);
  }
}

TEST_F(MicAppRizazuvoTest, ArgumentsThatAreNotAMapCountAsMissing) {
  const std::string kNoSource = "Missing desktop app audio source.";
  const ValueMap kNotReady{{"ready", false},
                           {"reason", "Pick a desktop app audio source before recording."}};
  const EncodableValue not_maps[] = {EncodableValue(), EncodableValue("4242"),
                                     EncodableValue(ValueList{"4242", "take.m4a"}),
                                     EncodableValue(4242)};
  for (const EncodableValue& arguments : not_maps) {
    SCOPED_TRACE(arguments.index());
    EXPECT_EQ(Send(Call("startRecording", arguments)), ErrorBytes("bad_args", kNoSource));
    EXPECT_EQ(Send(Call("runPreflight", arguments)), SuccessBytes(EncodableValue(kNotReady)));
  }
  EXPECT_TRUE(platform.journal.entries().empty());
}

TEST_F(MicAppRizazuvoTest, ListsSourcesAndRunsThePreflight) {
  FakeWindow window;
  window.process_id = 77;
  window.title = ToUtf16("Player");
  windows.windows.push_back(window);
  windows.processes[77].image_path = ToUtf16("C:\\Apps\\player.exe");
  probe.processes[77] = FakeProbeProcess{};

  const ValueList sources{EncodableValue(ValueMap{
      {"displayName", "Player"}, {"id", "77"}, {"subtitle", "player.exe"}})};
  EXPECT_EQ(Send("listAppAudioSources"), SuccessBytes(EncodableValue(sources)));
  EXPECT_EQ(Send(Call("runPreflight", EncodableValue(ValueMap{{"sourceId", "77"}}))),
            SuccessBytes(EncodableValue(ValueMap{{"ready", true}})));
}

// A source found through its audio session, with no window, is a process
// like any other to the preflight and the recording.
TEST_F(MicAppRizazuvoTest, AWindowlessSourceIsListedCheckedAndRecorded) {
  FakeSystemProcess chat;
  chat.image_path = ToUtf16("C:\\Apps\\chat.exe");
  chat.created = 5;
  processes.processes[88] = chat;
  processes.now = 10;
  sessions.endpoints.resize(1);
  sessions.endpoints[0].sessions.resize(1);
  sessions.endpoints[0].sessions[0].process_id = 88;
  probe.processes[88] = FakeProbeProcess{};

  const ValueList sources{
      EncodableValue(ValueMap{{"displayName", "chat"}, {"id", "88"}, {"subtitle", "chat.exe"}})};
  EXPECT_EQ(Send("listAppAudioSources"), SuccessBytes(EncodableValue(sources)));
  EXPECT_EQ(Send(Call("runPreflight", EncodableValue(ValueMap{{"sourceId", "88"}}))),
            SuccessBytes(EncodableValue(ValueMap{{"ready", true}})));
  ASSERT_EQ(Send(Call("startRecording",
                      EncodableValue(ValueMap{{"sourceId", "88"}, {"outputPath", "call.m4a"}}))),
            kNullSuccess);
  EXPECT_EQ(platform.last_process_id(), 88u);
  EXPECT_EQ(Send("stopRecording"), kNullSuccess);
}

TEST_F(MicAppRizazuvoTest, FailedStartCarriesTheStatusAsDetails) {
  platform.Fail(FakeCapturePlatform::Step::kActivateProcessLoopback,
                static_cast<Hresult>(0x80070057u));
  const EncodableValue details("0x80070057");
  EXPECT_EQ(Send(Call("startRecording", EncodableValue(kStartArguments))),
            ErrorBytes("start_failed", "Failed to start Windows mic + app audio capture.",
                       &details));
  // No session remains: the level is 0.0 and a new start is not refused.
  EXPECT_EQ(Send("getLevel"), LevelBytes(0.0));
  platform.Fail(FakeCapturePlatform::Step::kActivateProcessLoopback, kSOk);
  EXPECT_EQ(Send(Call("startRecording", EncodableValue(kStartArguments))), kNullSuccess);
}

TEST_F(MicAppRizazuvoTest, RecordsPausesResumesMetersAndStops) {
  ASSERT_EQ(Send(Call("startRecording", EncodableValue(kStartArguments))), kNullSuccess);
  EXPECT_EQ(Send(Call("startRecording", EncodableValue(kStartArguments))),
            ErrorBytes("already_recording",
                       "Windows mic + app audio capture is already recording."));

  std::vector<std::int16_t> first(480 * 2, 0);
  first[0] = 16384;
  platform.app.Push(FakePacket::NoData(480));
  platform.mic.Push(FakePacket::Audio(first));
  ASSERT_TRUE(platform.WaitForFramesWritten(480));
  // The level is set once the chunk's service is over, before the next begins.
  const int polls = platform.mic.calls(FakeStreamCall::kGetNextPacketSize);
  ASSERT_TRUE(platform.mic.WaitForCalls(FakeStreamCall::kGetNextPacketSize, polls + 1));
  EXPECT_EQ(Send("getLevel"), LevelBytes(16384 / 32767.0));

  EXPECT_EQ(Send("pauseRecording"), kNullSuccess);
  EXPECT_EQ(Send("getLevel"), LevelBytes(0.0));
  platform.mic.Push(FakePacket::Audio(std::vector<std::int16_t>(480 * 2, 999)));
  ASSERT_TRUE(platform.mic.WaitUntilDrained());
  // The drain that took the packet may not have made its closing poll yet;
  // two more polls reach into the next wake-up, after the pause has dropped
  // the packet, so resuming cannot race the worker's pause check.
  const int paused_polls = platform.mic.calls(FakeStreamCall::kGetNextPacketSize);
  ASSERT_TRUE(platform.mic.WaitForCalls(FakeStreamCall::kGetNextPacketSize, paused_polls + 2));
  EXPECT_EQ(Send(Call("startRecording", EncodableValue(kStartArguments))),
            ErrorBytes("already_recording",
                       "Windows mic + app audio capture is already recording."));

  EXPECT_EQ(Send("resumeRecording"), kNullSuccess);
  EXPECT_EQ(Send("resumeRecording"), kNullSuccess);
  const std::vector<std::int16_t> last(480 * 2, 5);
  platform.app.Push(FakePacket::NoData(480));
  platform.mic.Push(FakePacket::Audio(last));
  ASSERT_TRUE(platform.WaitForFramesWritten(960));

  EXPECT_EQ(Send("stopRecording"), kNullSuccess);
  EXPECT_EQ(platform.writer.finalize_calls(), 1u);
  EXPECT_EQ(platform.journal.Count("writer.Release"), 1);
  std::vector<std::int16_t> expected = first;
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_EQ(platform.writer.written_samples(), expected);
  EXPECT_EQ(Send("getLevel"), LevelBytes(0.0));
  EXPECT_EQ(Send("stopRecording"), kNullSuccess);
  EXPECT_EQ(Send("pauseRecording"), kNullSuccess);
}

TEST_F(MicAppRizazuvoTest, DestroyingTheRecorderFinishesTheFile) {
  ASSERT_EQ(Send(Call("startRecording", EncodableValue(kStartArguments))), kNullSuccess);
  platform.mic.Push(FakePacket::Audio(std::vector<std::int16_t>(100 * 2, 3)));
  recorder.reset();
  EXPECT_EQ(platform.writer.finalize_calls(), 1u);
  EXPECT_EQ(platform.frames_written(), 100u);
  EXPECT_EQ(platform.journal.Count("UninitializeCom"), 1);
}

}  // namespace
