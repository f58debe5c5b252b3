// FFT figures: one forward and one inverse transform of the sizes the echo
// canceller uses.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "rizazuvo/signal/real_fft.h"

namespace {

void BM_RealFftRoundTrip(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  RealFft fft(n);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(n), y(n), re(fft.bins()), im(fft.bins());
  for (auto& v : x) v = uniform(random);
  for (auto _ : state) {
    fft.Forward(x.data(), re.data(), im.data());
    fft.Inverse(re.data(), im.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_RealFftRoundTrip)->Arg(128)->Arg(256)->Arg(512)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
