// A recording whose worker is held up for half a second, against Wine's
// real microphone: the time the microphone lost while nobody read it comes
// back as silence of the same length in the file, instead of the stream
// simply going on late. The process loopback, which Wine lacks, and the
// writer are the test's own; the loopback is what holds the worker up (the
// writer has a thread of its own, and a slow write holds up nothing).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/channel/windows_platform.h"

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kFramesPerMs = 48;

// Keeps the microphone's channel. Once the worker has taken `hold_after`
// of the microphone, its next poll of the loopback takes `hold` (the
// writer's thread lags the worker, so the worker's count says where the
// file stands when the stall begins).
class StallingWriter : public MediaWriter {
 public:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> left;
    std::size_t first_sound = SIZE_MAX;  // frame of the first non-zero sample
    std::size_t held_at = SIZE_MAX;      // microphone frames taken when the stall began
    std::size_t mic_frames = 0;          // microphone frames the worker has taken
    std::size_t hold_after_frames = 0;
    bool stall_due = false;
    // Each microphone packet's capture time and frames, as the engine told.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> packets;
    // Runs of packets the engine flagged silent, in frames.
    std::vector<std::size_t> silent_runs;
    bool last_silent = false;
  };

  StallingWriter(Record& record, milliseconds hold_after) : record_(record) {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.hold_after_frames = static_cast<std::size_t>(hold_after.count()) * kFramesPerMs;
  }

  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t,
                      std::uint64_t) override {
    std::lock_guard<std::mutex> lock(record_.mutex);
    for (std::size_t f = 0; f < frames; ++f) {
      if (samples[2 * f] != 0 && record_.first_sound == SIZE_MAX) {
        record_.first_sound = record_.left.size();
      }
      record_.left.push_back(samples[2 * f]);
    }
    record_.changed.notify_all();
    return kSOk;
  }
  Hresult Finalize() override { return kSOk; }

 private:
  Record& record_;
};

// A loopback stream of an app that plays nothing: no packets at all. Its
// poll holds the worker up once, when the writer says so.
class QuietLoopback : public CaptureStream {
 public:
  QuietLoopback(StallingWriter::Record& record, milliseconds hold) : record_(record), hold_(hold) {}
  Hresult Start() override { return kSOk; }
  Hresult Stop() override { return kSOk; }
  Hresult GetNextPacketSize(std::uint32_t* frames) override {
    bool stall = false;
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      stall = std::exchange(record_.stall_due, false);
    }
    if (stall) std::this_thread::sleep_for(hold_);
    *frames = 0;
    return kSOk;
  }
  Hresult GetBuffer(const std::uint8_t**, std::uint32_t*, std::uint32_t*, std::uint64_t*,
                    std::uint64_t*) override {
    return static_cast<Hresult>(0x08890001u);  // AUDCLNT_S_BUFFER_EMPTY
  }
  Hresult ReleaseBuffer(std::uint32_t) override { return kSOk; }

 private:
  StallingWriter::Record& record_;
  const milliseconds hold_;
};

// The real microphone stream, noting each packet's time stamp for the test.
class StampNotingStream : public CaptureStream {
 public:
  StampNotingStream(std::unique_ptr<CaptureStream> stream, StallingWriter::Record& record)
      : stream_(std::move(stream)), record_(record) {}
  Hresult Start() override { return stream_->Start(); }
  Hresult Stop() override { return stream_->Stop(); }
  Hresult GetNextPacketSize(std::uint32_t* frames) override {
    return stream_->GetNextPacketSize(frames);
  }
  Hresult GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                    std::uint64_t* device_position, std::uint64_t* time) override {
    const Hresult hr = stream_->GetBuffer(data, frames, flags, device_position, time);
    if (Succeeded(hr)) {
      std::lock_guard<std::mutex> lock(record_.mutex);
      record_.packets.emplace_back(*time, *frames);
      const bool silent = (*flags & 0x2) != 0;  // AUDCLNT_BUFFERFLAGS_SILENT
      if (silent && !record_.last_silent) record_.silent_runs.push_back(0);
      if (silent) record_.silent_runs.back() += *frames;
      record_.last_silent = silent;
      record_.mic_frames += *frames;
      if (record_.held_at == SIZE_MAX && record_.hold_after_frames > 0 &&
          record_.mic_frames >= record_.hold_after_frames) {
        record_.held_at = record_.mic_frames;
        record_.stall_due = true;
      }
    }
    return hr;
  }
  Hresult ReleaseBuffer(std::uint32_t frames) override { return stream_->ReleaseBuffer(frames); }

 private:
  std::unique_ptr<CaptureStream> stream_;
  StallingWriter::Record& record_;
};

// The real COM and microphone; the test's loopback and writer.
class RealMicrophonePlatform : public CapturePlatform {
 public:
  explicit RealMicrophonePlatform(StallingWriter::Record& record) : record_(record) {}

  Hresult InitializeCom() override { return real_->InitializeCom(); }
  void UninitializeCom() override { real_->UninitializeCom(); }
  Hresult StartMediaFoundation() override { return kSOk; }
  void ShutdownMediaFoundation() override {}
  std::unique_ptr<PlatformRegistration> RegisterAudioThread() override {
    return real_->RegisterAudioThread();
  }
  Hresult WatchDefaultMicrophone(WaitableEvent& changed,
                                 std::unique_ptr<PlatformRegistration>* watch) override {
    return real_->WatchDefaultMicrophone(changed, watch);
  }
  Hresult OpenMicrophone(const AudioClientSettings& client, WaitableEvent& ready,
                         std::unique_ptr<CaptureStream>* stream) override {
    std::unique_ptr<CaptureStream> real_stream;
    const Hresult hr = real_->OpenMicrophone(client, ready, &real_stream);
    if (Succeeded(hr))
      *stream = std::make_unique<StampNotingStream>(std::move(real_stream), record_);
    return hr;
  }
  Hresult ActivateProcessLoopback(std::uint32_t, const AudioClientSettings&, milliseconds,
                                  WaitableEvent&, std::unique_ptr<CaptureStream>* stream) override {
    *stream = std::make_unique<QuietLoopback>(record_, milliseconds(500));
    return kSOk;
  }
  Hresult OpenProcessWatch(std::uint32_t process_id,
                           std::unique_ptr<WatchedProcess>* process) override {
    return real_->OpenProcessWatch(process_id, process);
  }
  Hresult CreateMediaWriter(const Utf16String&, const MediaWriterFormat&,
                            std::unique_ptr<MediaWriter>* writer) override {
    *writer = std::make_unique<StallingWriter>(record_, milliseconds(1000));
    return kSOk;
  }

 private:
  StallingWriter::Record& record_;
  std::unique_ptr<CapturePlatform> real_ = CreateWin32CapturePlatform();
};

// Run by the tone's own CTest entry: the microphone plays the session's
// 440 Hz tone, which is never silent for more than a sample, so any run of
// silence in the file is time the recorder put in.
TEST(MicrophoneToneTest, WorkerHeldHalfASecondLeavesHalfASecondOfSilence) {
  if (std::getenv("FR_TONE_SOURCE") == nullptr) GTEST_SKIP() << "FR_TONE_SOURCE unset";
  StallingWriter::Record record;
  RealMicrophonePlatform platform(record);
  CaptureSession session(platform);
  ASSERT_EQ(session.Start(1234, ToUtf16("held.m4a")), kSOk);
  {
    // Until a second of tone after the stall, or give up after 20 s.
    std::unique_lock<std::mutex> lock(record.mutex);
    record.changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return record.held_at != SIZE_MAX &&
             record.left.size() > record.held_at + 1000 * kFramesPerMs;
    });
  }
  session.Stop();

  std::lock_guard<std::mutex> lock(record.mutex);
  ASSERT_NE(record.held_at, SIZE_MAX)
      << "the tone never arrived: " << record.left.size() << " frames";
  // Runs of exact silence after the tone began (the file's end aside).
  struct Silence {
    std::size_t start, length;
  };
  std::vector<Silence> silences;
  std::size_t run = 0;
  for (std::size_t f = record.first_sound; f < record.left.size(); ++f) {
    if (record.left[f] == 0) {
      ++run;
      continue;
    }
    if (run >= kFramesPerMs) silences.push_back({f - run, run});
    run = 0;
  }
  for (const Silence& s : silences) {
    std::printf(
        "silence of %.1f ms at %.1f ms, %.1f ms after the stall began\n",
        static_cast<double>(s.length) / kFramesPerMs, static_cast<double>(s.start) / kFramesPerMs,
        (static_cast<double>(s.start) - static_cast<double>(record.held_at)) / kFramesPerMs);
  }
  // The time the stamps say was lost: each step between one packet's end
  // and the next one's start; the stall's is the largest.
  std::vector<double> lost;
  double lost_ms = 0;
  for (std::size_t i = 1; i < record.packets.size(); ++i) {
    const double step_ms =
        static_cast<double>(record.packets[i].first - record.packets[i - 1].first) / 1e4 -
        record.packets[i - 1].second / 48.0;
    if (step_ms >= 1.0) lost.push_back(step_ms);
    lost_ms = std::max(lost_ms, step_ms);
  }
  std::printf("the stamps say %.1f ms were lost\n", lost_ms);
  // The stall lost half a second but for what the engine held meanwhile
  // (Wine with PulseAudio: 40 to 60 ms).
  EXPECT_GE(lost_ms, 430.0);
  EXPECT_LE(lost_ms, 500.0);
  // A busy machine can lose a few milliseconds of the tone elsewhere too,
  // when the sound server's buffer overruns: every run of silence must be
  // time the stamps say was lost, or packets the engine flagged silent, to
  // within a packet.
  for (std::size_t frames : record.silent_runs) {
    lost.push_back(static_cast<double>(frames) / kFramesPerMs);
  }
  ASSERT_FALSE(silences.empty());
  for (const Silence& s : silences) {
    const double ms = static_cast<double>(s.length) / kFramesPerMs;
    EXPECT_TRUE(std::any_of(lost.begin(), lost.end(),
                            [&](double step_ms) { return std::abs(step_ms - ms) <= 10.0; }))
        << "a silence of " << ms << " ms that no stamp accounts for";
  }
  // The stall's silence is the longest, that time, and sits where the
  // stall was: after what was written and what waited for the app's audio
  // (60 ms) or in the engine when the stall began.
  const Silence& stall = *std::max_element(
      silences.begin(), silences.end(),
      [](const Silence& x, const Silence& y) { return x.length < y.length; });
  EXPECT_NEAR(static_cast<double>(stall.length) / kFramesPerMs, lost_ms, 10.0);
  EXPECT_GE(stall.start, record.held_at);
  EXPECT_LE(stall.start, record.held_at + 150 * kFramesPerMs);
}

}  // namespace
