#include "rizazuvo/signal/delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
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
  bool ever_found = false;   // at any block
  bool ever_likely = false;  // at any block
  // The first block at which an echo was likely, and its lag then; the first
  // at which it was found (SIZE_MAX: never).
  std::size_t first_likely = SIZE_MAX, likely_lag = 0, first_found = SIZE_MAX;
};

// Runs the estimator over whole blocks of both low-band signals (equal
// lengths), frames of two blocks as the canceller gives them: the
// microphone's through a sqrt-Hann window, the reference's without.
Outcome EstimateFrom(const std::vector<float>& reference, const std::vector<float>& mic,
                     std::size_t min_lag = 0) {
  const std::size_t blocks = reference.size() / kBlock;
  DelayEstimator estimator(kMaxLag, kBins, 4, 110, min_lag);
  RealFft fft(2 * kBlock);
  std::vector<float> frame(2 * kBlock), re(kBins), im(kBins), ref_power(kBins), mic_power(kBins);
  const auto power = [&](const std::vector<float>& signal, std::size_t b, std::vector<float>& out,
                         bool window) {
    for (std::size_t t = 0; t < 2 * kBlock; ++t) {
      const double w =
          window ? std::sin(std::numbers::pi * static_cast<double>(t) / (2 * kBlock)) : 1;
      frame[t] = static_cast<float>(w) * signal[(b - 1) * kBlock + t];
    }
    fft.Forward(frame.data(), re.data(), im.data());
    for (std::size_t k = 0; k < kBins; ++k) out[k] = re[k] * re[k] + im[k] * im[k];
  };
  Outcome outcome{};
  for (std::size_t b = 1; b < blocks; ++b) {
    power(reference, b, ref_power, false);
    power(mic, b, mic_power, true);
    estimator.Update(ref_power.data(), mic_power.data());
    EXPECT_FALSE(estimator.found() && estimator.likely()) << "block " << b;
    if (estimator.likely() && outcome.first_likely == SIZE_MAX) {
      outcome.first_likely = b;
      outcome.likely_lag = estimator.lag();
    }
    if (estimator.found() && outcome.first_found == SIZE_MAX) outcome.first_found = b;
    outcome.ever_found |= estimator.found();
    outcome.ever_likely |= estimator.likely();
  }
  outcome.lag = estimator.lag();
  outcome.found = estimator.found();
  return outcome;
}

// The microphone hears the reference `delay` samples late, `echo_gain` as
// loud, beside a near talker of `near_gain` and a little noise.
Outcome Estimate(std::size_t delay, float echo_gain, float near_gain, double seconds) {
  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlock);
  const std::size_t n = blocks * kBlock;
  const auto reference = LowBand(Talker::kFar, n, -20, 0);
  const auto near = LowBand(Talker::kNear, n, -20, 48000 * 3);
  std::mt19937 random(9);
  std::normal_distribution<float> noise(0.0f, 3e-4f);
  std::vector<float> mic(n);
  for (std::size_t i = 0; i < n; ++i)
    mic[i] = (i >= delay ? echo_gain * reference[i - delay] : 0.0f) + near_gain * near[i] +
             noise(random);
  return EstimateFrom(reference, mic);
}

// A steady tone of `hz` at `amplitude`, replaced around each whole second by
// a 2 ms pulse: what a test signal or a metronome-like app plays.
std::vector<float> ToneWithPulses(double hz, double amplitude, std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double d = t - std::round(t);
    const double k = std::cos(std::numbers::pi * d / 0.002);
    out[i] = static_cast<float>(
        std::abs(d) < 0.001 ? 0.6 * k * k : amplitude * std::sin(2 * std::numbers::pi * hz * t));
  }
  return out;
}

class DelayEstimatorDelays : public testing::TestWithParam<double> {};

TEST_P(DelayEstimatorDelays, FindsTheDelayWithinABlock) {
  const double ms = GetParam();
  const auto delay = static_cast<std::size_t>(ms * kRate / 1000.0);
  const Outcome alone = Estimate(delay, 0.3f, 0.0f, 6);
  EXPECT_TRUE(alone.found);
  EXPECT_NEAR(static_cast<double>(alone.lag), static_cast<double>(delay) / kBlock, 1.0)
      << ms << " ms";
  // An echo is likely sooner than it is found; the lag then may be a few
  // blocks late, never more than the six the canceller's model starts
  // before a likely lag.
  EXPECT_LT(alone.first_likely, alone.first_found) << ms << " ms";
  EXPECT_GE(static_cast<double>(alone.likely_lag), static_cast<double>(delay) / kBlock - 1.0)
      << ms << " ms";
  EXPECT_LE(static_cast<double>(alone.likely_lag), static_cast<double>(delay) / kBlock + 6.0)
      << ms << " ms";
  // A near talker as loud as the echo beside it does not move it.
  const Outcome talking = Estimate(delay, 0.3f, 0.3f, 8);
  EXPECT_TRUE(talking.found);
  EXPECT_NEAR(static_cast<double>(talking.lag), static_cast<double>(delay) / kBlock, 1.0)
      << ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(Table, DelayEstimatorDelays,
                         testing::Values(0.0, 10.0, 25.0, 60.0, 120.0, 190.0, 250.0, 300.0));

TEST(DelayEstimator, NoEchoIsNotFound) {
  // Headphones: the microphone hears the near talker and noise only.
  for (const float near_gain : {0.3f, 0.0f}) {
    const Outcome outcome = Estimate(0, 0.0f, near_gain, 8);
    EXPECT_FALSE(outcome.ever_found) << near_gain;
    EXPECT_FALSE(outcome.ever_likely) << near_gain;
  }
}

// Two unrelated steady tones whose pulses fall at the same instants (the
// microphone hears no echo): their bits agree about as well at every lag,
// as the pulses' aftermath looks alike at any small shift. That is no delay
// and so no echo, however long it goes on.
TEST(DelayEstimator, SignalsAlikeAtEveryLagHoldNoEcho) {
  const std::size_t n = static_cast<std::size_t>(120 * kRate) / kBlock * kBlock;
  const auto app = ToneWithPulses(1500, 0.05, n);
  const auto own = ToneWithPulses(1000, 0.09, n);
  const Outcome outcome = EstimateFrom(app, own, 1);
  EXPECT_FALSE(outcome.ever_found) << "lag " << outcome.lag;
  EXPECT_FALSE(outcome.ever_likely) << "lag " << outcome.lag;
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

// A found echo ends (headphones plugged in): the microphone hears only
// unrelated sound from block 400 on. Blocks in which the near end is said
// to talk are no evidence; blocks in which the microphone is quiet are,
// and the echo is given up after 3 s of them, not at once.
TEST(DelayEstimator, HoldsAFoundEchoUntilSecondsOfQuietSayItIsGone) {
  struct Case {
    const char* name;
    bool near_quiet;     // after the echo ended
    bool found_at_end;   // after 1000 blocks (6.4 s) more
  };
  for (const Case& c : {Case{"a near talker talks all along", false, true},
                        Case{"the microphone is quiet", true, false}}) {
    DelayEstimator estimator(kMaxLag, kBins, 4, 110);
    std::mt19937 random(4);
    std::uniform_real_distribution<float> level(0.01f, 1.0f);
    std::vector<std::vector<float>> history;
    std::size_t lost_at = 0;
    for (std::size_t b = 0; b < 1400; ++b) {
      std::vector<float> ref(kBins), other(kBins);
      for (auto& v : ref) v = level(random);
      for (auto& v : other) v = level(random);
      history.push_back(ref);
      const bool echo = b < 400;
      const auto& mic = echo ? (history.size() > 10 ? history[history.size() - 11] : ref) : other;
      estimator.Update(ref.data(), mic.data(), echo || c.near_quiet);
      if (b == 399) {
        ASSERT_TRUE(estimator.found()) << c.name;
      }
      if (!estimator.found() && lost_at == 0 && b >= 400) lost_at = b;
    }
    EXPECT_EQ(estimator.found(), c.found_at_end) << c.name;
    if (!c.found_at_end) {
      // Not within the first 3 s; gone once the agreement has decayed to
      // chance's side of the threshold (this perfect echo agreed fully:
      // 0.993^n = 0.12, about 300 blocks) and 3 s of evidence followed.
      EXPECT_GT(lost_at, 400u + 281u) << c.name;
      EXPECT_LT(lost_at, 400u + 300u + 281u + 50u) << c.name;
    }
  }
}

}  // namespace
