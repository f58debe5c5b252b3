#include "rizazuvo/signal/real_fft.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::complex<double>> DirectDft(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * t % n) /
                           static_cast<double>(n);
      sum += static_cast<double>(x[t]) * std::polar(1.0, angle);
    }
    out[k] = sum;
  }
  return out;
}

class RealFftSizes : public testing::TestWithParam<std::size_t> {};

TEST_P(RealFftSizes, ForwardMatchesDirectDftAndInverseRestores) {
  const std::size_t n = GetParam();
  std::mt19937 random(static_cast<unsigned>(n));
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = uniform(random);
  RealFft fft(n);
  ASSERT_EQ(fft.bins(), n / 2 + 1);
  std::vector<float> re(fft.bins()), im(fft.bins());
  fft.Forward(x.data(), re.data(), im.data());
  const auto expected = DirectDft(x);
  // Single precision: errors grow like log n times the rounding of a sum of
  // n terms of magnitude 1.
  const double tolerance = 2e-6 * std::sqrt(static_cast<double>(n)) * std::log2(n) * 4;
  for (std::size_t k = 0; k < fft.bins(); ++k) {
    EXPECT_NEAR(re[k], expected[k].real(), tolerance) << "bin " << k;
    EXPECT_NEAR(im[k], expected[k].imag(), tolerance) << "bin " << k;
  }
  std::vector<float> back(n);
  fft.Inverse(re.data(), im.data(), back.data());
  for (std::size_t t = 0; t < n; ++t)
    EXPECT_NEAR(back[t] / static_cast<float>(n), x[t], 1e-5) << "sample " << t;
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, RealFftSizes, testing::Values(4, 8, 16, 64, 256, 1024));

// A pure tone lands in its own bin only: catches twiddles of the wrong sign
// or bins mirrored around n/4, which random data shows only as noise.
TEST(RealFft, ToneLandsInItsBin) {
  constexpr std::size_t kSize = 512;
  RealFft fft(kSize);
  for (std::size_t bin : {std::size_t{1}, std::size_t{37}, std::size_t{128}, std::size_t{255}}) {
    std::vector<float> x(kSize);
    for (std::size_t t = 0; t < kSize; ++t)
      x[t] = static_cast<float>(
          std::sin(2.0 * std::numbers::pi * static_cast<double>(bin * t) / kSize));
    std::vector<float> re(fft.bins()), im(fft.bins());
    fft.Forward(x.data(), re.data(), im.data());
    for (std::size_t k = 0; k < fft.bins(); ++k) {
      const double magnitude = std::hypot(re[k], im[k]);
      if (k == bin) {
        EXPECT_NEAR(im[k], -static_cast<double>(kSize) / 2, 1e-2);
      } else {
        EXPECT_LT(magnitude, 1e-2) << "bin " << k << " for a tone in bin " << bin;
      }
    }
  }
}

}  // namespace
