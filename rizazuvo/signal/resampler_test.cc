#include "rizazuvo/signal/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Samples = std::vector<std::int16_t>;

constexpr double kRate = 48000.0;

// A stereo sine, the right channel a quarter turn behind the left.
Samples Tone(double frequency, double amplitude, std::size_t frames) {
  Samples samples(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(f) / kRate;
    samples[2 * f] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
    samples[2 * f + 1] = static_cast<std::int16_t>(std::lround(amplitude * std::cos(phase)));
  }
  return samples;
}

Samples PullAll(Resampler& resampler) {
  Samples out(resampler.Available() * 2);
  const std::size_t frames = resampler.Pull(out.data(), out.size() / 2);
  out.resize(frames * 2);
  return out;
}

// Signal-to-noise ratio of a resampled tone against the exact tone at the
// positions the resampler read, in dB.
double ToneSnr(double frequency, double step) {
  constexpr double kAmplitude = 16384;
  constexpr std::size_t kFrames = 2 * 48000;
  Resampler resampler;
  resampler.set_step(step);
  const Samples in = Tone(frequency, kAmplitude, kFrames);
  resampler.Push(in.data(), kFrames);
  const Samples out = PullAll(resampler);
  double signal = 0;
  double noise = 0;
  const double w = 2 * std::numbers::pi * frequency / kRate;
  // The first and last frames lean on silence outside the input.
  for (std::size_t k = Resampler::kTaps; k + Resampler::kTaps < out.size() / 2; ++k) {
    const double x = static_cast<double>(k) * resampler.step();
    const double left = kAmplitude * std::sin(w * x);
    const double right = kAmplitude * std::cos(w * x);
    signal += left * left + right * right;
    noise += (out[2 * k] - left) * (out[2 * k] - left) +
             (out[2 * k + 1] - right) * (out[2 * k + 1] - right);
  }
  return 10 * std::log10(signal / noise);
}

TEST(ResamplerTest, TonesComeThroughCleanAtADriftingClocksRatio) {
  struct Case {
    double frequency, step, min_snr_db;
  };
  // 300 ppm either way, the drift of two ordinary audio clocks; and 3 %,
  // which a struggling sound server shows.
  for (const Case& c : {Case{1000, 1.0003, 80}, Case{1000, 1 / 1.0003, 80}, Case{10000, 1.0003, 60},
                        Case{10000, 1 / 1.0003, 60}, Case{1000, 1.03, 80}, Case{10000, 0.97, 60}}) {
    const double snr = ToneSnr(c.frequency, c.step);
    EXPECT_GE(snr, c.min_snr_db) << c.frequency << " Hz at step " << c.step;
    std::printf("[ resampler ] %5.0f Hz at step %.6f: SNR %.1f dB\n", c.frequency, c.step, snr);
  }
}

TEST(ResamplerTest, OutputDoesNotDependOnHowTheInputIsCutUp) {
  const Samples in = Tone(3000, 12000, 5000);
  Resampler whole;
  whole.set_step(1.0003);
  whole.Push(in.data(), 5000);
  const Samples expected = PullAll(whole);

  Resampler pieces;
  pieces.set_step(1.0003);
  Samples out;
  std::size_t at = 0;
  for (std::size_t size : {1, 7, 480, 441, 3, 1000, 2000, 68, 1000}) {
    pieces.Push(in.data() + 2 * at, size);
    at += size;
    const Samples got = PullAll(pieces);
    out.insert(out.end(), got.begin(), got.end());
  }
  ASSERT_EQ(at, 5000u);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(pieces.input_frames(), 5000u);
}

// Silence is skipped, not filtered: an output is silent exactly when none
// of its taps reads sound. A constant level makes every output whose taps
// reach a sound frame non-zero, up to the last tap of each burst's tail.
// The buffer is compacted within the first burst and in the gap.
TEST(ResamplerTest, OnlyOutputsThatReadNoSoundAreSilent) {
  constexpr std::size_t kFirst = 9000;
  constexpr std::size_t kBurst = 300;
  constexpr std::size_t kGap = 20000;
  constexpr std::size_t kSecond = kFirst + kGap;
  Resampler resampler;
  resampler.set_step(1.0 + 1.0 / 1024);  // exact in the resampler's fixed point
  Samples out;
  auto push = [&](const std::int16_t* samples, std::size_t frames) {
    for (std::size_t at = 0; at < frames; at += 480) {
      const std::size_t n = std::min<std::size_t>(480, frames - at);
      resampler.Push(samples == nullptr ? nullptr : samples + 2 * at, n);
      const Samples got = PullAll(resampler);
      out.insert(out.end(), got.begin(), got.end());
    }
  };
  const Samples level(2 * kFirst, 20000);
  const Samples zeros(kGap, 0);
  push(level.data(), kFirst);
  push(zeros.data(), kGap / 2);
  push(nullptr, kGap / 2);
  push(level.data(), kBurst);
  push(nullptr, 1000);
  ASSERT_GT(out.size() / 2, kSecond + kBurst + Resampler::kTaps);
  for (std::size_t k = 0; k < out.size() / 2; ++k) {
    // Output k reads input frames whole - 5 to whole + 6.
    const auto whole = static_cast<long>(k + k / 1024);
    auto reads = [whole](long from, long to) { return whole + 6 >= from && whole - 5 < to; };
    const bool sound = reads(0, kFirst) || reads(kSecond, kSecond + kBurst);
    ASSERT_EQ(out[2 * k] != 0, sound) << k;
    ASSERT_EQ(out[2 * k + 1], out[2 * k]) << k;
  }
}

TEST(ResamplerTest, UnitStepIsTheInputAndSilenceIsSilence) {
  const Samples in = Tone(440, 30000, 1000);
  Resampler resampler;
  resampler.Push(in.data(), 1000);
  const Samples out = PullAll(resampler);
  // The newest frames wait for the input that follows them.
  ASSERT_EQ(out.size() / 2, 1000u - Resampler::kTaps / 2);
  // Past the onset, which leans on the silence before the input, the
  // filter passes the tone within a few parts in 100000.
  for (std::size_t i = 2 * Resampler::kTaps; i < out.size(); ++i) {
    ASSERT_NEAR(out[i], in[i], 3) << i;
  }

  Resampler quiet;
  quiet.set_step(0.97);
  quiet.Push(nullptr, 4800);
  for (std::int16_t s : PullAll(quiet)) ASSERT_EQ(s, 0);
}

TEST(ResamplerTest, ReadPositionAdvancesByTheStepAndSkips) {
  Resampler resampler;
  resampler.set_step(1.25);
  resampler.Push(nullptr, 100);
  Samples out(10 * 2);
  ASSERT_EQ(resampler.Pull(out.data(), 10), 10u);
  EXPECT_DOUBLE_EQ(resampler.read_position(), 12.5);
  resampler.Skip(0.5);
  EXPECT_DOUBLE_EQ(resampler.read_position(), 13.0);
  resampler.Skip(-4);  // never backwards
  EXPECT_DOUBLE_EQ(resampler.read_position(), 13.0);
  // Reading at 13 + 1.25 n needs input up to there plus half the taps.
  EXPECT_EQ(resampler.Available(),
            static_cast<std::size_t>((100 - 1 - Resampler::kTaps / 2 - 13) / 1.25) + 1);

  // At the last readable frame with a fraction: one output frame, not a
  // count that wrapped around.
  Resampler edge;
  edge.Push(nullptr, 20);
  edge.Skip(20 - Resampler::kTaps / 2 - 1 + 0.5);
  EXPECT_EQ(edge.Available(), 1u);
  Samples one(2);
  EXPECT_EQ(edge.Pull(one.data(), 1000), 1u);
  EXPECT_EQ(edge.Available(), 0u);

  // Far past the input: nothing until the input catches up, then the
  // output starts exactly there.
  resampler.Reset();
  resampler.set_step(1.0);
  resampler.Skip(5000);
  const Samples ramp = Tone(100, 20000, 6000);
  resampler.Push(ramp.data(), 3000);
  EXPECT_EQ(resampler.Available(), 0u);
  resampler.Push(ramp.data() + 6000, 3000);
  const Samples late = PullAll(resampler);
  ASSERT_FALSE(late.empty());
  EXPECT_NEAR(late[0], ramp[2 * 5000], 1);
  EXPECT_NEAR(late[1], ramp[2 * 5000 + 1], 1);
}

}  // namespace
