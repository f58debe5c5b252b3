// What only a real Windows machine can show: process loopback of a playing
// application, a real recording read back from its file, the microphone and
// the app on one time axis in that file, that opening the microphone does
// not lower the app (ducking), a Store app listed as itself, also
// minimised, and a windowless player listed through its audio session
// unless its parent's window stands for it.
// Wine 8 has no process loopback, so under Wine these fail at the
// activation (0x80070002); run on Windows 10 build 20348 or later, with a
// default render device and (for the recording) a microphone.
#include <windows.h>
// clang-format off
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_win.h"
#include "base/test_child_process_win.h"
#include "base/test_com_win.h"
#include "rizazuvo/capture/capture_format.h"
#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/channel/arguments.h"
#include "rizazuvo/channel/windows_platform.h"
#include "rizazuvo/journal/journal_file.h"
#include "rizazuvo/output/recorder_journals.h"
#include "rizazuvo/sources/session_sources.h"
#include "rizazuvo/sources/source_listing.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr double kToneHz = 440;
constexpr int kToneAmplitude = 16384;  // half of full scale
constexpr int kRate = 48000;

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

using test_support::ComScope;

std::filesystem::path TestFolder() {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("fr_windows_only_" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(folder);  // process ids are reused
  std::filesystem::create_directories(folder);
  return folder;
}

// rizazuvo_tone_player.exe playing the tone after `silence` of zeros; it
// reports when the tone reaches the device. Ended with the test.
class TonePlayer {
 public:
  TonePlayer(milliseconds tone, milliseconds silence, const std::filesystem::path& report)
      : report_(report) {
    std::filesystem::remove(report_);
    std::wstring command = L"\"" + ExecutableFolder() + L"rizazuvo_tone_player.exe\" " +
                           std::to_wstring(static_cast<int>(kToneHz)) + L" " +
                           std::to_wstring(kToneAmplitude) + L" " + std::to_wstring(tone.count()) +
                           L" " + std::to_wstring(silence.count()) + L" \"" + report_.wstring() +
                           L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info) == FALSE) {
      return;
    }
    process_ = ScopedHandle(info.hProcess);
    CloseHandle(info.hThread);
    process_id_ = info.dwProcessId;
  }
  ~TonePlayer() {
    if (process_.valid() && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 0);
      WaitForSingleObject(process_.get(), 10000);
    }
  }

  DWORD process_id() const { return process_id_; }

  // Waits until it has played everything and exited, then lets go of it,
  // so nothing holds the ended process; false when it still runs.
  bool WaitForExitAndLetGo(milliseconds limit) {
    if (!process_.valid()) return true;
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return false;
    }
    process_.Close();
    return true;
  }

  // Waits until its stream runs. On failure, why.
  std::optional<std::string> WaitUntilPlaying() {
    if (!process_.valid()) return "the tone player did not start";
    for (int i = 0; i < 500; ++i) {
      if (Report()) return std::nullopt;
      if (WaitForSingleObject(process_.get(), 10) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process_.get(), &code);
        return "the tone player ended with " + FormatHresult(static_cast<Hresult>(code));
      }
    }
    return "the tone player's stream did not start within 5 s";
  }

  struct Timing {
    std::int64_t onset;    // when the tone's first frame reaches the device (100 ns)
    std::int64_t latency;  // of its stream (100 ns)
  };
  std::optional<Timing> Report() const {
    std::ifstream in(report_);
    Timing timing{};
    if (in >> timing.onset >> timing.latency) return timing;
    return std::nullopt;
  }

 private:
  std::filesystem::path report_;
  ScopedHandle process_;
  DWORD process_id_ = 0;
};

bool HaveMicrophone() {
  ComScope com;
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              IID_PPV_ARGS(&enumerator)))) {
    return false;
  }
  ComPtr<IMMDevice> device;
  return SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device));
}

// On a laptop the microphone hears the tone player's loudspeaker; its
// share would blur every level and onset the tests measure in the mix. So
// the default capture endpoint is muted for them (IAudioEndpointVolume::SetMute,
// learn.microsoft.com/windows/win32/api/endpointvolume/nf-endpointvolume-iaudioendpointvolume-setmute)
// and its own setting restored afterwards. The stream still runs and
// delivers (silent) packets, so the recording's timeline is the same.
class MutedMicrophone {
 public:
  MutedMicrophone() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                IID_PPV_ARGS(&enumerator))) ||
        FAILED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device)) ||
        FAILED(device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, &volume_))) {
      volume_.Reset();
      return;
    }
    if (FAILED(volume_->GetMute(&was_muted_)) || FAILED(volume_->SetMute(TRUE, nullptr))) {
      volume_.Reset();
    }
  }
  ~MutedMicrophone() {
    if (volume_) volume_->SetMute(was_muted_, nullptr);
  }
  bool muted() const { return volume_ != nullptr; }

 private:
  ComPtr<IAudioEndpointVolume> volume_;
  BOOL was_muted_ = FALSE;
};

struct Signal {
  std::size_t frames = 0;
  int peak = 0;
  double rms = 0;
  double hz = 0;  // from the left channel's zero crossings
};

// The left channel's measures over [first, first + count) frames of
// interleaved stereo.
Signal Measure(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t count) {
  Signal signal;
  const std::size_t end = std::min(samples.size() / 2, first + count);
  if (end <= first) return signal;
  signal.frames = end - first;
  double squares = 0;
  std::size_t crossings = 0;
  for (std::size_t i = first; i < end; ++i) {
    const int s = samples[2 * i];
    signal.peak = std::max(signal.peak, std::abs(s));
    squares += static_cast<double>(s) * s;
    if (i > first && (samples[2 * (i - 1)] < 0) != (s < 0)) ++crossings;
  }
  signal.rms = std::sqrt(squares / static_cast<double>(signal.frames));
  signal.hz = crossings / 2.0 * kRate / static_cast<double>(signal.frames);
  return signal;
}

// The first frame whose left sample reaches half the tone's amplitude.
std::optional<std::size_t> Onset(const std::vector<std::int16_t>& samples) {
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    if (std::abs(static_cast<int>(samples[2 * i])) >= kToneAmplitude / 2) return i;
  }
  return std::nullopt;
}

// An .m4a read back through Media Foundation's source reader.
struct FileContents {
  HRESULT status = E_UNEXPECTED;  // of the first failing call
  GUID subtype = GUID_NULL;       // of the stored stream
  UINT32 rate = 0;
  UINT32 channels = 0;
  double seconds = 0;  // the file's duration
  std::uintmax_t bytes = 0;
  std::vector<std::int16_t> pcm;  // decoded, interleaved stereo
};

FileContents ReadBack(const std::filesystem::path& file) {
  FileContents contents;
  auto fail = [&](HRESULT hr) {
    contents.status = hr;
    return contents;
  };
  std::error_code error;
  contents.bytes = std::filesystem::file_size(file, error);
  ComPtr<IMFSourceReader> reader;
  HRESULT hr = MFCreateSourceReaderFromURL(file.wstring().c_str(), nullptr, &reader);
  if (FAILED(hr)) return fail(hr);
  PROPVARIANT duration;
  PropVariantInit(&duration);
  hr = reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &duration);
  if (FAILED(hr)) return fail(hr);
  contents.seconds = static_cast<double>(duration.uhVal.QuadPart) / 1e7;
  PropVariantClear(&duration);

  const auto stream = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
  ComPtr<IMFMediaType> native;
  if (FAILED(hr = reader->GetNativeMediaType(stream, 0, &native))) return fail(hr);
  native->GetGUID(MF_MT_SUBTYPE, &contents.subtype);
  native->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &contents.rate);
  native->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &contents.channels);

  ComPtr<IMFMediaType> pcm;
  if (FAILED(hr = MFCreateMediaType(&pcm))) return fail(hr);
  pcm->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  pcm->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
  pcm->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
  pcm->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, kRate);
  pcm->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
  pcm->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 4);
  pcm->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kRate * 4);
  if (FAILED(hr = reader->SetCurrentMediaType(stream, nullptr, pcm.Get()))) return fail(hr);
  while (true) {
    DWORD flags = 0;
    ComPtr<IMFSample> sample;
    if (FAILED(hr = reader->ReadSample(stream, 0, nullptr, &flags, nullptr, &sample))) {
      return fail(hr);
    }
    if (sample) {
      ComPtr<IMFMediaBuffer> buffer;
      if (FAILED(hr = sample->ConvertToContiguousBuffer(&buffer))) return fail(hr);
      BYTE* data = nullptr;
      DWORD length = 0;
      if (FAILED(hr = buffer->Lock(&data, nullptr, &length))) return fail(hr);
      const auto* samples = reinterpret_cast<const std::int16_t*>(data);
      contents.pcm.insert(contents.pcm.end(), samples, samples + length / 2);
      buffer->Unlock();
    }
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
  }
  contents.status = S_OK;
  return contents;
}

// Media Foundation for the test's thread.
class MediaFoundationScope {
 public:
  MediaFoundationScope() : started_(MFStartup(MF_VERSION)) {}
  ~MediaFoundationScope() {
    if (SUCCEEDED(started_)) MFShutdown();
  }
  HRESULT started() const { return started_; }

 private:
  HRESULT started_;
};

// The real platform, noting the capture time of the microphone's first
// frame: the file's time axis is the microphone's, and starts there.
class ObservedPlatform : public CapturePlatform {
 public:
  explicit ObservedPlatform(CapturePlatform& real) : real_(real) {}

  std::atomic<std::uint64_t> first_mic_time{0};  // 100 ns, counter time; 0: none yet
  // The loopback's time of the app's first frame that reaches half the
  // tone's amplitude: its packet's stamp plus its place in the packet.
  std::atomic<std::uint64_t> app_tone_time{0};

  Hresult CreateWaitableEvent(WaitableEvent::ResetPolicy policy,
                              std::unique_ptr<WaitableEvent>* event) override {
    return real_.CreateWaitableEvent(policy, event);
  }
  Hresult InitializeCom() override { return real_.InitializeCom(); }
  void UninitializeCom() override { real_.UninitializeCom(); }
  Hresult StartMediaFoundation() override { return real_.StartMediaFoundation(); }
  void ShutdownMediaFoundation() override { real_.ShutdownMediaFoundation(); }
  std::unique_ptr<PlatformRegistration> RegisterAudioThread() override {
    return real_.RegisterAudioThread();
  }
  Hresult WatchDefaultMicrophone(WaitableEvent& changed,
                                 std::unique_ptr<PlatformRegistration>* watch) override {
    return real_.WatchDefaultMicrophone(changed, watch);
  }
  Hresult OpenMicrophone(const AudioClientSettings& client, WaitableEvent& ready,
                         std::unique_ptr<CaptureStream>* stream) override {
    std::unique_ptr<CaptureStream> opened;
    const Hresult hr = real_.OpenMicrophone(client, ready, &opened);
    if (Succeeded(hr)) {
      *stream = std::make_unique<ObservedStream>(std::move(opened), *this, /*app=*/false);
    }
    return hr;
  }
  Hresult ActivateProcessLoopback(std::uint32_t process_id, const AudioClientSettings& client,
                                  std::chrono::milliseconds completion_wait, WaitableEvent& ready,
                                  std::unique_ptr<CaptureStream>* stream) override {
    std::unique_ptr<CaptureStream> opened;
    const Hresult hr =
        real_.ActivateProcessLoopback(process_id, client, completion_wait, ready, &opened);
    if (Succeeded(hr)) {
      *stream = std::make_unique<ObservedStream>(std::move(opened), *this, /*app=*/true);
    }
    return hr;
  }
  Hresult OpenProcessWatch(std::uint32_t process_id,
                           std::unique_ptr<WatchedProcess>* process) override {
    return real_.OpenProcessWatch(process_id, process);
  }
  Hresult CreateMediaWriter(const Utf16String& path, const MediaWriterFormat& format,
                            std::unique_ptr<MediaWriter>* writer) override {
    return real_.CreateMediaWriter(path, format, writer);
  }

 private:
  class ObservedStream : public CaptureStream {
   public:
    ObservedStream(std::unique_ptr<CaptureStream> real, ObservedPlatform& owner, bool app)
        : real_(std::move(real)), owner_(owner), app_(app) {}
    Hresult Start() override { return real_->Start(); }
    Hresult Stop() override { return real_->Stop(); }
    Hresult GetNextPacketSize(std::uint32_t* frames) override {
      return real_->GetNextPacketSize(frames);
    }
    Hresult GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                      std::uint64_t* device_position, std::uint64_t* time) override {
      const Hresult hr = real_->GetBuffer(data, frames, flags, device_position, time);
      if (Failed(hr) || *frames == 0) return hr;
      if (!app_) {
        if (owner_.first_mic_time == 0) owner_.first_mic_time = *time;
        return hr;
      }
      if (owner_.app_tone_time != 0 || *data == nullptr || (*flags & kBufferFlagsSilent) != 0) {
        return hr;
      }
      const auto* samples = reinterpret_cast<const std::int16_t*>(*data);
      for (std::uint32_t i = 0; i < *frames; ++i) {
        if (std::abs(static_cast<int>(samples[2 * i])) >= kToneAmplitude / 2) {
          owner_.app_tone_time = *time + std::uint64_t{i} * 10000000 / kRate;
          break;
        }
      }
      return hr;
    }
    Hresult ReleaseBuffer(std::uint32_t frames) override { return real_->ReleaseBuffer(frames); }

   private:
    std::unique_ptr<CaptureStream> real_;
    ObservedPlatform& owner_;
    const bool app_;
  };

  CapturePlatform& real_;
};

class RealWindowsTest : public testing::Test {
 protected:
  ComScope com_;
  std::filesystem::path folder_ = TestFolder();
};

TEST_F(RealWindowsTest, ProcessLoopbackCapturesTheChildsTone) {
  TonePlayer player(milliseconds(5000), milliseconds(0), folder_ / "loopback.report");
  const auto not_playing = player.WaitUntilPlaying();
  ASSERT_FALSE(not_playing) << *not_playing;

  auto platform = CreateWin32CapturePlatform();
  std::unique_ptr<WaitableEvent> ready;
  ASSERT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &ready), kSOk);
  std::unique_ptr<CaptureStream> stream;
  const Hresult activated = platform->ActivateProcessLoopback(
      player.process_id(), kAppLoopbackClientSettings, milliseconds(10000), *ready, &stream);
  ASSERT_EQ(activated, kSOk) << "process-loopback activation: " << FormatHresult(activated);
  ASSERT_EQ(stream->Start(), kSOk);

  std::vector<std::int16_t> captured;
  int packets = 0;
  int unstamped = 0;  // packets without a capture time, or one earlier than the last
  std::uint64_t last_time = 0;
  const auto end = Clock::now() + milliseconds(1500);
  while (Clock::now() < end) {
    ready->TimedWait(milliseconds(100));
    std::uint32_t packet = 0;
    while (Succeeded(stream->GetNextPacketSize(&packet)) && packet > 0) {
      const std::uint8_t* data = nullptr;
      std::uint32_t frames = 0;
      std::uint32_t flags = 0;
      std::uint64_t device_position = 0;
      std::uint64_t time = 0;
      ASSERT_EQ(stream->GetBuffer(&data, &frames, &flags, &device_position, &time), kSOk);
      ++packets;
      if (time == 0 || time < last_time) ++unstamped;
      last_time = time;
      const auto* samples = reinterpret_cast<const std::int16_t*>(data);
      if (data == nullptr || (flags & kBufferFlagsSilent) != 0) {
        captured.insert(captured.end(), frames * 2u, 0);
      } else {
        captured.insert(captured.end(), samples, samples + frames * 2u);
      }
      ASSERT_EQ(stream->ReleaseBuffer(frames), kSOk);
    }
  }
  EXPECT_EQ(stream->Stop(), kSOk);

  // The first 100 ms may hold the stream's start-up.
  const Signal tone = Measure(captured, kRate / 10, captured.size());
  std::printf(
      "loopback: %zu frames in %d packets (%d without a usable time) in 1.5 s; peak %d, "
      "rms %.0f, %.1f Hz\n",
      captured.size() / 2, packets, unstamped, tone.peak, tone.rms, tone.hz);
  // The recorder places app audio by these times.
  EXPECT_EQ(unstamped, 0);
  EXPECT_GE(captured.size() / 2, static_cast<std::size_t>(kRate));
  // The engine mixes in floating point at full volume: the level comes back
  // within a few per cent.
  EXPECT_NEAR(tone.peak, kToneAmplitude, kToneAmplitude * 0.05);
  EXPECT_NEAR(tone.rms, kToneAmplitude / std::sqrt(2.0), kToneAmplitude * 0.05);
  EXPECT_NEAR(tone.hz, kToneHz, kToneHz * 0.01);
}

// A recording of the tone player through the recorder itself: the real
// capture platform and writer, read back from the file.
class RecordingTest : public RealWindowsTest {
 protected:
  void SetUp() override {
    if (!HaveMicrophone()) {
      GTEST_SKIP() << "no microphone on this machine: a recording needs one";
    }
    ASSERT_EQ(media_foundation_.started(), S_OK);
  }

  MediaFoundationScope media_foundation_;
};

TEST_F(RecordingTest, ThreeSecondsOfAToneReadBackAsAac) {
  TonePlayer player(milliseconds(8000), milliseconds(0), folder_ / "recording.report");
  const auto not_playing = player.WaitUntilPlaying();
  ASSERT_FALSE(not_playing) << *not_playing;

  const std::filesystem::path file = folder_ / "three_seconds.m4a";
  auto platform = CreateWin32CapturePlatform();
  const MutedMicrophone muted;
  ASSERT_TRUE(muted.muted()) << "the microphone could not be muted: it would hear the tone";
  {
    CaptureSession session(*platform);
    const Hresult started = session.Start(player.process_id(), file.wstring());
    ASSERT_EQ(started, kSOk) << "start: " << FormatHresult(started);
    std::this_thread::sleep_for(milliseconds(3000));
    EXPECT_EQ(session.Stop(), kSOk);
  }

  const FileContents contents = ReadBack(file);
  ASSERT_EQ(contents.status, S_OK) << FormatHresult(contents.status);
  const double kbits = static_cast<double>(contents.bytes) * 8 / contents.seconds / 1000;
  const Signal tone = Measure(contents.pcm, kRate / 2, contents.pcm.size());
  std::printf(
      "file: %.3f s, %u Hz, %u channels, %ju bytes (%.0f kbit/s); decoded %zu frames: peak %d, "
      "rms %.0f, %.1f Hz\n",
      contents.seconds, contents.rate, contents.channels, contents.bytes, kbits,
      contents.pcm.size() / 2, tone.peak, tone.rms, tone.hz);
  EXPECT_NEAR(contents.seconds, 3.0, 0.3);
  EXPECT_TRUE(contents.subtype == MFAudioFormat_AAC);
  EXPECT_EQ(contents.rate, 48000u);
  EXPECT_EQ(contents.channels, 2u);
  // 192 kbit/s and the container's few bytes.
  EXPECT_NEAR(kbits, 192, 192 * 0.15);
  EXPECT_NEAR(static_cast<double>(contents.pcm.size()) / 2 / kRate, contents.seconds, 0.1);
  // The microphone is muted, so the mix is the app's tone through the
  // encoder: its pitch, and its level within what AAC at 192 kbit/s keeps.
  EXPECT_NEAR(tone.hz, kToneHz, kToneHz * 0.02);
  EXPECT_NEAR(tone.peak, kToneAmplitude, kToneAmplitude * 0.1);
  EXPECT_NEAR(tone.rms, kToneAmplitude / std::sqrt(2.0), kToneAmplitude * 0.15);
}

// Frames a journal child (test_helpers/journal_record_child_win.cc) has
// mixed so far: its log holds [frames][samples] per chunk.
std::uint64_t FramesMixed(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::uint64_t total = 0;
  std::uint32_t frames = 0;
  while (in.read(reinterpret_cast<char*>(&frames), sizeof frames) &&
         in.seekg(static_cast<std::streamoff>(frames) * 4, std::ios::cur)) {
    total += frames;
  }
  return total;
}

// A recording ended with TerminateProcess after 3 s: its .m4a has no index
// and no player opens it. The next start rebuilds it from the journal, with
// the real writer, and the source reader reads the tone back.
TEST_F(RecordingTest, ATerminatedRecordingIsRebuiltAtTheNextStart) {
  TonePlayer player(milliseconds(20000), milliseconds(0), folder_ / "terminated.report");
  const auto not_playing = player.WaitUntilPlaying();
  ASSERT_FALSE(not_playing) << *not_playing;
  const std::filesystem::path file = folder_ / "terminated.m4a";
  // The child records the default microphone: muted, it cannot add the
  // loudspeaker's tone to the app's.
  const MutedMicrophone muted;
  ASSERT_TRUE(muted.muted()) << "the microphone could not be muted: it would hear the tone";
  {
    test_support::ChildProcess child(
        ExecutableFolder() + L"rizazuvo_journal_record_child.exe",
        {L"real", folder_.wstring(), file.wstring(), std::to_wstring(player.process_id())});
    ASSERT_TRUE(child.started());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (FramesMixed(folder_ / "reference.bin") < 3 * kRate) {
      ASSERT_TRUE(child.running()) << "the recording did not start";
      ASSERT_LT(Clock::now(), deadline);
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(child.Terminate());
  }
  EXPECT_NE(ReadBack(file).status, S_OK) << "a terminated recording's file should not open";

  auto platform = CreateWin32CapturePlatform();
  std::unique_ptr<JournalFileSystem> files = CreateJournalFileSystem();
  RecorderJournals journals(*platform, {files.get(), (folder_ / "journals").wstring(), {}});
  const std::vector<RecoveryReport> reports = journals.recovery().WaitUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, RecoveryOutcome::kReplaced);

  const FileContents contents = ReadBack(file);
  ASSERT_EQ(contents.status, S_OK) << FormatHresult(contents.status);
  EXPECT_TRUE(contents.subtype == MFAudioFormat_AAC);
  // The tone, in 100 ms windows.
  std::size_t tone_frames = 0;
  for (std::size_t first = 0; first + 4800 <= contents.pcm.size() / 2; first += 4800) {
    const Signal window = Measure(contents.pcm, first, 4800);
    if (window.peak >= kToneAmplitude * 0.8 && std::abs(window.hz - kToneHz) < kToneHz * 0.05) {
      tone_frames += 4800;
    }
  }
  std::printf("rebuilt: %.3f s, %zu frames decoded, %.1f s of the tone\n", contents.seconds,
              contents.pcm.size() / 2, static_cast<double>(tone_frames) / kRate);
  EXPECT_GE(tone_frames, 2u * kRate);
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "journals"));
}

// Drains `stream` for `duration`, appending its frames to `captured`;
// `also` (may be null) is drained beside it and dropped.
void CaptureFor(CaptureStream& stream, WaitableEvent& ready, CaptureStream* also,
                milliseconds duration, std::vector<std::int16_t>* captured) {
  const auto drain = [](CaptureStream& from, std::vector<std::int16_t>* into) {
    std::uint32_t packet = 0;
    while (Succeeded(from.GetNextPacketSize(&packet)) && packet > 0) {
      const std::uint8_t* data = nullptr;
      std::uint32_t frames = 0;
      std::uint32_t flags = 0;
      std::uint64_t position = 0;
      std::uint64_t time = 0;
      if (Failed(from.GetBuffer(&data, &frames, &flags, &position, &time))) return;
      if (into != nullptr) {
        const auto* samples = reinterpret_cast<const std::int16_t*>(data);
        if (data == nullptr || (flags & kBufferFlagsSilent) != 0) {
          into->insert(into->end(), frames * 2u, 0);
        } else {
          into->insert(into->end(), samples, samples + frames * 2u);
        }
      }
      from.ReleaseBuffer(frames);
    }
  };
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    ready.TimedWait(milliseconds(20));
    drain(stream, captured);
    if (also != nullptr) drain(*also, nullptr);
  }
}

// The page "Using the Communication Device" says that a stream opened on
// the default communication device is a communication stream, and that the
// default ducking (other streams lowered by 80 %, about 14 dB) happens
// "when a communication stream is opened or closed for rendering or
// capturing streams" (learn.microsoft.com/windows/win32/coreaudio/using-the-communication-device).
// With one microphone, the default console capture device the recorder
// opens is also the default communication device: its stream may be such
// a stream. This measures the app's tone in its loopback stream before the
// microphone opens and while it is open, and fails on a drop of more than
// 3 dB: a recording must not lower the app it records (nor any other).
const char kDuckingPage[] =
    "learn.microsoft.com/windows/win32/coreaudio/using-the-communication-device";

TEST_F(RecordingTest, AppLevelBeforeAndAfterTheMicrophoneOpens) {
  TonePlayer player(milliseconds(6000), milliseconds(0), folder_ / "ducking.report");
  const auto not_playing = player.WaitUntilPlaying();
  ASSERT_FALSE(not_playing) << *not_playing;
  // The microphone is left as it is: only the loopback is measured, and a
  // muted endpoint might not open a stream the way a user's does.

  auto platform = CreateWin32CapturePlatform();
  std::unique_ptr<WaitableEvent> app_ready;
  std::unique_ptr<WaitableEvent> mic_ready;
  ASSERT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &app_ready), kSOk);
  ASSERT_EQ(WaitableEvent::Create(WaitableEvent::ResetPolicy::kAutomatic, &mic_ready), kSOk);
  std::unique_ptr<CaptureStream> app;
  const Hresult activated = platform->ActivateProcessLoopback(
      player.process_id(), kAppLoopbackClientSettings, milliseconds(10000), *app_ready, &app);
  ASSERT_EQ(activated, kSOk) << "process-loopback activation: " << FormatHresult(activated);
  ASSERT_EQ(app->Start(), kSOk);

  std::vector<std::int16_t> before;
  CaptureFor(*app, *app_ready, nullptr, milliseconds(1500), &before);
  std::unique_ptr<CaptureStream> mic;
  const Hresult opened = platform->OpenMicrophone(kMicrophoneClientSettings, *mic_ready, &mic);
  ASSERT_EQ(opened, kSOk) << "microphone: " << FormatHresult(opened);
  ASSERT_EQ(mic->Start(), kSOk);
  std::vector<std::int16_t> after;
  // Ducking fades in over a moment: the first half second is left out.
  CaptureFor(*app, *app_ready, mic.get(), milliseconds(500), nullptr);
  CaptureFor(*app, *app_ready, mic.get(), milliseconds(1500), &after);
  mic->Stop();
  app->Stop();

  const Signal tone_before = Measure(before, kRate / 10, before.size());
  const Signal tone_after = Measure(after, 0, after.size());
  // A tone gone altogether is the deepest drop there is.
  const double change_db = tone_before.rms > 0 && tone_after.rms > 0
                               ? 20 * std::log10(tone_after.rms / tone_before.rms)
                               : -200.0;
  std::printf(
      "ducking: app tone rms %.0f before the microphone opened, %.0f while it is open "
      "(%+.1f dB)\n",
      tone_before.rms, tone_after.rms, change_db);
  EXPECT_GE(tone_before.frames, static_cast<std::size_t>(kRate));
  EXPECT_GE(tone_after.frames, static_cast<std::size_t>(kRate));
  EXPECT_NEAR(tone_before.hz, kToneHz, kToneHz * 0.01);
  EXPECT_NEAR(tone_after.hz, kToneHz, kToneHz * 0.01);
  EXPECT_NEAR(tone_before.rms, kToneAmplitude / std::sqrt(2.0), kToneAmplitude * 0.05);
  EXPECT_GE(change_db, -3.0)
      << "the app's tone dropped " << -change_db
      << " dB once the recorder's microphone stream opened: Windows ducked it. The page "
         "\"Using the Communication Device\" ("
      << kDuckingPage
      << ") says a stream opened on the default communication device is a communication "
         "stream, and that the default ducking happens \"when a communication stream is opened "
         "or closed for rendering or capturing streams\". Check the Communications tab of the "
         "Sound control panel (mmsys.cpl): with \"Do nothing\" chosen no drop should remain. "
         "What follows for the recorder: docs/recorder.md, \"Other apps get quieter while "
         "recording\".";
}

// How far the encoder and the reader shift audio in a file: a step written
// at a known frame through the real writer, read back.
std::optional<double> CodecShiftSeconds(CapturePlatform& platform,
                                        const std::filesystem::path& file) {
  constexpr std::size_t kStepFrame = kRate;  // after 1 s of silence
  std::unique_ptr<MediaWriter> writer;
  if (Failed(platform.CreateMediaWriter(file.wstring(), kAacWriterFormat, &writer))) {
    return std::nullopt;
  }
  std::vector<std::int16_t> chunk(4800 * 2);
  for (std::size_t start = 0; start < 2 * kRate; start += 4800) {
    for (std::size_t i = 0; i < 4800; ++i) {
      const std::size_t frame = start + i;
      const double value =
          frame < kStepFrame
              ? 0
              : kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz *
                                          static_cast<double>(frame - kStepFrame) / kRate);
      chunk[2 * i] = chunk[2 * i + 1] = static_cast<std::int16_t>(std::lround(value));
    }
    if (Failed(writer->WriteSample(chunk.data(), 4800, start * 10000000 / kRate,
                                   4800ull * 10000000 / kRate))) {
      return std::nullopt;
    }
  }
  if (Failed(writer->Finalize())) return std::nullopt;
  writer.reset();
  const auto onset = Onset(ReadBack(file).pcm);
  if (!onset) return std::nullopt;
  return (static_cast<double>(*onset) - static_cast<double>(kStepFrame)) / kRate;
}

// The file's time axis is the microphone's: the app's tone must begin in
// it when it began on the counter, measured from the capture time of the
// microphone's first frame. Where the loopback takes the tone, between the
// player's write and the device playing it, is documented nowhere, and the
// loopback client has no GetStreamLatency to ask; so the test prints the
// measured offset of the loopback's stamps from the player's clock, and
// keeps its bounds fixed: from the player's own render-stream latency
// (IAudioClient::GetStreamLatency of its stream) earlier, to on time, with
// 5 ms margin either side for the stamps' jitter (about 1 ms measured on
// real capture stamps) and the onset detector's half-amplitude threshold
// (under 1 ms at 440 Hz). A tone placed by arrival instead of capture time,
// or off by a packet's 10 ms, falls outside.
TEST_F(RecordingTest, TheAppsToneBeginsInTheFileWhenItBeganOnTheMicrophonesClock) {
  auto real = CreateWin32CapturePlatform();
  TonePlayer player(milliseconds(1500), milliseconds(1500), folder_ / "aligned.report");
  const auto not_playing = player.WaitUntilPlaying();
  ASSERT_FALSE(not_playing) << *not_playing;
  const std::filesystem::path file = folder_ / "aligned.m4a";
  ObservedPlatform platform(*real);
  const MutedMicrophone muted;
  ASSERT_TRUE(muted.muted()) << "the microphone could not be muted: it would hear the tone";
  {
    CaptureSession session(platform);
    const Hresult started = session.Start(player.process_id(), file.wstring());
    ASSERT_EQ(started, kSOk) << "start: " << FormatHresult(started);
    std::this_thread::sleep_for(milliseconds(3000));
    EXPECT_EQ(session.Stop(), kSOk);
  }
  const auto shift = CodecShiftSeconds(*real, folder_ / "codec_shift.m4a");
  ASSERT_TRUE(shift) << "the writer's own file could not be written or read back";
  const auto timing = player.Report();
  ASSERT_TRUE(timing);
  ASSERT_GT(platform.first_mic_time.load(), 0u);
  const auto mic_origin = static_cast<std::int64_t>(platform.first_mic_time.load());
  const double expected = static_cast<double>(timing->onset - mic_origin) / 1e7 + *shift;
  ASSERT_GT(expected, 0.1) << "the tone began before the recording: the test needs a longer lead";

  const FileContents contents = ReadBack(file);
  ASSERT_EQ(contents.status, S_OK) << FormatHresult(contents.status);
  const auto onset = Onset(contents.pcm);
  ASSERT_TRUE(onset) << "the tone is not in the file";
  const double found = static_cast<double>(*onset) / kRate;
  const double latency = static_cast<double>(timing->latency) / 1e7;
  std::printf("onset: expected %.4f s (codec shift %.4f s), found %.4f s; player latency %.4f s\n",
              expected, *shift, found, latency);
  if (platform.app_tone_time != 0) {
    std::printf("loopback stamps the tone %+.4f s from the player's clock\n",
                static_cast<double>(static_cast<std::int64_t>(platform.app_tone_time.load()) -
                                    timing->onset) /
                    1e7);
  }
  EXPECT_GE(found, expected - latency - 0.005);
  EXPECT_LE(found, expected + 0.005);
}

// A Store app: its frame belongs to ApplicationFrameHost.exe, its content
// to the app's own process, which is the one the listing must offer, shown
// or minimised.
struct StoreAppWindow {
  DWORD process_id = 0;
  std::wstring title;
  std::wstring image;
};

std::optional<StoreAppWindow> FindStoreApp(const std::vector<std::wstring>& images) {
  struct Search {
    const std::vector<std::wstring>* images;
    std::optional<StoreAppWindow> found;
  } search{&images, std::nullopt};
  EnumWindows(
      [](HWND frame, LPARAM context) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(context);
        wchar_t class_name[257] = {};
        GetClassNameW(frame, class_name, 257);
        if (std::wstring(class_name) != L"ApplicationFrameWindow") return TRUE;
        HWND content = FindWindowExW(frame, nullptr, L"Windows.UI.Core.CoreWindow", nullptr);
        DWORD process_id = 0;
        if (content == nullptr || GetWindowThreadProcessId(content, &process_id) == 0) return TRUE;
        auto windows = CreateWin32WindowSystem();
        const std::wstring image = ProcessImageFileName(*windows, process_id);
        for (const std::wstring& wanted : *s.images) {
          if (_wcsicmp(image.c_str(), wanted.c_str()) == 0) {
            wchar_t title[512] = {};
            GetWindowTextW(frame, title, 512);
            s.found = StoreAppWindow{process_id, title, image};
            return FALSE;
          }
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The listing by "id", asked again every 100 ms for up to 5 s until it
// holds `process_id`.
std::map<std::string, flutter::ValueMap> ListByIdWithin(DWORD process_id) {
  std::map<std::string, flutter::ValueMap> by_id;
  auto windows = CreateWin32WindowSystem();
  auto processes = CreateWin32ProcessSystem();
  auto sessions = CreateWin32AudioSessionSystem();
  AppAudioSourceLister lister({*windows, *processes, *sessions});
  const auto until = Clock::now() + milliseconds(5000);
  do {
    by_id.clear();
    const flutter::EncodableValue listing = lister.List();
    for (const auto& entry : std::get<flutter::ValueList>(listing)) {
      const auto& map = std::get<flutter::ValueMap>(entry);
      by_id[std::get<std::string>(map.at(flutter::EncodableValue("id")))] = map;
    }
    if (by_id.count(std::to_string(process_id)) != 0) break;
    Sleep(100);
  } while (Clock::now() < until);
  return by_id;
}

TEST_F(RealWindowsTest, StoreAppIsListedAsItsOwnProcess) {
  // Calculator's executable: Windows 10 and Windows 11 name it differently.
  const std::vector<std::wstring> images = {L"CalculatorApp.exe", L"Calculator.exe"};
  std::optional<StoreAppWindow> app = FindStoreApp(images);
  ScopedHandle launcher;
  const bool started_here = !app;
  if (!app) {
    std::wstring command =
        L"explorer.exe shell:AppsFolder\\Microsoft.WindowsCalculator_8wekyb3d8bbwe!App";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info) != FALSE) {
      launcher = ScopedHandle(info.hProcess);
      CloseHandle(info.hThread);
    }
    for (int i = 0; i < 100 && !app; ++i) {
      Sleep(100);
      app = FindStoreApp(images);
    }
  }
  // Whatever the launch left running of its own (Wine's explorer opens a
  // window instead) ends with the test.
  struct EndLauncher {
    ScopedHandle& launcher;
    ~EndLauncher() {
      if (launcher.valid() && WaitForSingleObject(launcher.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(launcher.get(), 0);
      }
    }
  } end_launcher{launcher};
  if (!app) GTEST_SKIP() << "Calculator could not be started as a Store app in 10 s";

  // The frame can still be cloaked while the app launches: the listing is
  // asked again for up to 5 s.
  std::map<std::string, flutter::ValueMap> by_id = ListByIdWithin(app->process_id);
  const auto entry = by_id.find(std::to_string(app->process_id));
  ASSERT_NE(entry, by_id.end()) << "Calculator's own process is not listed";
  const auto text = [&](const char* key) {
    return std::get<std::string>(entry->second.at(flutter::EncodableValue(key)));
  };
  std::printf("listed: %s (%s), id %s\n", text("displayName").c_str(), text("subtitle").c_str(),
              text("id").c_str());
  EXPECT_EQ(text("subtitle"), ToUtf8(app->image.c_str()));
  EXPECT_EQ(text("displayName"), ToUtf8(app->title.c_str()));
  for (const auto& [id, source] : by_id) {
    const auto subtitle = source.find(flutter::EncodableValue("subtitle"));
    if (subtitle == source.end()) continue;
    EXPECT_NE(std::get<std::string>(subtitle->second), "ApplicationFrameHost.exe")
        << "the frame host is offered as a source (id " << id << ")";
  }

  // Minimised, its content window leaves the frame; the frame's app id
  // must still find the app's process.
  HWND frame = FindWindowW(L"ApplicationFrameWindow", app->title.c_str());
  ASSERT_NE(frame, nullptr);
  ShowWindow(frame, SW_MINIMIZE);
  const bool detached = [&] {
    for (int i = 0; i < 50; ++i) {
      if (FindWindowExW(frame, nullptr, L"Windows.UI.Core.CoreWindow", nullptr) == nullptr) {
        return true;
      }
      Sleep(100);
    }
    return false;
  }();
  std::printf("minimised: the content window %s\n",
              detached ? "left its frame" : "stayed in its frame");
  by_id = ListByIdWithin(app->process_id);
  EXPECT_EQ(by_id.count(std::to_string(app->process_id)), 1u)
      << "minimised, Calculator is no longer listed";
  ShowWindow(frame, SW_RESTORE);

  if (started_here) {
    HWND other = nullptr;
    while ((other = FindWindowExW(nullptr, other, L"ApplicationFrameWindow", app->title.c_str()))) {
      PostMessageW(other, WM_CLOSE, 0, 0);
    }
  }
}

// The processes that hold an audio session now, as the listing finds them.
std::vector<std::uint32_t> SessionProcessIds() {
  auto sessions = CreateWin32AudioSessionSystem();
  return AudioSessionProcessIds(*sessions, GetCurrentProcessId());
}

bool HoldsASession(DWORD process_id) {
  const std::vector<std::uint32_t> ids = SessionProcessIds();
  return std::find(ids.begin(), ids.end(), process_id) != ids.end();
}

// Whether the listing offers `process_id`, asked every 100 ms for up to
// 5 s until the answer is `wanted`; its entry when it does.
std::optional<flutter::ValueMap> ListedWithin(DWORD process_id, bool wanted) {
  auto windows = CreateWin32WindowSystem();
  auto processes = CreateWin32ProcessSystem();
  auto sessions = CreateWin32AudioSessionSystem();
  AppAudioSourceLister lister({*windows, *processes, *sessions});
  const std::string id = std::to_string(process_id);
  std::optional<flutter::ValueMap> found;
  const auto until = Clock::now() + milliseconds(5000);
  bool timed = false;
  do {
    found.reset();
    const auto start = Clock::now();
    const flutter::EncodableValue listing = lister.List();
    if (!timed) {
      // What a listing costs on this machine (docs/performance.md#source-listing).
      std::printf("one listing: %.1f ms, %zu entries\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                  std::get<flutter::ValueList>(listing).size());
      timed = true;
    }
    for (const auto& entry : std::get<flutter::ValueList>(listing)) {
      const auto& map = std::get<flutter::ValueMap>(entry);
      if (std::get<std::string>(map.at(flutter::EncodableValue("id"))) == id) found = map;
    }
    if (found.has_value() == wanted) break;
    Sleep(100);
  } while (Clock::now() < until);
  return found;
}

// A player in the notification area: no window, only a render stream. The
// system's mixer lists it by its session; so does the listing, under its
// file name (the helper has no version resource), until it exits.
TEST_F(RealWindowsTest, AWindowlessPlayerIsListedThroughItsAudioSession) {
  TonePlayer player(milliseconds(3000), milliseconds(0), folder_ / "windowless.report");
  const auto not_playing = player.WaitUntilPlaying();
  ASSERT_FALSE(not_playing) << *not_playing;
  ASSERT_TRUE(HoldsASession(player.process_id()))
      << "the player's render stream shows no audio session";

  const std::optional<flutter::ValueMap> entry = ListedWithin(player.process_id(), true);
  ASSERT_TRUE(entry) << "the windowless player is not listed";
  const auto text = [&](const char* key) {
    return std::get<std::string>(entry->at(flutter::EncodableValue(key)));
  };
  std::printf("listed: %s (%s), id %s\n", text("displayName").c_str(), text("subtitle").c_str(),
              text("id").c_str());
  EXPECT_EQ(text("displayName"), "rizazuvo_tone_player");
  EXPECT_EQ(text("subtitle"), "rizazuvo_tone_player.exe");

  ASSERT_TRUE(player.WaitForExitAndLetGo(milliseconds(10000))) << "the player did not end";
  EXPECT_FALSE(ListedWithin(player.process_id(), false)) << "still listed after it exited";
}

// A windowed app that plays through a child, as a browser does: the app is
// listed through its window, and the child is not, since recording the app
// captures its whole tree.
TEST_F(RealWindowsTest, APlayingChildOfAListedAppIsNotListed) {
  test_support::ChildProcess parent(ExecutableFolder() + L"rizazuvo_window_owner_child.exe",
                                    {L"visible:FR playing parent", L"play:5000"});
  ASSERT_TRUE(parent.started());
  // The parent's child, the tone player, from a process snapshot.
  DWORD child = 0;
  for (int i = 0; i < 100 && child == 0; ++i) {
    const ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ParentProcessID == parent.id() &&
          _wcsicmp(entry.szExeFile, L"rizazuvo_tone_player.exe") == 0) {
        child = entry.th32ProcessID;
      }
    }
    if (child == 0) Sleep(50);
  }
  ASSERT_NE(child, 0u) << "the parent did not start the tone player";
  bool playing = false;
  for (int i = 0; i < 50 && !playing; ++i) {
    playing = HoldsASession(child);
    if (!playing) Sleep(100);
  }
  ASSERT_TRUE(playing) << "the child's render stream shows no audio session";

  const std::optional<flutter::ValueMap> listed_parent = ListedWithin(parent.id(), true);
  ASSERT_TRUE(listed_parent) << "the windowed parent is not listed";
  EXPECT_EQ(std::get<std::string>(listed_parent->at(flutter::EncodableValue("displayName"))),
            "FR playing parent");
  EXPECT_FALSE(ListedWithin(child, false)) << "the parent's playing child is listed";
}

}  // namespace
