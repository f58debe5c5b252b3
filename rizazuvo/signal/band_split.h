// The echo canceller's band split: the microphone and the reference are
// cancelled linearly in a low band sampled at 12000 Hz (where speech has its
// energy) and the cleaned low band is put back at 48000 Hz. Both directions
// use one linear-phase low-pass prototype (Kaiser-windowed sinc, cut off at
// 6 kHz), so interpolating what was decimated is the input low-passed and
// delayed by exactly kDelay frames; the input delayed by kDelay minus that is
// the band above, and the two add up to the input again.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace band_split {

inline constexpr std::size_t kFactor = 4;
inline constexpr std::size_t kTaps = 64;
// Of the cascade decimate-then-interpolate, in frames at the high rate.
inline constexpr std::size_t kDelay = kTaps - 1;

const std::array<float, kTaps>& Prototype();

}  // namespace band_split

// 48000 Hz to 12000 Hz. Output m is the low-passed input at frame 4m + 3 -
// (kTaps - 1) / 2 since the last Reset.
class Decimator {
 public:
  Decimator();
  void Reset();
  // `frames` is a multiple of kFactor; writes frames / kFactor samples.
  void Process(const float* in, std::size_t frames, float* out);

 private:
  std::vector<float> history_;  // the last kTaps - 1 input frames, then the new ones
};

// 12000 Hz to 48000 Hz: writes kFactor frames per input sample, frame 4m + 3 + r
// for r = 0..3 of input sample m.
class Interpolator {
 public:
  Interpolator();
  void Reset();
  void Process(const float* in, std::size_t samples, float* out);

 private:
  static constexpr std::size_t kPhaseTaps = band_split::kTaps / band_split::kFactor;
  // Per phase r, taps kFactor * h[r + kFactor i], i = 0..kPhaseTaps-1.
  std::array<std::array<float, kPhaseTaps>, band_split::kFactor> phases_{};
  std::vector<float> history_;  // the last kPhaseTaps - 1 input samples, then the new ones
};
