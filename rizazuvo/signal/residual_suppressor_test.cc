#include "rizazuvo/signal/residual_suppressor.h"

#include <cmath>
#include <numbers>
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
    high = suppressor.Update(d.re.data(), d.im.data(), e.re.data(), e.im.data(), false,
                             gains.data());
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

// The far end talks alone for a while (the filter left -30 dB of the echo
// and a distortion unrelated to the estimate), then `unrelated` (a near
// talker, or the part of a changed room's echo that a short frame does not
// relate to the estimate) and `change` more of the echo coherent with the
// estimate join it. Returns the mean low-band gain of the last frame and
// whether the suppressor calls it double talk.
struct After {
  float gain;
  bool double_talk;
};
After AfterFarAlone(float unrelated, float change, bool relearning) {
  ResidualSuppressor suppressor(kBins);
  std::mt19937 random(5);
  std::vector<float> gains(kBins);
  for (int f = 0; f < 2 * kFrames; ++f) {
    const bool after = f >= kFrames;
    const Spectra y = Random(random, 1.0f);
    const Spectra distortion = Random(random, 0.1f);
    const Spectra n = Random(random, after ? unrelated : 0.0f);
    const float coherent = 0.03f + (after ? change : 0.0f);
    Spectra d, e;
    for (std::size_t k = 0; k < kBins; ++k) {
      e.re[k] = coherent * y.re[k] + distortion.re[k] + n.re[k];
      e.im[k] = coherent * y.im[k] + distortion.im[k] + n.im[k];
      d.re[k] = y.re[k] + e.re[k];
      d.im[k] = y.im[k] + e.im[k];
    }
    suppressor.Update(d.re.data(), d.im.data(), e.re.data(), e.im.data(), after && relearning,
                      gains.data());
  }
  float mean = 0;
  for (float g : gains) mean += g;
  return {mean / kBins, suppressor.double_talk()};
}
float GainAfterFarAlone(float unrelated, float change, bool relearning) {
  return AfterFarAlone(unrelated, change, relearning).gain;
}

TEST(ResidualSuppressor, NearTalkerQuieterThanTheEchoKeepsHisVoice) {
  // 6 dB below the echo: 80 % of the microphone's power is still coherent
  // with the echo estimate, yet far less than while the far end talked
  // alone. Taken for the far end alone, his power would be learnt as the
  // distortion's and all of it suppressed.
  EXPECT_GT(GainAfterFarAlone(0.5f, 0.0f, false), 0.8f);
}

TEST(ResidualSuppressor, ChangedRoomIsSuppressedWhileTheFilterRelearns) {
  // A changed room leaves less of the microphone coherent with the old
  // estimate than a converged filter does, as a near talker would; the
  // filter's relearning tells them apart.
  EXPECT_LT(GainAfterFarAlone(0.4f, 0.3f, true), 0.1f);
  EXPECT_GT(GainAfterFarAlone(0.4f, 0.3f, false), 0.5f);
}

// Double talk is what the filter must not learn from: a near talker beside
// the echo, but not the far end alone, a room being relearnt or an echo path
// that moved (echo coherent with the estimate left in the error).
TEST(ResidualSuppressor, DoubleTalkIsANearTalkerBesideEchoTheFilterModels) {
  struct Case {
    const char* name;
    float unrelated, change;
    bool relearning, double_talk;
  };
  for (const Case& c : {Case{"near talker", 0.5f, 0.0f, false, true},
                        Case{"far end alone", 0.0f, 0.0f, false, false},
                        Case{"room relearnt", 0.5f, 0.0f, true, false},
                        Case{"echo path moved", 0.5f, 0.3f, false, false}}) {
    EXPECT_EQ(AfterFarAlone(c.unrelated, c.change, c.relearning).double_talk, c.double_talk)
        << c.name;
  }
}

// The far end talks alone (the filter left -20 dB of the echo, most of it
// coherent with the estimate), then a near talker of `near` joins it for
// `frames` frames.
// Whether the last of them is a word's onset.
bool AfterAWordBegins(float near, int frames, bool relearning) {
  ResidualSuppressor suppressor(kBins);
  std::mt19937 random(6);
  std::vector<float> gains(kBins);
  for (int f = 0; f < kFrames + frames; ++f) {
    const bool after = f >= kFrames;
    const Spectra y = Random(random, 1.0f);
    const Spectra distortion = Random(random, 0.03f);
    const Spectra n = Random(random, after ? near : 0.0f);
    Spectra d, e;
    for (std::size_t k = 0; k < kBins; ++k) {
      e.re[k] = 0.1f * y.re[k] + distortion.re[k] + n.re[k];
      e.im[k] = 0.1f * y.im[k] + distortion.im[k] + n.im[k];
      d.re[k] = y.re[k] + e.re[k];
      d.im[k] = y.im[k] + e.im[k];
    }
    suppressor.Update(d.re.data(), d.im.data(), e.re.data(), e.im.data(), after && relearning,
                      gains.data());
  }
  return suppressor.onset();
}

// A word that begins after the far end talked alone shows at once in the
// error's power, before the coherence averaged over 100 ms says anything:
// an onset for its first frames, and only while it begins.
TEST(ResidualSuppressor, TellsANearTalkersWordBeginning) {
  struct Case {
    const char* name;
    float near;
    int frames;
    bool relearning, onset;
  };
  for (const Case& c : {Case{"first frame of the word", 1.0f, 1, false, true},
                        Case{"third frame of the word", 1.0f, 3, false, true},
                        Case{"the word goes on", 1.0f, kFrames, false, false},
                        Case{"far end alone", 0.0f, 1, false, false},
                        Case{"room relearnt", 1.0f, 1, true, false}}) {
    EXPECT_EQ(AfterAWordBegins(c.near, c.frames, c.relearning), c.onset) << c.name;
  }
}

// The echo arrives `lag` samples later than the filter's estimate has it
// (the error holds the difference), beside a near talker of `near`: the
// suppressor measures the lag from the last frames.
double MeasuredLag(double lag, float near) {
  ResidualSuppressor suppressor(kBins);
  std::mt19937 random(6);
  std::vector<float> gains(kBins);
  for (int f = 0; f < kFrames; ++f) {
    const Spectra y = Random(random, 1.0f);
    const Spectra n = Random(random, near);
    Spectra d, e;
    for (std::size_t k = 0; k < kBins; ++k) {
      // Bin k of a 256-point frame turns by pi k / 128 per sample.
      const double w = std::numbers::pi * static_cast<double>(k) / (kBins - 1);
      const double c = std::cos(w * lag), s = -std::sin(w * lag);
      const double echo_re = y.re[k] * c - y.im[k] * s, echo_im = y.re[k] * s + y.im[k] * c;
      d.re[k] = static_cast<float>(echo_re) + n.re[k];
      d.im[k] = static_cast<float>(echo_im) + n.im[k];
      e.re[k] = d.re[k] - y.re[k];
      e.im[k] = d.im[k] - y.im[k];
    }
    suppressor.Update(d.re.data(), d.im.data(), e.re.data(), e.im.data(), false, gains.data());
  }
  return suppressor.echo_lag();
}

TEST(ResidualSuppressor, MeasuresHowFarTheEchoSlidFromTheEstimate) {
  struct Case {
    double lag;
    float near;
    double tolerance;
  };
  for (const Case& c : {Case{0.0, 0.0f, 1e-6}, Case{0.2, 0.0f, 0.03}, Case{-0.3, 0.0f, 0.05},
                        Case{0.0, 1.0f, 0.03}, Case{0.2, 1.0f, 0.05}, Case{-0.1, 2.0f, 0.05}}) {
    EXPECT_NEAR(MeasuredLag(c.lag, c.near), c.lag, c.tolerance)
        << "lag " << c.lag << ", near talker " << c.near;
  }
}

// The room's background, a steady noise of power `noise` per bin in the
// error, joined for the second half by `echo` (an echo estimate the filter
// removed, with -30 dB of it left coherent in the error and a near talker
// of `near`); `first` is the evidence while only the noise plays, `then`
// after. Returns the background's estimate
// (mean over the bins, relative to the noise) and the output's power
// against the noise's in the last frames.
struct Background {
  double estimate_db, output_db;
};
Background KeepsTheBackground(float echo, float near, ResidualSuppressor::EchoEvidence first,
                              ResidualSuppressor::EchoEvidence then) {
  ResidualSuppressor suppressor(kBins);
  std::mt19937 random(7);
  std::vector<float> gains(kBins);
  constexpr float kNoise = 0.01f;  // per component: power 2e-4 per bin
  double output = 0, noise_power = 0;
  for (int f = 0; f < 4 * kFrames; ++f) {
    const bool late = f >= 2 * kFrames;
    const Spectra y = Random(random, late ? echo : 0.0f);
    const Spectra n = Random(random, kNoise);
    const Spectra t = Random(random, late ? near : 0.0f);
    Spectra d, e;
    for (std::size_t k = 0; k < kBins; ++k) {
      e.re[k] = 0.03f * y.re[k] + n.re[k] + t.re[k];
      e.im[k] = 0.03f * y.im[k] + n.im[k] + t.im[k];
      d.re[k] = y.re[k] + e.re[k];
      d.im[k] = y.im[k] + e.im[k];
    }
    suppressor.Update(d.re.data(), d.im.data(), e.re.data(), e.im.data(), false, gains.data(), 0,
                      late ? then : first);
    if (f >= 4 * kFrames - 50) {
      for (std::size_t k = 0; k < kBins; ++k) {
        output += gains[k] * gains[k] * (e.re[k] * e.re[k] + e.im[k] * e.im[k]);
        noise_power += n.re[k] * n.re[k] + n.im[k] * n.im[k];
      }
    }
  }
  double estimate = 0;
  for (std::size_t k = 0; k < kBins; ++k) estimate += suppressor.background(k);
  const double noise = 2.0 * kNoise * kNoise * kBins;
  return {10 * std::log10(estimate / noise), 10 * std::log10(output / noise_power)};
}

TEST(ResidualSuppressor, LearnsTheBackgroundWhereThereIsNoEchoAndKeepsIt) {
  using Evidence = ResidualSuppressor::EchoEvidence;
  // Learnt from a second of the microphone alone, within 2 dB of the truth;
  // then the far end talks alone, loud, and the output keeps the noise
  // (echo left at -30 dB of itself lies 20 dB above it and is suppressed).
  const Background far = KeepsTheBackground(1.0f, 0.0f, Evidence::kSilent, Evidence::kMeasured);
  EXPECT_NEAR(far.estimate_db, 0.0, 2.0);
  EXPECT_GT(far.output_db, -3.0);
  // A near talker as loud as the echo's remainder beside it: his power is
  // no background.
  const Background talker = KeepsTheBackground(1.0f, 0.1f, Evidence::kSilent, Evidence::kMeasured);
  EXPECT_NEAR(talker.estimate_db, 0.0, 2.0);
  // With nothing to tell the echo from the background, nothing is learnt:
  // the suppressor does as before and takes the background with the echo.
  const Background unknown =
      KeepsTheBackground(1.0f, 0.0f, Evidence::kUnknown, Evidence::kUnknown);
  EXPECT_LT(unknown.estimate_db, -100.0);
  EXPECT_LT(unknown.output_db, -10.0);
}

TEST(ResidualSuppressor, BackgroundTakenFromATalkerWhoNeverPausedComesDown) {
  using Evidence = ResidualSuppressor::EchoEvidence;
  // A talker 20 dB above the noise who never pauses, from the start: the
  // first estimate is his level; once he stops and the far end talks (no
  // frame free of echo by the suppressor's measure), the least power of
  // any frame bounds the background again.
  ResidualSuppressor suppressor(kBins);
  std::mt19937 random(8);
  std::vector<float> gains(kBins);
  constexpr float kNoise = 0.01f;
  for (int f = 0; f < 4 * kFrames; ++f) {
    const bool talker = f < 2 * kFrames;
    const Spectra y = Random(random, talker ? 0.0f : 1.0f);
    const Spectra n = Random(random, kNoise);
    const Spectra t = Random(random, talker ? 10 * kNoise : 0.0f);
    Spectra d, e;
    for (std::size_t k = 0; k < kBins; ++k) {
      e.re[k] = n.re[k] + t.re[k];
      e.im[k] = n.im[k] + t.im[k];
      d.re[k] = y.re[k] + e.re[k];
      d.im[k] = y.im[k] + e.im[k];
    }
    suppressor.Update(d.re.data(), d.im.data(), e.re.data(), e.im.data(), false, gains.data(), 0,
                      talker ? Evidence::kSilent : Evidence::kUnknown);
    double estimate = 0;
    for (std::size_t k = 0; k < kBins; ++k) estimate += suppressor.background(k);
    const double db = 10 * std::log10(estimate / (2.0 * kNoise * kNoise * kBins));
    if (f == 2 * kFrames - 1) {
      EXPECT_GT(db, 15.0) << "the talker's level at first";
    }
    if (f == 4 * kFrames - 1) {
      EXPECT_LT(db, 8.0) << "bounded by the noise again";
    }
  }
}

TEST(ResidualSuppressor, BackgroundAboveTheLowBandIsKeptToo) {
  using Evidence = ResidualSuppressor::EchoEvidence;
  // The band above: its power per sample is handed over; learnt while the
  // app is silent, its gain keeps it while the top bins are all echo.
  ResidualSuppressor suppressor(kBins);
  std::mt19937 random(9);
  std::vector<float> gains(kBins);
  float high = 1;
  for (int f = 0; f < 4 * kFrames; ++f) {
    const bool echo = f >= 2 * kFrames;
    const Spectra y = Random(random, echo ? 1.0f : 0.0f);
    const Spectra n = Random(random, 0.001f);
    Spectra d, e;
    for (std::size_t k = 0; k < kBins; ++k) {
      e.re[k] = 0.3f * y.re[k] + n.re[k];
      e.im[k] = 0.3f * y.im[k] + n.im[k];
      d.re[k] = y.re[k] + e.re[k];
      d.im[k] = y.im[k] + e.im[k];
    }
    // The band above holds noise of 1e-6 per sample, and 100 times that
    // while the echo plays.
    high = suppressor.Update(d.re.data(), d.im.data(), e.re.data(), e.im.data(), false,
                             gains.data(), echo ? 1e-4f : 1e-6f,
                             echo ? Evidence::kMeasured : Evidence::kSilent);
  }
  EXPECT_NEAR(suppressor.high_background(), 1e-6f, 0.5e-6f);
  // The echo alone would take the band down to -40 dB; the background
  // holds its gain near sqrt(1e-6 / 1e-4).
  EXPECT_NEAR(high, 0.1f, 0.04f);
}

}  // namespace
