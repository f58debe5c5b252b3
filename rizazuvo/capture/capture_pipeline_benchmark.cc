// The whole capture pipeline, worker thread included: two fake streams that
// always have 10 ms packets waiting (an app that plays noise all along, a
// microphone with two equal channels that hears it back 25 ms later, so the
// echo canceller works, and adapts, on every frame; or an app that is silent
// and a microphone that hears the room, so the canceller idles),
// the event loop, draining, placing on the timeline, resampling the app,
// cleaning the microphone, mixing, metering, chunking and a writer that
// discards. Reports seconds of audio recorded per second of process CPU time
// (every thread's together: the worker's, the file writer's and the waiting
// main thread's), and the echo canceller alone on the same audio, for its
// share of that time. With the journal, every chunk also goes to a real
// journal file on the disk, as in a recording: the worker copies it into
// the journal's ring, the journal's own thread writes it. A second
// benchmark runs the same with the app's noise in bursts and the
// microphone in a room of 0.7 s reverberation built from geometry.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/test_allocation_hooks.h"
#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/capture/fake_capture_platform.h"
#include "rizazuvo/signal/echo_canceller.h"
#include "rizazuvo/signal/testing/shoebox_room.h"
#include "rizazuvo/journal/journal_file.h"
#include "rizazuvo/journal/recording_journal.h"
#include "rizazuvo/output/recorder_journals.h"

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

// Each stream plays this much audio round and round: longer than any delay
// the canceller searches, so that its echo is found at one lag only.
constexpr std::size_t kSignalFrames = 2 * kSampleRate;
// The loudspeaker's delay (25 ms).
constexpr std::size_t kEchoDelayFrames = 1200;

// Noise, the same on both channels; with `app`, its sound 6 dB down after
// the loudspeaker's delay is heard too.
std::vector<std::int16_t> NoiseSignal(unsigned seed, double deviation,
                                      const std::vector<std::int16_t>* app = nullptr) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, deviation);
  std::vector<std::int16_t> samples(kSignalFrames * 2);
  for (std::size_t f = 0; f < kSignalFrames; ++f) {
    const std::size_t heard = (f + kSignalFrames - kEchoDelayFrames) % kSignalFrames;
    const double echo = app != nullptr ? 0.5 * (*app)[2 * heard] : 0.0;
    samples[2 * f] = samples[2 * f + 1] = static_cast<std::int16_t>(std::lround(echo + noise(random)));
  }
  return samples;
}

// What the app plays.
std::vector<std::int16_t> AppSamples() { return NoiseSignal(1, 3000); }
// The app's noise in bursts, as speech comes: 300 ms on, 200 ms off. The
// band powers of steady noise heard through 0.7 s of reverberation agree
// with the app's too little for the delay search; those of bursts do.
std::vector<std::int16_t> BurstAppSamples() {
  std::vector<std::int16_t> app = AppSamples();
  for (std::size_t f = 0; f < kSignalFrames; ++f) {
    if (f % (kSampleRate / 2) >= kSampleRate * 3 / 10) app[2 * f] = app[2 * f + 1] = 0;
  }
  return app;
}
// What the microphone hears of those bursts in a meeting room built from
// geometry (8 x 5 x 3 m, 0.7 s of reverberation, the loudspeaker 2 m away,
// its echo 6 dB below the app, after the same 25 ms), with the room's noise:
// the canceller's filter reaches only the first 277 ms of it.
std::vector<std::int16_t> LongRoomMicSamples() {
  const std::vector<std::int16_t> app = BurstAppSamples();
  const ShoeboxRoom room{{8.0, 5.0, 3.0}, 0.7};
  std::vector<float> h = ImageSourceResponse(room, FitReflection(room), {1.5, 2.5, 1.2},
                                             {3.3, 2.9, 0.9}, kSampleRate);
  double energy = 0;
  for (float v : h) energy += static_cast<double>(v) * v;
  const auto scale = static_cast<float>(std::sqrt(0.25 / energy));
  // Two rounds of the app, so that the second's echo holds the first's tail.
  std::vector<float> played(2 * kSignalFrames);
  for (std::size_t f = 0; f < played.size(); ++f)
    played[f] = scale * app[2 * ((f + kSignalFrames - kEchoDelayFrames) % kSignalFrames)];
  const std::vector<float> echo = Convolve(played, h);
  std::mt19937 random(2);
  std::normal_distribution<double> noise(0, 300);
  std::vector<std::int16_t> samples(kSignalFrames * 2);
  for (std::size_t f = 0; f < kSignalFrames; ++f) {
    const double v = std::clamp(echo[kSignalFrames + f] + noise(random), -32768.0, 32767.0);
    samples[2 * f] = samples[2 * f + 1] = static_cast<std::int16_t>(std::lround(v));
  }
  return samples;
}
// What the microphone hears: the app's sound and the room's own noise.
std::vector<std::int16_t> MicSamples() {
  const std::vector<std::int16_t> app = AppSamples();
  return NoiseSignal(2, 300, &app);
}
// The microphone's while the app is silent: the room's noise alone.
std::vector<std::int16_t> RoomSamples() { return NoiseSignal(2, 300); }

// A folder of this process's own for the journals, emptied before and after.
class JournalFolder {
 public:
  JournalFolder()
      : path_(std::filesystem::temp_directory_path() /
              ("fr_pipeline_benchmark_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
  }
  ~JournalFolder() { std::filesystem::remove_all(path_); }
  Utf16String path() const { return ToUtf16(path_.string()); }

 private:
  std::filesystem::path path_;
};

// Arguments: packets each stream has waiting per wake-up of the worker;
// whether the packets carry capture times (1: the app's clock 300 ppm fast,
// so that the app is resampled all along; 0: placed by position); whether
// each chunk also goes to the recording's journal; whether the app plays
// (0: it is digitally silent, as an app that plays nothing is, and the
// microphone hears only the room, so the canceller idles).
void RunPipeline(benchmark::State& state, int packets_per_wake, bool timed, bool journal,
                 const std::vector<std::int16_t>& app_samples,
                 const std::vector<std::int16_t>& mic_samples) {
  std::uint64_t frames = 0;
  JournalFolder folder;
  std::unique_ptr<JournalFileSystem> files = CreateJournalFileSystem();
  for (auto _ : state) {
    DiscardingPlatform platform(kAudioSecondsPerRun * kSampleRate);
    platform.mic.SetEndlessSignal(mic_samples, kPacketFrames,
                                  packets_per_wake, timed ? std::optional<double>(0.0) : std::nullopt);
    platform.app.SetEndlessSignal(app_samples, kPacketFrames, packets_per_wake,
                                  timed ? std::optional<double>(300.0) : std::nullopt);
    std::optional<RecorderJournals> journals;
    // Free space is not what is measured here.
    if (journal) journals.emplace(platform, RecorderJournalSettings{files.get(), folder.path(), {.minimum_free_bytes = 0}});
    CaptureSession session(platform, {}, journal ? &*journals : nullptr);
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

void BM_CapturePipeline(benchmark::State& state) {
  const bool app_plays = state.range(3) != 0;
  RunPipeline(state, static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0,
              app_plays ? AppSamples() : std::vector<std::int16_t>(kSignalFrames * 2, 0),
              app_plays ? MicSamples() : RoomSamples());
}
BENCHMARK(BM_CapturePipeline)
    ->ArgNames({"packets_per_wake", "timed", "journal", "app_plays"})
    ->Args({1, 0, 0, 1})
    ->Args({10, 0, 0, 1})
    ->Args({1, 1, 0, 1})
    ->Args({10, 1, 0, 1})
    ->Args({1, 1, 1, 1})
    ->Args({10, 1, 1, 1})
    ->Args({1, 1, 0, 0})
    ->Args({1, 1, 1, 0})
    ->Args({10, 1, 1, 0})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The same pipeline, the app playing, with the microphone in the 0.7 s
// meeting room (LongRoomMicSamples); arguments as above.
void BM_CapturePipelineLongRoom(benchmark::State& state) {
  RunPipeline(state, static_cast<int>(state.range(0)), state.range(1) != 0, false,
              BurstAppSamples(), LongRoomMicSamples());
}
BENCHMARK(BM_CapturePipelineLongRoom)
    ->ArgNames({"packets_per_wake", "timed"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// What the journal costs the worker: chunks of the given frames (480: the
// 10 ms a wake-up of the worker usually mixes; 4800: the largest) appended
// to a journal on a real file, with the bytes each append allocates (none
// may be). An append is only a copy into the ring; the journal's thread
// writes the file meanwhile, and is waited for, untimed, every 50 chunks
// so that the ring never fills.
void BM_JournalAppend(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  JournalFolder folder;
  std::unique_ptr<JournalFileSystem> files = CreateJournalFileSystem();
  std::unique_ptr<RecordingJournal> journal;
  if (Failed(RecordingJournal::Create(*files, folder.path(),
                                      {ToUtf16("/nowhere/bench.m4a"), std::nullopt},
                                      {.minimum_free_bytes = 0}, &journal))) {
    state.SkipWithError("no journal");
    return;
  }
  const std::vector<std::int16_t> chunk(kMaxChunkFrames * 2, 1234);
  namespace hooks = test_allocation_hooks;
  hooks::counted_bytes = 0;
  hooks::counting = true;
  int since_wait = 0;
  for (auto _ : state) {
    journal->Append(chunk.data(), frames);
    if (++since_wait == 50) {
      since_wait = 0;
      state.PauseTiming();
      hooks::counting = false;
      while (journal->frames() < journal->appended_frames() && !journal->stopped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      hooks::counting = true;
      state.ResumeTiming();
    }
  }
  hooks::counting = false;
  if (journal->stopped()) state.SkipWithError("the journal stopped: the ring overflowed");
  state.counters["alloc_bytes_per_chunk"] =
      static_cast<double>(hooks::counted_bytes) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * 4));
  journal->Delete();
}
BENCHMARK(BM_JournalAppend)->ArgName("frames")->Arg(480)->Arg(4800)->Iterations(5000);

// The echo canceller alone, fed the pipeline's packets 10 ms at a time.
void BM_EchoCancellerAlone(benchmark::State& state) {
  const std::vector<std::int16_t> mic = MicSamples();
  const std::vector<std::int16_t> app = AppSamples();
  std::vector<std::int16_t> out((kPacketFrames + EchoCanceller::kLatencyFrames) * 2);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    EchoCanceller canceller;
    for (std::uint64_t f = 0; f < kAudioSecondsPerRun * kSampleRate; f += kPacketFrames) {
      const std::size_t at = 2 * (f % kSignalFrames);
      frames += canceller.Process(mic.data() + at, app.data() + at, out.data(), kPacketFrames);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(static_cast<double>(frames) / kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EchoCancellerAlone)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Keeps each run's rate for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("audio_s_per_cpu_s");
      if (it != run.counters.end()) rates[run.run_name.str()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto alone = reporter.rates.find("BM_EchoCancellerAlone/iterations:3/process_time");
  if (alone != reporter.rates.end() && alone->second > 0) {
    std::printf(
        "\nSummary (aims: >= 200 s of audio per CPU second while the app plays and the canceller "
        "works, >= 100 in the 0.7 s room; >= 1000 with the journal while the app is silent)\n");
    std::printf("echo canceller alone: %.0f s of audio per CPU second\n", alone->second);
    for (const auto& [name, rate] : reporter.rates) {
      if (name == alone->first || rate <= 0) continue;
      // Where the app is resampled the canceller sees other input than alone.
      if (name.find("timed:0") != std::string::npos && name.find("app_plays:1") != std::string::npos) {
        std::printf("%s: %.0f s per CPU second, of which the canceller %.0f %%\n", name.c_str(),
                    rate, 100.0 * rate / alone->second);
      } else {
        std::printf("%s: %.0f s per CPU second\n", name.c_str(), rate);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
