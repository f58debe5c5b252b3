#include "rizazuvo/signal/band_split.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace band_split {

namespace {

double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

}  // namespace

const std::array<float, kTaps>& Prototype() {
  static const std::array<float, kTaps> taps = [] {
    // Pass band to 5 kHz, stop band from 7 kHz (whose alias lands at 5 kHz),
    // about 45 dB down.
    constexpr double kCutoff = 6000.0 / 48000.0;
    constexpr double kBeta = 4.0;
    std::array<float, kTaps> h{};
    const double middle = (kTaps - 1) / 2.0;
    double sum = 0;
    std::array<double, kTaps> v{};
    for (std::size_t j = 0; j < kTaps; ++j) {
      const double t = static_cast<double>(j) - middle;
      const double x = 2.0 * kCutoff * t;
      const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double r = t / middle;
      const double window = BesselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / BesselI0(kBeta);
      v[j] = 2.0 * kCutoff * sinc * window;
      sum += v[j];
    }
    for (std::size_t j = 0; j < kTaps; ++j) h[j] = static_cast<float>(v[j] / sum);
    return h;
  }();
  return taps;
}

}  // namespace band_split

using band_split::kFactor;
using band_split::kTaps;

Decimator::Decimator() { Reset(); }

void Decimator::Reset() { history_.assign(kTaps - 1, 0.0f); }

void Decimator::Process(const float* in, std::size_t frames, float* out) {
  const auto& h = band_split::Prototype();
  history_.insert(history_.end(), in, in + frames);
  // Frame f of the input is history_[f + kTaps - 1].
  for (std::size_t m = 0; m < frames / kFactor; ++m) {
    const float* x = &history_[m * kFactor + kFactor - 1];  // x[j] is frame 4m+3-(kTaps-1)+j
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (std::size_t j = 0; j < kTaps; j += 4) {
      // h is symmetric, so h[kTaps-1-j] = h[j]: the newest frame meets h[0].
      a0 += h[j] * x[j];
      a1 += h[j + 1] * x[j + 1];
      a2 += h[j + 2] * x[j + 2];
      a3 += h[j + 3] * x[j + 3];
    }
    out[m] = (a0 + a1) + (a2 + a3);
  }
  history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kTaps - 1));
}

Interpolator::Interpolator() {
  const auto& h = band_split::Prototype();
  for (std::size_t r = 0; r < kFactor; ++r)
    for (std::size_t i = 0; i < kPhaseTaps; ++i)
      phases_[r][i] = static_cast<float>(kFactor) * h[r + kFactor * i];
  Reset();
}

void Interpolator::Reset() { history_.assign(kPhaseTaps - 1, 0.0f); }

void Interpolator::Process(const float* in, std::size_t samples, float* out) {
  history_.insert(history_.end(), in, in + samples);
  for (std::size_t m = 0; m < samples; ++m) {
    // y[m - i] is history_[m + kPhaseTaps - 1 - i].
    const float* y = &history_[m + kPhaseTaps - 1];
    for (std::size_t r = 0; r < kFactor; ++r) {
      const auto& taps = phases_[r];
      float sum = 0;
      for (std::size_t i = 0; i < kPhaseTaps; ++i) sum += taps[i] * *(y - i);
      out[m * kFactor + r] = sum;
    }
  }
  history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kPhaseTaps - 1));
}
