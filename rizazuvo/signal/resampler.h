// A fractional resampler for interleaved stereo 16-bit audio whose rate is
// close to the output's: each output frame is interpolated at a fractional
// input position with a Kaiser-windowed sinc of kTaps taps, picked from
// kPhases precomputed phases. The step (input frames per output frame) can
// change between calls, which is how a drifting clock is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Resampler {
 public:
  static constexpr int kTaps = 12;
  static constexpr int kPhases = 1024;

  Resampler();

  // Forgets all input; the next input frame is index 0 and the read position
  // is 0. Input before index 0 counts as silence.
  void Reset();

  // Appends whole frames; `samples` null appends silence.
  void Push(const std::int16_t* samples, std::size_t frames);

  // Output frames that the input pushed so far can give at the current step.
  std::size_t Available() const;
  // Writes up to `max_frames` output frames to `out` (interleaved stereo) and
  // returns how many.
  std::size_t Pull(std::int16_t* out, std::size_t max_frames);

  // Input frames consumed per output frame; kept within [0.5, 2].
  void set_step(double step);
  double step() const;

  // The input position of the next output frame, in input frames since
  // Reset (history before index 0 is silence).
  double read_position() const;
  // Moves the read position forward by `frames` input frames (not back).
  void Skip(double frames);
  // Input frames pushed since Reset.
  std::uint64_t input_frames() const { return pushed_; }

 private:
  static constexpr int kHalf = kTaps / 2;
  static constexpr int kFractionBits = 32;

  // Drops input that no future output frame reads.
  void Compact();

  // Each phase's taps, every tap twice (left, right), so one multiply covers
  // both channels of a frame.
  const float* table_;
  // Interleaved input as floats. The read position counts from buffer
  // frame kHalf - 1, which is input frame origin_: the output at whole part
  // w reads buffer frames w to w + kTaps - 1. After Reset the first
  // kHalf - 1 frames are the silent history.
  std::vector<float> input_;
  // One past the last input frame (since Reset) that is not silence.
  std::uint64_t sound_end_ = 0;
  std::int64_t origin_ = 0;
  std::uint64_t pushed_ = 0;
  // Read position from origin_, in input frames with 32 fractional bits.
  std::uint64_t position_ = 0;
  static constexpr std::uint64_t kMostPosition = std::uint64_t{1} << (kFractionBits + 31);
  std::uint64_t step_fixed_ = std::uint64_t{1} << kFractionBits;
};
