#include "rizazuvo/signal/residual_suppressor.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kBins = 129;
constexpr int kFrames = 300;

struct Spectra {
  std::vector<float> re = std::vector<float>(kBins), im = std::vector<float>(kBins);
};

Spectra Random(std::mt19937& random, float scale) {
  std::normal_distribution<float> normal(0.0f, scale);
  Spectra s;
  for (std::size_t k = 0; k < kBins; ++k) {
    s.re[k] = normal(random);
    s.im[k] = normal(random);
  }
  return s;
}

// Runs frames of microphone = echo estimate + error, where the error is
// `residual` times the echo estimate plus an unrelated near talker of
// `near` (both relative to an echo estimate of 1, `echo` 0: none), and
// returns the mean low-band gain and the high-band gain of the last frame.
std::pair<float, float> Gains(float echo, float residual, float near) {
  ResidualSuppressor suppressor(kBins);
  std::mt19937 random(4);
  std::vector<float> gains(kBins);
  float high = 0;
  for (int f = 0; f < kFrames; ++f) {
    const Spectra y = Random(random, echo);
    const Spectra n = Random(random, near);
    Spectra d, e;
    for (std::size_t k = 0; k < kBins; ++k) {
      e.re[k] = residual * y.re[k] + n.re[k];
      e.im[k] = residual * y.im[k] + n.im[k];
      d.re[k] = y.re[k] + e.re[k];
      d.im[k] = y.im[k] + e.im[k];
    }
    high = suppressor.Update(d.re.data(), d.im.data(), e.re.data(), e.im.data(), gains.data());
  }
  float mean = 0;
  for (float g : gains) mean += g;
  return {mean / kBins, high};
}

TEST(ResidualSuppressor, NearTalkerAloneIsUntouched) {
  const auto [low, high] = Gains(0.0f, 0.0f, 1.0f);
  EXPECT_EQ(low, 1.0f);
  EXPECT_EQ(high, 1.0f);
}

TEST(ResidualSuppressor, EchoTheFilterLeftIsSuppressed) {
  // A residual coherent with the echo estimate (a room the filter has not
  // learnt yet), -10 dB of it.
  const auto [low, high] = Gains(1.0f, 0.3f, 0.0f);
  EXPECT_LT(low, 0.05f);
  EXPECT_LT(high, 0.05f);
}

TEST(ResidualSuppressor, NearTalkerBesideACancelledEchoKeepsHisVoice) {
  // The filter left -30 dB of the echo; the near talker is as loud as the
  // echo, so 30 dB above what is left of it.
  const auto [low, high] = Gains(1.0f, 0.03f, 1.0f);
  EXPECT_GT(low, 0.8f);
}

}  // namespace
