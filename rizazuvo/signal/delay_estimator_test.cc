#include "rizazuvo/signal/delay_estimator.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/signal/band_split.h"
#include "rizazuvo/signal/real_fft.h"
#include "rizazuvo/signal/testing/speech.h"

namespace {

constexpr std::size_t kBlock = 128;
constexpr std::size_t kBins = kBlock + 1;
constexpr double kRate = 12000;
constexpr std::size_t kMaxLag = 32;

std::vector<float> LowBand(Talker talker, std::size_t samples, double dbfs, std::size_t offset) {
  const auto wide = Speech(talker, samples * 4, dbfs, offset);
  Decimator decimator;
  std::vector<float> low(samples);
  decimator.Process(wide.data(), wide.size(), low.data());
  return low;
}

struct Outcome {
  std::size_t lag;
  bool found;
};

// The microphone hears the reference `delay` samples late, `echo_gain` as
// loud, beside a near talker of `near_gain` and a little noise.
Outcome Estimate(std::size_t delay, float echo_gain, float near_gain, double seconds) {
  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlock);
  const std::size_t n = blocks * kBlock;
  const auto reference = LowBand(Talker::kFar, n, -20, 0);
  const auto near = LowBand(Talker::kNear, n, -20, 48000 * 3);
  std::mt19937 random(9);
  std::normal_distribution<float> noise(0.0f, 3e-4f);
  DelayEstimator estimator(kMaxLag, kBins, 4, 110);
  RealFft fft(2 * kBlock);
  std::vector<float> ref_frame(2 * kBlock), mic_frame(2 * kBlock), re(kBins), im(kBins),
      ref_power(kBins), mic_power(kBins);
  for (std::size_t b = 1; b < blocks; ++b) {
    for (std::size_t t = 0; t < 2 * kBlock; ++t) {
      const std::size_t i = (b - 1) * kBlock + t;
      ref_frame[t] = reference[i];
      mic_frame[t] = (i >= delay ? echo_gain * reference[i - delay] : 0.0f) +
                     near_gain * near[i] + noise(random);
    }
    fft.Forward(ref_frame.data(), re.data(), im.data());
    for (std::size_t k = 0; k < kBins; ++k) ref_power[k] = re[k] * re[k] + im[k] * im[k];
    fft.Forward(mic_frame.data(), re.data(), im.data());
    for (std::size_t k = 0; k < kBins; ++k) mic_power[k] = re[k] * re[k] + im[k] * im[k];
    estimator.Update(ref_power.data(), mic_power.data());
  }
  return {estimator.lag(), estimator.found()};
}

class DelayEstimatorDelays : public testing::TestWithParam<double> {};

TEST_P(DelayEstimatorDelays, FindsTheDelayWithinABlock) {
  const double ms = GetParam();
  const auto delay = static_cast<std::size_t>(ms * kRate / 1000.0);
  const Outcome alone = Estimate(delay, 0.3f, 0.0f, 6);
  EXPECT_TRUE(alone.found);
  EXPECT_NEAR(static_cast<double>(alone.lag), static_cast<double>(delay) / kBlock, 1.0) << ms << " ms";
  // A near talker as loud as the echo beside it does not move it.
  const Outcome talking = Estimate(delay, 0.3f, 0.3f, 8);
  EXPECT_TRUE(talking.found);
  EXPECT_NEAR(static_cast<double>(talking.lag), static_cast<double>(delay) / kBlock, 1.0) << ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(Table, DelayEstimatorDelays,
                         testing::Values(0.0, 10.0, 25.0, 60.0, 120.0, 190.0, 250.0, 300.0));

TEST(DelayEstimator, NoEchoIsNotFound) {
  // Headphones: the microphone hears the near talker and noise only.
  EXPECT_FALSE(Estimate(0, 0.0f, 0.3f, 8).found);
  EXPECT_FALSE(Estimate(0, 0.0f, 0.0f, 8).found);
}

TEST(DelayEstimator, ShiftMovesTheLag) {
  DelayEstimator estimator(kMaxLag, kBins, 4, 110);
  // Trained on a 100-block-long pattern at lag 10 ...
  std::mt19937 random(3);
  std::uniform_real_distribution<float> level(0.01f, 1.0f);
  std::vector<std::vector<float>> history;
  for (int b = 0; b < 400; ++b) {
    std::vector<float> ref(kBins);
    for (auto& v : ref) v = level(random);
    history.push_back(ref);
    const auto& mic = history.size() > 10 ? history[history.size() - 11] : ref;
    estimator.Update(ref.data(), mic.data());
  }
  ASSERT_TRUE(estimator.found());
  ASSERT_EQ(estimator.lag(), 10u);
  // ... the reference moves 3 blocks later: the echo is 3 blocks less late.
  estimator.Shift(3);
  EXPECT_EQ(estimator.lag(), 7u);
  EXPECT_TRUE(estimator.found());
}

}  // namespace
