// The capture platform against Wine's real Core Audio and Media Foundation,
// with the test command's PulseAudio session as the sound server.
#include <mfidl.h>
#include <mfreadwrite.h>
#include <propidl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_win.h"
#include "base/test_com_win.h"
#include "messaging/method_result.h"
#include "rizazuvo/channel/arguments.h"
#include "rizazuvo/capture/audio_interface_activator_win.h"
#include "rizazuvo/capture/audio_sdk_gaps.h"
#include "rizazuvo/capture/capture_format.h"
#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/output/media_foundation_win.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

bool HaveSoundServer() { return std::getenv("PULSE_SERVER") != nullptr; }

using test_support::ComScope;

struct CaptureRun {
  std::uint64_t frames = 0;
  int wakes = 0;
  int packets = 0;
  int peak = 0;
  std::uint64_t left_zero_crossings = 0;
  std::vector<double> wake_intervals_ms;
  // Capture times: how far each packet starts after the previous one ended
  // by its frame count, the largest such gap, how many packets were flagged
  // discontinuous, and frames delivered per frame of time stamps passed.
  double max_stamp_gap_ms = 0;
  int stamp_gaps_over_4_ms = 0;
  int discontinuities = 0;
  std::uint64_t first_time = 0;
  std::uint64_t last_time = 0;
  std::uint64_t frames_after_first = 0;
  double FramesPerStampedFrame() const {
    return last_time > first_time
               ? static_cast<double>(frames_after_first) /
                     (static_cast<double>(last_time - first_time) * 48000.0 / 1e7)
               : 0;
  }
};

// Opens the real default microphone and captures for `duration`, waking
// on its event as the worker does. With `first_audio_within`, the second
// counts from the first packet that arrives within that time.
CaptureRun CaptureFromMicrophone(milliseconds duration,
                                 milliseconds first_audio_within = milliseconds(0)) {
  CaptureRun run;
  auto platform = CreateWin32CapturePlatform();
  std::unique_ptr<WaitableEvent> ready;
  EXPECT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &ready), kSOk);
  std::unique_ptr<CaptureStream> stream;
  const Hresult opened = platform->OpenMicrophone(kMicrophoneClientSettings, *ready, &stream);
  EXPECT_EQ(opened, kSOk) << FormatHresult(opened);
  if (Failed(opened)) return run;
  EXPECT_EQ(stream->Start(), kSOk);
  const auto give_up = Clock::now() + first_audio_within;
  std::uint32_t waiting = 0;
  while (Clock::now() < give_up && (Failed(stream->GetNextPacketSize(&waiting)) || waiting == 0)) {
    ready->TimedWait(milliseconds(20));
  }
  int previous = 0;
  bool have_previous = false;
  std::uint64_t previous_frames = 0;
  const auto end = Clock::now() + duration;
  auto last_wake = Clock::now();
  while (Clock::now() < end) {
    if (!ready->TimedWait(milliseconds(200)).signalled()) continue;
    const auto now = Clock::now();
    if (run.wakes > 0) {
      run.wake_intervals_ms.push_back(
          std::chrono::duration<double, std::milli>(now - last_wake).count());
    }
    last_wake = now;
    ++run.wakes;
    std::uint32_t packet = 0;
    while (Succeeded(stream->GetNextPacketSize(&packet)) && packet > 0) {
      const std::uint8_t* data = nullptr;
      std::uint32_t frames = 0;
      std::uint32_t flags = 0;
      std::uint64_t position = 0;
      std::uint64_t time = 0;
      if (Failed(stream->GetBuffer(&data, &frames, &flags, &position, &time))) break;
      if (run.packets > 0) {
        if ((flags & kBufferFlagsDataDiscontinuity) != 0) ++run.discontinuities;
        const double gap_ms =
            (static_cast<double>(time) - static_cast<double>(run.last_time)) / 1e4 -
            static_cast<double>(run.frames_after_first - previous_frames) / 48.0;
        run.max_stamp_gap_ms = std::max(run.max_stamp_gap_ms, gap_ms);
        if (gap_ms > 4) ++run.stamp_gaps_over_4_ms;
      } else {
        run.first_time = time;
      }
      previous_frames = run.frames_after_first;
      run.last_time = time;
      run.frames_after_first += run.packets > 0 ? frames : 0;
      ++run.packets;
      run.frames += frames;
      if (data != nullptr && (flags & kBufferFlagsSilent) == 0) {
        const auto* samples = reinterpret_cast<const std::int16_t*>(data);
        for (std::uint32_t i = 0; i < frames * 2; ++i) {
          run.peak = std::max(run.peak, std::abs(static_cast<int>(samples[i])));
          if (i % 2 == 0) {
            const int s = samples[i];
            if (have_previous && (previous < 0) != (s < 0)) ++run.left_zero_crossings;
            previous = s;
            have_previous = true;
          }
        }
      }
      stream->ReleaseBuffer(frames);
    }
  }
  stream->Stop();
  return run;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST(MicrophoneWinTest, DefaultEndpointDeliversRealTimeEveryTenMilliseconds) {
  ASSERT_TRUE(HaveSoundServer())
      << "no PulseAudio session (PULSE_SERVER unset): the test command provides one";
  if (std::getenv("FR_TONE_SOURCE") != nullptr) GTEST_SKIP() << "the tone run checks the signal";
  ComScope com;
  const CaptureRun run = CaptureFromMicrophone(milliseconds(1000));
  const double median = Median(run.wake_intervals_ms);
  std::printf("null source, 1 s: %llu frames in %d packets, %d wake-ups, median %.1f ms, peak %d\n",
              static_cast<unsigned long long>(run.frames), run.packets, run.wakes, median,
              run.peak);
  std::printf(
      "null source stamps: %.4f frames per stamped frame, largest gap %.2f ms, %d gaps over 4 ms, "
      "%d discontinuities\n",
      run.FramesPerStampedFrame(), run.max_stamp_gap_ms, run.stamp_gaps_over_4_ms,
      run.discontinuities);
  // The null source runs at real time: 48000 frames a second, give or take
  // the start-up, in packets the engine signals about every 10 ms.
  EXPECT_GE(run.frames, 40000u);
  EXPECT_LE(run.frames, 56000u);
  EXPECT_GE(run.wakes, 50);
  EXPECT_GE(median, 5.0);
  EXPECT_LE(median, 20.0);
  EXPECT_EQ(run.peak, 0);  // silence
}

// Run by its own CTest entry with the microphone set to the monitor of a
// null sink that the session fills with a 440 Hz tone of half full scale.
TEST(MicrophoneToneTest, CapturedAudioIsTheSessionsTone) {
  if (std::getenv("FR_TONE_SOURCE") == nullptr) GTEST_SKIP() << "FR_TONE_SOURCE unset";
  ASSERT_TRUE(HaveSoundServer());
  ComScope com;
  const CaptureRun run = CaptureFromMicrophone(milliseconds(1000), milliseconds(5000));
  std::printf("tone, 1 s: %llu frames in %d packets, %d wake-ups, peak %d, %llu crossings\n",
              static_cast<unsigned long long>(run.frames), run.packets, run.wakes, run.peak,
              static_cast<unsigned long long>(run.left_zero_crossings));
  std::printf(
      "tone stamps: %.4f frames per stamped frame, largest gap %.2f ms, %d gaps over 4 ms, %d "
      "discontinuities\n",
      run.FramesPerStampedFrame(), run.max_stamp_gap_ms, run.stamp_gaps_over_4_ms,
      run.discontinuities);
  // Wine's reading of a monitor source starts late (up to a second of
  // nothing); from its first packet on it runs at about real time. Loosely
  // bounded here: the null-source test checks the timing.
  EXPECT_GE(run.frames, 24000u);
  ASSERT_GE(run.frames, 480u);
  // Half of full scale, as the tone is played.
  EXPECT_NEAR(run.peak, 16384, 2);
  // Two zero crossings per period: 880 a second at 440 Hz.
  const double crossings_per_second = run.left_zero_crossings * 48000.0 / run.frames;
  EXPECT_NEAR(crossings_per_second, 880.0, 880.0 * 0.1);
}

// A minimal completion handler of the test's own, to learn what Wine
// answers the process-loopback activation without the product's code.
class PlainHandler : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
 public:
  PlainHandler() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
      *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else if (iid == __uuidof(IAgileObject)) {
      *object = static_cast<IAgileObject*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the stack
  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* op) override {
    ComPtr<IUnknown> object;
    HRESULT activation = E_UNEXPECTED;
    const HRESULT hr = op->GetActivateResult(&activation, &object);
    result = FAILED(hr) ? hr : activation;
    SetEvent(done_.get());
    return S_OK;
  }
  bool Wait() { return WaitForSingleObject(done_.get(), 10000) == WAIT_OBJECT_0; }
  ULONG refs() const { return refs_; }

  HRESULT result = E_UNEXPECTED;

 private:
  std::atomic<ULONG> refs_{1};
  ScopedHandle done_;
};

HRESULT WineLoopbackActivationResult(DWORD process_id) {
  AUDIOCLIENT_ACTIVATION_PARAMS params = {};
  params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
  params.ProcessLoopbackParams.TargetProcessId = process_id;
  params.ProcessLoopbackParams.ProcessLoopbackMode =
      PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
  PROPVARIANT variant;
  PropVariantInit(&variant);
  variant.vt = VT_BLOB;
  variant.blob.cbSize = sizeof params;
  variant.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
  PlainHandler handler;
  ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  const HRESULT hr =
      ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient),
                                  &variant, &handler, &operation);
  if (FAILED(hr)) return hr;
  if (!handler.Wait()) return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
  operation.Reset();
  // The system must be done with the handler before it leaves the stack.
  for (int i = 0; i < 200 && handler.refs() > 1; ++i) Sleep(10);
  EXPECT_EQ(handler.refs(), 1u);
  return handler.result;
}

class RecordingResult : public flutter::MethodResult {
 public:
  struct Reply {
    int calls = 0;
    bool success = false;
    std::string code;
    std::string details;
  };
  explicit RecordingResult(Reply& reply) : reply_(reply) {}
  void Success(const flutter::EncodableValue*) override {
    ++reply_.calls;
    reply_.success = true;
  }
  void Error(const std::string& code, const std::string&,
             const flutter::EncodableValue* details) override {
    ++reply_.calls;
    reply_.code = code;
    if (details != nullptr) reply_.details = std::get<std::string>(*details);
  }
  void NotImplemented() override { ++reply_.calls; }

 private:
  Reply& reply_;
};

DWORD HandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

bool NoActivatorLeft() {
  for (int i = 0; i < 300; ++i) {
    if (AudioInterfaceActivator::live_count() == 0) return true;
    Sleep(10);
  }
  return false;
}

TEST(ProcessLoopbackWinTest, StartRecordingFailsWithWinesOwnResultAndLeavesNothingOpen) {
  ASSERT_TRUE(HaveSoundServer())
      << "no PulseAudio session (PULSE_SERVER unset): the test command provides one";
  HRESULT wine_result = S_OK;
  {
    ComScope com;
    wine_result = WineLoopbackActivationResult(GetCurrentProcessId());
  }
  std::printf("Wine's process-loopback activation: %s\n", FormatHresult(wine_result).c_str());
  ASSERT_TRUE(FAILED(wine_result)) << "Wine activated a process loopback: the test needs a review";

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / "fr_loopback_start.m4a";
  std::filesystem::remove(file);
  auto platform = CreateWin32CapturePlatform();
  std::unique_ptr<CaptureSession> session;
  const flutter::ValueMap arguments = {
      {flutter::EncodableValue("sourceId"),
       flutter::EncodableValue(std::to_string(GetCurrentProcessId()))},
      {flutter::EncodableValue("outputPath"), flutter::EncodableValue(file.string())}};
  DWORD handles_after_first = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    RecordingResult::Reply reply;
    const auto started = Clock::now();
    HandleStartRecording(&arguments, session, *platform, CaptureTimeouts{},
                         std::make_unique<RecordingResult>(reply));
    const auto took = Clock::now() - started;
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.code, "start_failed");
    EXPECT_EQ(reply.details, FormatHresult(wine_result));
    EXPECT_LT(took, std::chrono::seconds(12));
    EXPECT_EQ(session, nullptr);
    EXPECT_TRUE(NoActivatorLeft());
    EXPECT_FALSE(std::filesystem::exists(file));
    // The first run may leave the audio system's own threads and handles
    // behind for good; later runs must not add to them.
    if (attempt == 0) {
      handles_after_first = HandleCount();
    } else {
      EXPECT_LE(HandleCount(), handles_after_first);
    }
  }
}

TEST(MediaWriterWinTest, SinkWriterAnswerForAnM4aPathIsTheSetupResult) {
  ComScope com;
  const MediaFoundationFunctions* mf = nullptr;
  ASSERT_EQ(LoadMediaFoundation(&mf), S_OK);
  ASSERT_EQ(mf->MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "fr_writer.m4a";
  std::filesystem::remove(file);
  const std::wstring path = file.wstring();
  HRESULT raw = E_UNEXPECTED;
  {
    ComPtr<IMFSinkWriter> writer;
    raw = mf->MFCreateSinkWriterFromURL(path.c_str(), nullptr, nullptr, &writer);
  }
  std::filesystem::remove(file);
  auto platform = CreateWin32CapturePlatform();
  std::unique_ptr<MediaWriter> writer;
  const Hresult ours = platform->CreateMediaWriter(path, kAacWriterFormat, &writer);
  std::printf("sink writer for .m4a: %s, writer set-up: %s\n", FormatHresult(raw).c_str(),
              FormatHresult(ours).c_str());
  if (FAILED(raw)) {
    EXPECT_EQ(ours, raw);
    EXPECT_EQ(writer, nullptr);
  } else if (Succeeded(ours)) {
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->Finalize(), kSOk);
  } else {
    EXPECT_EQ(writer, nullptr);
  }
  writer.reset();
  std::filesystem::remove(file);
  mf->MFShutdown();
}

}  // namespace
