// The whole capture pipeline, worker thread included: two fake streams that
// always have 10 ms packets waiting, the event loop, draining, placing on the
// timeline, resampling the app, mixing, metering, chunking and a writer that
// discards. Reports seconds of audio recorded per second of process CPU time:
// every thread's together, the worker's, the file writer's and the waiting
// main thread's.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "rizazuvo/capture_session.h"
#include "rizazuvo/fake_capture_platform.h"

namespace {

constexpr std::uint32_t kPacketFrames = 480;  // 10 ms
constexpr std::uint64_t kAudioSecondsPerRun = 120;

// What the discarding writers of one run were given, and the wake-up for
// the waiting main thread when the run's target is reached.
class WriteCounter {
 public:
  explicit WriteCounter(std::uint64_t target_frames) : target_frames_(target_frames) {}

  void Add(std::size_t frames) {
    const std::uint64_t total = frames_.fetch_add(frames) + frames;
    if (total >= target_frames_ && total - frames < target_frames_) {
      std::lock_guard<std::mutex> lock(mutex_);
      reached_ = true;
      reached_changed_.notify_all();
    }
  }
  void WaitForTarget() {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_changed_.wait(lock, [this] { return reached_; });
  }
  std::uint64_t frames() const { return frames_.load(); }

 private:
  const std::uint64_t target_frames_;
  std::atomic<std::uint64_t> frames_{0};
  std::mutex mutex_;
  std::condition_variable reached_changed_;
  bool reached_ = false;
};

class DiscardingWriter : public MediaWriter {
 public:
  explicit DiscardingWriter(WriteCounter& counter) : counter_(counter) {}

  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t,
                      std::uint64_t) override {
    benchmark::DoNotOptimize(samples);
    counter_.Add(frames);
    return kSOk;
  }
  Hresult Finalize() override { return kSOk; }

 private:
  WriteCounter& counter_;
};

class DiscardingPlatform : public FakeCapturePlatform {
 public:
  explicit DiscardingPlatform(std::uint64_t target_frames) : counter(target_frames) {}

  Hresult CreateMediaWriter(const Utf16String&, const MediaWriterFormat&,
                            std::unique_ptr<MediaWriter>* writer) override {
    *writer = std::make_unique<DiscardingWriter>(counter);
    return kSOk;
  }

  WriteCounter counter;
};

FakePacket Tone(std::int16_t amplitude) {
  std::vector<std::int16_t> samples(kPacketFrames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>((i / 2) % 96 < 48 ? amplitude : -amplitude);
  }
  return FakePacket::Audio(std::move(samples));
}

// Arguments: packets each stream has waiting per wake-up of the worker;
// whether the packets carry capture times (1: the app's clock 300 ppm fast,
// so that the app is resampled all along; 0: placed by position).
void BM_CapturePipeline(benchmark::State& state) {
  const int packets_per_wake = static_cast<int>(state.range(0));
  const bool timed = state.range(1) != 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    DiscardingPlatform platform(kAudioSecondsPerRun * kSampleRate);
    platform.mic.SetEndless(Tone(9000), packets_per_wake,
                            timed ? std::optional<double>(0.0) : std::nullopt);
    platform.app.SetEndless(Tone(7000), packets_per_wake,
                            timed ? std::optional<double>(300.0) : std::nullopt);
    CaptureSession session(platform);
    if (Failed(session.Start(1, ToUtf16("bench.m4a")))) {
      state.SkipWithError("the session did not start");
      return;
    }
    platform.counter.WaitForTarget();
    // Stopping drains what is in flight and finalises; the frames written
    // by then are the run's output.
    session.Stop();
    frames += platform.counter.frames();
  }
  const double audio_seconds = static_cast<double>(frames) / kSampleRate;
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_CapturePipeline)
    ->ArgNames({"packets_per_wake", "timed"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Args({10, 1})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
