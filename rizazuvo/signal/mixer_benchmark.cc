// Mixer figures: mixing throughput beside memcpy, the cost of flushing a long
// backlog, the memory a long recording holds when the microphone stalls, and
// over two hours with the echo canceller at work on every frame.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "rizazuvo/signal/chunk_writer.h"
#include "rizazuvo/signal/mixer.h"
#include "rizazuvo/signal/pending_audio.h"

namespace {

constexpr std::size_t kPacketFrames = kSampleRate / 100;  // 10 ms
constexpr std::size_t kBytesPerFrame = kChannels * sizeof(std::int16_t);

class DiscardingWriter : public MediaWriter {
 public:
  explicit DiscardingWriter(Hresult result = kSOk) : result_(result) {}
  Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t,
                      std::uint64_t) override {
    checksum_ += samples[frames * kChannels - 1];
    benchmark::DoNotOptimize(checksum_);
    return result_;
  }
  Hresult Finalize() override { return kSOk; }

 private:
  Hresult result_;
  std::int64_t checksum_ = 0;
};

// One second of loud random stereo audio, so that sums saturate often.
const std::vector<std::int16_t>& Noise() {
  static const std::vector<std::int16_t> noise = [] {
    std::mt19937 random(7);
    std::vector<std::int16_t> samples(kSampleRate * kChannels);
    for (auto& s : samples) s = static_cast<std::int16_t>(random() & 0xFFFF);
    return samples;
  }();
  return noise;
}

// CPU time of this thread: the figures stay comparable on a busy machine.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// (1) One second of both streams mixed, metered and cut into ten 100 ms
// chunks (the last stage alone); only the writing pass is timed.
void BM_MixAndWrite(benchmark::State& state) {
  DiscardingWriter writer;
  std::atomic<double> level{0.0};
  ChunkWriter chunks(&writer, &level);
  PendingAudio mic;
  PendingAudio app;
  const auto& noise = Noise();
  for (auto _ : state) {
    mic.Append(noise.data(), kSampleRate);
    app.Append(noise.data() + kChannels, kSampleRate - 1);
    const double start = CpuSeconds();
    chunks.MixAndWrite(mic, app, kSampleRate);
    state.SetIterationTime(CpuSeconds() - start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSampleRate *
                          kBytesPerFrame);
}
BENCHMARK(BM_MixAndWrite)->UseManualTime();

// (1b) One second through the whole path of a pass: the echo canceller on
// the microphone, then mixing, metering and chunks.
void BM_MixerPass(benchmark::State& state) {
  DiscardingWriter writer;
  std::atomic<double> level{0.0};
  Mixer mixer(&writer, &level);
  const auto& noise = Noise();
  for (auto _ : state) {
    mixer.AppendMic(noise.data(), kSampleRate);
    mixer.AppendApp(noise.data() + kChannels, kSampleRate - 1);
    const double start = CpuSeconds();
    mixer.MixAndWrite(false);
    state.SetIterationTime(CpuSeconds() - start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSampleRate *
                          kBytesPerFrame);
}
BENCHMARK(BM_MixerPass)->UseManualTime();

// The same output bytes copied chunk by chunk from a pending-sized source.
void BM_MemcpyChunks(benchmark::State& state) {
  const auto& noise = Noise();
  std::vector<std::int16_t> chunk(kMaxChunkFrames * kChannels);
  for (auto _ : state) {
    const double start = CpuSeconds();
    for (std::size_t frame = 0; frame < kSampleRate; frame += kMaxChunkFrames) {
      std::memcpy(chunk.data(), noise.data() + frame * kChannels, kMaxChunkFrames * kBytesPerFrame);
      benchmark::DoNotOptimize(chunk.data());
      benchmark::ClobberMemory();
    }
    state.SetIterationTime(CpuSeconds() - start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSampleRate *
                          kBytesPerFrame);
}
BENCHMARK(BM_MemcpyChunks)->UseManualTime();

// (2) The final pass over a backlog of state.range(0) hours in both streams.
void BM_FinalFlush(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0)) * 3600;
  const auto& noise = Noise();
  for (auto _ : state) {
    DiscardingWriter writer;
    std::atomic<double> level{0.0};
    Mixer mixer(&writer, &level);
    for (std::size_t s = 0; s < seconds; ++s) {
      mixer.AppendMic(noise.data(), kSampleRate);
      mixer.AppendApp(noise.data(), kSampleRate);
    }
    const double start = CpuSeconds();
    mixer.MixAndWrite(true);
    state.SetIterationTime(CpuSeconds() - start);
    if (mixer.frames_written() != seconds * kSampleRate) state.SkipWithError("backlog not flushed");
  }
}
BENCHMARK(BM_FinalFlush)->Arg(1)->Arg(2)->Iterations(1)->Repetitions(3)->UseManualTime();

// (3) One hour of 10 ms wake-ups (two hours in the last scenario); returns
// the largest memory the pending audio of every stage held at any point.
enum class Scenario {
  kMicStallsAfterAMinute,
  kAppAheadThreePackets,
  kWriterAlwaysFails,
  kTwoHoursBothDeliver
};

// The pending memory at the first minute, for the last scenario's check
// that it stays flat.
std::size_t g_capacity_at_minute = 0;

std::size_t SimulateHour(Scenario scenario) {
  DiscardingWriter writer(scenario == Scenario::kWriterAlwaysFails ? kEFail : kSOk);
  std::atomic<double> level{0.0};
  Mixer mixer(&writer, &level);
  const auto& noise = Noise();
  const std::size_t hours = scenario == Scenario::kTwoHoursBothDeliver ? 2 : 1;
  const std::size_t wake_ups = hours * 3600 * 100;
  std::size_t peak = 0;
  if (scenario == Scenario::kAppAheadThreePackets) mixer.AppendApp(noise.data(), 3 * kPacketFrames);
  for (std::size_t wake = 0; wake < wake_ups; ++wake) {
    const std::int16_t* packet = noise.data() + (wake % 100) * kPacketFrames * kChannels;
    if (scenario != Scenario::kMicStallsAfterAMinute || wake < 60 * 100) {
      mixer.AppendMic(packet, kPacketFrames);
    }
    // The app's audio half a second apart from the microphone's: no echo of it.
    mixer.AppendApp(noise.data() + ((wake + 50) % 100) * kPacketFrames * kChannels, kPacketFrames);
    if (wake == 60 * 100) g_capacity_at_minute = mixer.pending_capacity_bytes();
    peak = std::max(peak, mixer.pending_capacity_bytes());
    mixer.MixAndWrite(false);
    peak = std::max(peak, mixer.pending_capacity_bytes());
  }
  mixer.MixAndWrite(true);
  return peak;
}

void BM_HourPendingPeak(benchmark::State& state) {
  const auto scenario = static_cast<Scenario>(state.range(0));
  std::size_t peak = 0;
  for (auto _ : state) peak = SimulateHour(scenario);
  state.counters["peak_pending_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["at_minute_MiB"] = static_cast<double>(g_capacity_at_minute) / (1 << 20);
}
BENCHMARK(BM_HourPendingPeak)
    ->ArgName("scenario")
    ->Arg(static_cast<int>(Scenario::kMicStallsAfterAMinute))
    ->Arg(static_cast<int>(Scenario::kAppAheadThreePackets))
    ->Arg(static_cast<int>(Scenario::kWriterAlwaysFails))
    ->Arg(static_cast<int>(Scenario::kTwoHoursBothDeliver))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Keeps every run's figures for the summary after the console output.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Figures& f = figures_[run.run_name.str()];
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      f.best_seconds = f.best_seconds == 0 ? seconds : std::min(f.best_seconds, seconds);
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
    }
  }

  struct Figures {
    double best_seconds = 0;
    std::map<std::string, double> counters;
  };
  const Figures* Find(const std::string& name) const {
    const auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Figures> figures_;
};

const char* ScenarioName(Scenario scenario) {
  switch (scenario) {
    case Scenario::kMicStallsAfterAMinute:
      return "microphone stalls after a minute";
    case Scenario::kAppAheadThreePackets:
      return "both deliver, app 30 ms ahead";
    case Scenario::kWriterAlwaysFails:
      return "writer fails all hour";
    case Scenario::kTwoHoursBothDeliver:
      return "both deliver for two hours";
  }
  return "";
}

// Resident-memory growth measured in a fresh process, so nothing else the
// benchmarks allocated counts.
void PrintResidentGrowth(const std::string& self, Scenario scenario) {
  const std::string command = self + " --rss-child=" + std::to_string(static_cast<int>(scenario));
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return;
  long before = 0;
  long after = 0;
  const int read = std::fscanf(child, "%ld %ld", &before, &after);
  pclose(child);
  if (read == 2) {
    std::printf("  %-34s resident growth %.1f MiB (peak RSS %.1f MiB)\n", ScenarioName(scenario),
                static_cast<double>(after - before) / 1024, static_cast<double>(after) / 1024);
  }
}

long MaxResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The processor the figures come from, and the vector extensions it has
// beside those this build uses: the mix ratio depends on both, so figures
// from different machines are read side by side with this line.
std::string ProcessorLine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string model = "unknown processor";
  std::string flags;
  for (std::string line; std::getline(cpuinfo, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "model name" && model == "unknown processor") model = value;
    if (key == "flags" && flags.empty()) flags = value;
    if (model != "unknown processor" && !flags.empty()) break;
  }
  std::string vectors;
  std::istringstream words(flags);
  for (std::string flag; words >> flag;) {
    if (flag.starts_with("sse") || flag.starts_with("ssse") || flag.starts_with("avx") ||
        flag == "fma" || flag == "neon" || flag == "asimd") {
      vectors += (vectors.empty() ? "" : " ") + flag;
    }
  }
  std::string built = "";
#if defined(__AVX512F__)
  built = "AVX-512";
#elif defined(__AVX2__)
  built = "AVX2";
#elif defined(__AVX__)
  built = "AVX";
#elif defined(__SSE4_2__)
  built = "SSE4.2";
#elif defined(__SSE2__) || defined(_M_X64)
  built = "SSE2";
#else
  built = "no x86 vectors";
#endif
  return model + "; has: " + (vectors.empty() ? "no vector extensions listed" : vectors) +
         "; this build uses: " + built;
}

void PrintSummary(const SummaryReporter& reporter, const std::string& self) {
  std::printf("\nSummary\n");
  std::printf("processor: %s\n", ProcessorLine().c_str());
  const auto* mix = reporter.Find("BM_MixAndWrite/manual_time");
  const auto* copy = reporter.Find("BM_MemcpyChunks/manual_time");
  if (mix != nullptr && copy != nullptr) {
    const double bytes = static_cast<double>(kSampleRate * kBytesPerFrame);
    std::printf(
        "(1) mix+meter+chunk %.2f GB/s, memcpy %.2f GB/s: ratio %.2f (aim >= 0.5); "
        "%.0f s of audio per CPU second\n",
        bytes / mix->best_seconds / 1e9, bytes / copy->best_seconds / 1e9,
        copy->best_seconds / mix->best_seconds, 1.0 / mix->best_seconds);
  }
  const auto* pass = reporter.Find("BM_MixerPass/manual_time");
  if (pass != nullptr) {
    std::printf("(1b) a pass with the echo canceller: %.0f s of audio per CPU second\n",
                1.0 / pass->best_seconds);
  }
  const auto* one = reporter.Find("BM_FinalFlush/1/iterations:1/repeats:3/manual_time");
  const auto* two = reporter.Find("BM_FinalFlush/2/iterations:1/repeats:3/manual_time");
  if (one != nullptr && two != nullptr) {
    std::printf(
        "(2) final flush: 1 h backlog %.3f s, 2 h backlog %.3f s: ratio %.2f (aim <= 2.2)\n",
        one->best_seconds, two->best_seconds, two->best_seconds / one->best_seconds);
  }
  std::printf(
      "(3) one hour of 10 ms wake-ups (aim <= 64 MiB when the microphone stalls), two in the "
      "last (aim: flat after the first minute):\n");
  for (int s = 0; s < 4; ++s) {
    const auto scenario = static_cast<Scenario>(s);
    const auto* peak =
        reporter.Find("BM_HourPendingPeak/scenario:" + std::to_string(s) + "/iterations:1");
    if (peak != nullptr) {
      std::printf("  %-34s pending capacity %.3f MiB at one minute, peak %.3f MiB\n",
                  ScenarioName(scenario), peak->counters.at("at_minute_MiB"),
                  peak->counters.at("peak_pending_MiB"));
    }
    PrintResidentGrowth(self, scenario);
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kChildFlag = "--rss-child=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kChildFlag)) {
    const auto scenario = static_cast<Scenario>(std::atoi(argv[1] + kChildFlag.size()));
    Noise();
    const long before = MaxResidentKb();
    SimulateHour(scenario);
    std::printf("%ld %ld\n", before, MaxResidentKb());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter, std::filesystem::read_symlink("/proc/self/exe").string());
  benchmark::Shutdown();
  return 0;
}
