// Many recordings started, paused, resumed, metered and stopped in a row
// while another thread keeps feeding audio and breaking the streams, and
// with stops that arrive while the worker is still setting up. Meant for
// the sanitizer builds: every object must be released once, nothing may
// race, and every reply must be one of the contract's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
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

using std::chrono::milliseconds;
using flutter::EncodableValue;
using flutter::testing_ui::Bytes;

constexpr int kCycles = 150;

const flutter::StandardMethodCodec& Codec() {
  return flutter::StandardMethodCodec::SharedInstance();
}

class CaptureStressTest : public flutter::testing_ui::RunningEngineTest {
 protected:
  Bytes Send(const Bytes& message) {
    flutter::testing_ui::UiCall call =
        flutter::testing_ui::SendFromUi(engine_, kRizazuvoChannelName, message);
    return call.response().value_or(Bytes{0xFF});
  }
  Bytes Send(const std::string& method) { return Send(flutter::testing_ui::CallBytes(method)); }

  FakeWindowSystem windows;

  FakeProcessSystem processes;

  FakeAudioSessionSystem sessions;
  FakeSystemProbe probe;
  FakeCapturePlatform platform;
};

// Feeds 10 ms packets to both streams and now and then makes a stream call
// fail for a while, until told to stop. Keeps the queues short so that
// audio pushed between recordings does not pile up.
void FeedAndBreak(FakeCapturePlatform& platform, const std::atomic<bool>& done) {
  std::mt19937 random(7);
  const std::vector<std::int16_t> audio(480 * 2, 1200);
  const FakeStreamCall calls[] = {FakeStreamCall::kGetNextPacketSize, FakeStreamCall::kGetBuffer,
                                  FakeStreamCall::kReleaseBuffer};
  while (!done.load()) {
    for (FakeStreamScript* script : {&platform.mic, &platform.app}) {
      if (script->queued_packets() < 8) {
        switch (random() % 4) {
          case 0:
            script->Push(FakePacket::Silent(audio));
            break;
          case 1:
            script->Push(FakePacket::NoData(480));
            break;
          default:
            script->Push(FakePacket::Audio(audio));
        }
      }
      const unsigned dice = random() % 64;
      if (dice == 0) script->Fail(calls[random() % 3], kEFail, 1 + static_cast<int>(random() % 3));
      if (dice == 1) script->ClearFailures();
    }
    std::this_thread::yield();
  }
}

TEST_F(CaptureStressTest, ManyRecordingsWithStopsDuringSetupReleaseEverythingOnce) {
  // A start deadline short enough that a slow setup runs into it now and
  // then; which way a cycle goes does not matter, only that it ends cleanly.
  auto recorder = std::make_unique<MicAppRizazuvo>(
      messenger(), SourcePlatforms{windows, processes, sessions}, probe, platform,
      CaptureTimeouts{milliseconds(2), milliseconds(50)});
  std::unique_ptr<WaitableEvent> never;
  ASSERT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kManual, &never), kSOk);
  std::atomic<int> setup_delay_ms{0};
  platform.SetHook(FakeCapturePlatform::Step::kActivateProcessLoopback,
                   [&] { never->TimedWait(milliseconds(setup_delay_ms.load())); });

  std::atomic<bool> done{false};
  std::thread feeder(FeedAndBreak, std::ref(platform), std::cref(done));

  const Bytes start = *Codec().EncodeCall(flutter::MethodCall(
      "startRecording", std::make_unique<EncodableValue>(flutter::ValueMap{
                            {"sourceId", "4242"}, {"outputPath", "stress.m4a"}})));
  const Bytes null_success{0x00, 0x00};
  const Bytes started_late = *Codec().EncodeErrorReply(
      "start_failed", "Failed to start Windows mic + app audio capture.",
      std::make_unique<EncodableValue>("0x80070102").get());
  const Bytes writer_failed = *Codec().EncodeErrorReply(
      "start_failed", "Failed to start Windows mic + app audio capture.",
      std::make_unique<EncodableValue>("0x80004005").get());

  std::mt19937 random(11);
  int successes = 0;
  int late = 0;
  int writer_failures = 0;
  int writers_refused = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const bool slow_setup = random() % 4 == 0;
    const bool writer_fails = random() % 10 == 0;
    setup_delay_ms.store(slow_setup ? 5 : 0);
    platform.Fail(FakeCapturePlatform::Step::kCreateMediaWriter, writer_fails ? kEFail : kSOk);
    writers_refused += writer_fails ? 1 : 0;

    const Bytes reply = Send(start);
    if (reply == null_success) {
      ++successes;
    } else if (reply == started_late) {
      ++late;
    } else if (reply == writer_failed && writer_fails) {
      ++writer_failures;
    } else {
      ADD_FAILURE() << "cycle " << cycle << ": unexpected reply of " << reply.size() << " bytes";
    }
    for (int step = 0; step < 4; ++step) {
      const Bytes level = Send("getLevel");
      EXPECT_EQ(level.size(), 16u);
      EXPECT_EQ(Send(random() % 2 == 0 ? "pauseRecording" : "resumeRecording"), null_success);
    }
    EXPECT_EQ(Send("stopRecording"), null_success);
  }
  done.store(true);
  feeder.join();
  recorder.reset();

  // Which way each cycle went depends on timing; that each one ended cleanly does not.
  EXPECT_EQ(successes + late + writer_failures, kCycles);
  const FakeCaptureJournal& journal = platform.journal;
  EXPECT_EQ(journal.Count("InitializeCom"), kCycles);
  EXPECT_EQ(journal.Count("UninitializeCom"), kCycles);
  EXPECT_EQ(journal.Count("StartMediaFoundation"), kCycles);
  EXPECT_EQ(journal.Count("ShutdownMediaFoundation"), kCycles);
  EXPECT_EQ(journal.Count("mic.Release"), kCycles);
  // A broken app stream is activated again, so a cycle may hold several.
  EXPECT_GE(journal.Count("app.Release"), kCycles);
  EXPECT_EQ(journal.Count("app.Release"), journal.Count("ActivateProcessLoopback"));
  EXPECT_EQ(journal.Count("mic.Stop"), kCycles);
  EXPECT_EQ(journal.Count("app.Stop"), journal.Count("app.Release"));
  EXPECT_EQ(platform.process_opens(), kCycles);
  EXPECT_EQ(platform.process_closes(), kCycles);
  EXPECT_EQ(platform.helper_com_entered(), platform.helper_com_left());
  EXPECT_EQ(journal.Count("CreateMediaWriter"), kCycles);
  const int writers = kCycles - writers_refused;
  EXPECT_EQ(journal.Count("writer.Finalize"), writers);
  EXPECT_EQ(journal.Count("writer.Release"), writers);
  EXPECT_EQ(platform.mic.protocol_errors(), 0);
  EXPECT_EQ(platform.app.protocol_errors(), 0);
}

}  // namespace
