#include "rizazuvo/signal/band_split.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kFrames = 48000;

// Power of the steady part of `x`, after the filters' start.
double Power(const std::vector<float>& x, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / static_cast<double>(x.size() - from);
}

std::vector<float> Tone(double hz) {
  std::vector<float> x(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i)
    x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
  return x;
}

// Decimating and interpolating gives the input's low band, delayed by kDelay;
// the band above is whatever is left, so the two add up to the input.
std::vector<float> LowBand(const std::vector<float>& x) {
  Decimator decimator;
  Interpolator interpolator;
  std::vector<float> low(kFrames / 4), back(kFrames);
  // In uneven pieces, as a stream.
  decimator.Process(x.data(), 400, low.data());
  decimator.Process(x.data() + 400, kFrames - 400, low.data() + 100);
  interpolator.Process(low.data(), 7, back.data());
  interpolator.Process(low.data() + 7, low.size() - 7, back.data() + 28);
  return back;
}

TEST(BandSplit, PassesTheLowBandWithItsDelayAndStopsTheHighBand) {
  for (double hz : {300.0, 1000.0, 3000.0, 4500.0}) {
    const auto x = Tone(hz);
    const auto low = LowBand(x);
    // Output frame n (written at 4m + 3 + r, m the low-band sample) is the
    // input kDelay frames before; the first low-band sample lands at frame 3.
    std::vector<float> difference(kFrames, 0.0f);
    for (std::size_t n = 1000; n + 3 < kFrames; ++n)
      difference[n] = low[n] - x[n + 3 - band_split::kDelay];
    EXPECT_LT(Power(difference, 1000) / Power(x, 1000), 1e-3) << hz << " Hz";
  }
  for (double hz : {7500.0, 10000.0, 16000.0, 23000.0}) {
    const auto low = LowBand(Tone(hz));
    EXPECT_LT(Power(low, 1000) / Power(Tone(hz), 1000), 1e-4) << hz << " Hz";
  }
}

}  // namespace
