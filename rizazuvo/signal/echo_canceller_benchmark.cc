// Echo canceller figures: CPU time per second of audio for a microphone with
// two equal channels (the common case), one with two different channels,
// and no echo at all (headphones), with speech from the far end and the
// near end through a laptop-like room. Memory: the canceller's allocations
// do not grow with the length of the recording (its buffers are sized once).
// And what one move of the room's model costs.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "rizazuvo/signal/adaptive_filter.h"
#include "rizazuvo/signal/echo_canceller.h"
#include "rizazuvo/signal/testing/echo_room.h"
#include "rizazuvo/signal/testing/speech.h"

namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kSeconds = 10;
constexpr std::size_t kCall = 480;  // 10 ms, as the capture thread hands it over

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::int16_t Quantise(float v) {
  return static_cast<std::int16_t>(std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f));
}

struct Signals {
  std::vector<std::int16_t> mic, app;
};

// Far end all the time, the near talker in the second half.
Signals MakeSignals(bool distinct, bool echo) {
  constexpr std::size_t kFrames = kSeconds * kRate;
  const auto far = Speech(Talker::kFar, kFrames, -20);
  const auto near = Speech(Talker::kNear, kFrames, -25);
  Signals s{std::vector<std::int16_t>(2 * kFrames), std::vector<std::int16_t>(2 * kFrames)};
  for (std::size_t i = 0; i < kFrames; ++i) s.app[2 * i] = s.app[2 * i + 1] = Quantise(far[i]);
  EchoRoomConfig config;
  config.distinct_channels = distinct;
  config.drive = 1.0;
  EchoRoom room(config);
  std::vector<float> e(2 * kFrames, 0.0f), noise(2 * kFrames);
  if (echo) room.Play(s.app.data(), kFrames, e.data());
  room.Noise(kFrames, noise.data());
  for (std::size_t i = 0; i < 2 * kFrames; ++i)
    s.mic[i] = Quantise((i / 2 >= kFrames / 2 ? near[i / 2] : 0.0f) + e[i] + noise[i]);
  return s;
}

void Run(benchmark::State& state, bool distinct, bool echo, bool shift = false) {
  const Signals s = MakeSignals(distinct, echo);
  std::vector<std::int16_t> out(2 * (kCall + EchoCanceller::kLatencyFrames));
  EchoCanceller canceller;
  const std::size_t frames = s.mic.size() / 2;
  double total_cpu = 0;
  for (auto _ : state) {
    const double start = CpuSeconds();
    for (std::size_t done = 0; done + kCall <= frames; done += kCall) {
      if (shift) canceller.ShiftReference(0.01);
      canceller.Process(s.mic.data() + 2 * done, s.app.data() + 2 * done, out.data(), kCall);
    }
    const double cpu = CpuSeconds() - start;
    total_cpu += cpu;
    state.SetIterationTime(cpu);
    benchmark::DoNotOptimize(out.data());
  }
  // Milliseconds of CPU per second of audio, and seconds of audio per CPU second.
  const double audio = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_audio_s"] = 1000.0 * total_cpu / audio;
  state.counters["audio_s_per_cpu_s"] = audio / total_cpu;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

void BM_EchoCancellerEqualChannels(benchmark::State& state) { Run(state, false, true); }
void BM_EchoCancellerDistinctChannels(benchmark::State& state) { Run(state, true, true); }
void BM_EchoCancellerNoEcho(benchmark::State& state) { Run(state, false, false); }
// The mixer steering the reference before every call: the model is moved
// once per block.
void BM_EchoCancellerShiftEveryCall(benchmark::State& state) { Run(state, false, true, true); }

// One move of a learnt room model (the canceller's 26 partitions) by
// range(0) hundredths of a sample: a slide's small steps, a fraction, and
// whole samples.
void BM_RoomModelMove(benchmark::State& state) {
  AdaptiveFilter filter(26);
  ReferenceHistory reference(30);
  std::vector<float> block(AdaptiveFilter::kBlock), mic(AdaptiveFilter::kBlock),
      echo(AdaptiveFilter::kBlock), error(AdaptiveFilter::kBlock);
  const auto far = Speech(Talker::kFar, 200 * AdaptiveFilter::kBlock, -20);
  for (std::size_t b = 0; b < 200; ++b) {
    std::copy_n(far.begin() + static_cast<std::ptrdiff_t>(b * AdaptiveFilter::kBlock),
                AdaptiveFilter::kBlock, block.begin());
    reference.Push(block.data());
    for (std::size_t t = 0; t < AdaptiveFilter::kBlock; ++t) mic[t] = 0.5f * block[t];
    filter.Process(reference, 0, mic.data(), echo.data(), error.data(), true);
  }
  const double samples = static_cast<double>(state.range(0)) / 100;
  bool back = false;
  for (auto _ : state) {
    filter.Advance(back ? -samples : samples);
    back = !back;
  }
}

BENCHMARK(BM_RoomModelMove)->Arg(2)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoCancellerEqualChannels)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoCancellerDistinctChannels)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoCancellerNoEcho)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoCancellerShiftEveryCall)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
