#include "rizazuvo/signal/resampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define FR_RESAMPLER_SSE2 1
#endif

namespace {

constexpr int kRowFloats = Resampler::kTaps * 2;
// Passes up to 20 kHz of 48 kHz unchanged; the band above is where the
// interpolation is least exact and holds little of what people record.
constexpr double kCutoff = 0.45;  // of the sample rate
constexpr double kKaiserBeta = 9.0;

// Modified Bessel function of the first kind, order 0.
double BesselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

struct FilterTable {
  FilterTable() : rows((Resampler::kPhases + 1) * kRowFloats) {
    constexpr int half = Resampler::kTaps / 2;
    const double window_norm = BesselI0(kKaiserBeta);
    for (int phase = 0; phase <= Resampler::kPhases; ++phase) {
      const double fraction = static_cast<double>(phase) / Resampler::kPhases;
      std::array<double, Resampler::kTaps> taps{};
      double sum = 0.0;
      for (int k = 0; k < Resampler::kTaps; ++k) {
        // Tap k reads the input frame k - (half - 1) frames from the
        // position's whole part; u is its distance from the exact position.
        const double u = k - (half - 1) - fraction;
        const double edge = u / half;
        const double window =
            edge * edge >= 1.0 ? 0.0
                               : BesselI0(kKaiserBeta * std::sqrt(1.0 - edge * edge)) / window_norm;
        const double x = 2.0 * kCutoff * u;
        const double sinc =
            x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        taps[k] = 2.0 * kCutoff * sinc * window;
        sum += taps[k];
      }
      // Unity gain at every phase: a constant stays exactly constant.
      for (int k = 0; k < Resampler::kTaps; ++k) {
        const auto tap = static_cast<float>(taps[k] / sum);
        rows[phase * kRowFloats + 2 * k] = tap;
        rows[phase * kRowFloats + 2 * k + 1] = tap;
      }
    }
  }
  std::vector<float> rows;
};

const float* Table() {
  static const FilterTable table;
  return table.rows.data();
}

[[maybe_unused]] inline std::int16_t ToSample(float value) {
  const long rounded = std::lrintf(value);
  return static_cast<std::int16_t>(std::clamp<long>(rounded, -32768, 32767));
}

}  // namespace

Resampler::Resampler() : table_(Table()) { Reset(); }

void Resampler::Reset() {
  input_.assign(static_cast<std::size_t>(kHalf - 1) * 2, 0.0f);
  sound_end_ = 0;
  origin_ = 0;
  pushed_ = 0;
  position_ = 0;
}

void Resampler::Push(const std::int16_t* samples, std::size_t frames) {
  if (frames == 0) return;
  Compact();
  const std::size_t old_size = input_.size();
  input_.resize(old_size + frames * 2);
  float* out = input_.data() + old_size;
  if (samples == nullptr) {
    std::fill(out, out + frames * 2, 0.0f);
  } else {
    std::size_t last = frames * 2;
    while (last > 0 && samples[last - 1] == 0) --last;
    if (last > 0) sound_end_ = pushed_ + (last + 1) / 2;
    for (std::size_t i = 0; i < last; ++i) out[i] = static_cast<float>(samples[i]);
    std::fill(out + last, out + frames * 2, 0.0f);
  }
  pushed_ += frames;
}

std::size_t Resampler::Available() const {
  // The output at whole part w reads buffer frames w to w + kTaps - 1, so
  // the last readable whole part leaves kHalf frames after it; the taps
  // read the same frames whatever the fraction.
  const auto buffered = static_cast<std::uint64_t>(input_.size() / 2);
  if (buffered < static_cast<std::uint64_t>(kTaps)) return 0;
  const std::uint64_t last =
      ((buffered - kTaps) << kFractionBits) | ((std::uint64_t{1} << kFractionBits) - 1);
  if (position_ > last) return 0;
  return static_cast<std::size_t>((last - position_) / step_fixed_ + 1);
}

std::size_t Resampler::Pull(std::int16_t* out, std::size_t max_frames) {
  const std::size_t frames = std::min(max_frames, Available());
  const float* const buffer = input_.data();
  std::uint64_t position = position_;
  constexpr int kPhaseShift = kFractionBits - 10;
  static_assert(kPhases == 1 << 10);
  constexpr std::uint64_t kPhaseRound = std::uint64_t{1} << (kPhaseShift - 1);
  constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << kFractionBits) - 1;
  // The buffer frame from which on the input is silence.
  const std::int64_t silent_from = static_cast<std::int64_t>(sound_end_) - origin_ + (kHalf - 1);
  const auto silent_whole = static_cast<std::uint64_t>(std::max<std::int64_t>(silent_from, 0));
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint64_t whole = position >> kFractionBits;
    if (whole >= silent_whole) {
      // Every tap reads silence: an app that plays nothing costs nothing.
      out[2 * f] = out[2 * f + 1] = 0;
      position += step_fixed_;
      continue;
    }
    const auto phase = static_cast<int>(((position & kFractionMask) + kPhaseRound) >> kPhaseShift);
    const float* row = table_ + phase * kRowFloats;
    const float* in = buffer + whole * 2;
#if defined(FR_RESAMPLER_SSE2)
    __m128 acc0 = _mm_mul_ps(_mm_loadu_ps(in), _mm_loadu_ps(row));
    __m128 acc1 = _mm_mul_ps(_mm_loadu_ps(in + 4), _mm_loadu_ps(row + 4));
    for (int k = 8; k < kRowFloats; k += 8) {
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(in + k), _mm_loadu_ps(row + k)));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(in + k + 4), _mm_loadu_ps(row + k + 4)));
    }
    __m128 acc = _mm_add_ps(acc0, acc1);  // left, right, left, right
    acc = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));
    const __m128i rounded = _mm_cvtps_epi32(acc);  // round to nearest
    const __m128i packed = _mm_packs_epi32(rounded, rounded);
    const auto pair = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
    std::memcpy(out + 2 * f, &pair, sizeof(pair));
#else
    float left = 0.0f;
    float right = 0.0f;
    for (int k = 0; k < kRowFloats; k += 2) {
      left += in[k] * row[k];
      right += in[k + 1] * row[k + 1];
    }
    out[2 * f] = ToSample(left);
    out[2 * f + 1] = ToSample(right);
#endif
    position += step_fixed_;
  }
  position_ = position;
  return frames;
}

void Resampler::set_step(double step) {
  step = std::clamp(step, 0.5, 2.0);
  step_fixed_ = static_cast<std::uint64_t>(std::llround(std::ldexp(step, kFractionBits)));
}

double Resampler::step() const {
  return std::ldexp(static_cast<double>(step_fixed_), -kFractionBits);
}

double Resampler::read_position() const {
  return static_cast<double>(origin_) + std::ldexp(static_cast<double>(position_), -kFractionBits);
}

void Resampler::Skip(double frames) {
  if (!(frames > 0.0)) return;
  // Far enough for any correction the mixer makes; a position that stays
  // well within its 32 bits of whole frames.
  constexpr double kMostFrames = 1 << 26;
  const auto step = static_cast<std::uint64_t>(
      std::llround(std::ldexp(std::min(frames, kMostFrames), kFractionBits)));
  position_ = std::min(position_ + step, kMostPosition);
}

void Resampler::Compact() {
  // Frames before the one the next output reads first are done with; move
  // the rest down once that is at least as much as what stays.
  const std::size_t buffered = input_.size() / 2;
  const auto done =
      static_cast<std::size_t>(std::min<std::uint64_t>(position_ >> kFractionBits, buffered));
  if (done < 4096 || done * 2 < buffered) return;
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(done * 2));
  origin_ += static_cast<std::int64_t>(done);
  position_ -= static_cast<std::uint64_t>(done) << kFractionBits;
}
