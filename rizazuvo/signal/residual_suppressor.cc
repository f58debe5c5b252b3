#include "rizazuvo/signal/residual_suppressor.h"

#include <algorithm>
#include <cmath>

namespace {

// About 60 ms of frames of 10.7 ms.
constexpr float kSmoothing = 0.8f;
// Subtracts more than the estimate: an echo left at -10 dB of itself is
// still heard.
constexpr float kOverSubtraction = 2.0f;
constexpr float kFloor = 0.003f;  // -50 dB
// Gains fall at once and rise within a few frames.
constexpr float kRelease = 0.5f;
// The band above the low band follows its top bins (4 to 6 kHz).
constexpr float kHighFirst = 4000.0f / 6000.0f;

}  // namespace

ResidualSuppressor::ResidualSuppressor(std::size_t bins) : bins_(bins) { Reset(); }

void ResidualSuppressor::Reset() {
  for (auto* v : {&see_, &syy_, &sdd_, &sye_re_, &sye_im_, &syd_re_, &syd_im_})
    v->assign(bins_, 0.0f);
  gain_.assign(bins_, 1.0f);
  leak_ = 0.01f;
  high_gain_ = 1.0f;
}

float ResidualSuppressor::Update(const float* d_re, const float* d_im, const float* e_re,
                                 const float* e_im, float* gains) {
  constexpr float a = kSmoothing, b = 1 - kSmoothing;
  constexpr float kTiny = 1e-12f;
  double echo_sum = 0, error_sum = 0, coherent_sum = 0;
  for (std::size_t k = 0; k < bins_; ++k) {
    const float yr = d_re[k] - e_re[k], yi = d_im[k] - e_im[k];
    see_[k] = a * see_[k] + b * (e_re[k] * e_re[k] + e_im[k] * e_im[k]);
    syy_[k] = a * syy_[k] + b * (yr * yr + yi * yi);
    sdd_[k] = a * sdd_[k] + b * (d_re[k] * d_re[k] + d_im[k] * d_im[k]);
    // Y conj(E)
    sye_re_[k] = a * sye_re_[k] + b * (yr * e_re[k] + yi * e_im[k]);
    sye_im_[k] = a * sye_im_[k] + b * (yi * e_re[k] - yr * e_im[k]);
    syd_re_[k] = a * syd_re_[k] + b * (yr * d_re[k] + yi * d_im[k]);
    syd_im_[k] = a * syd_im_[k] + b * (yi * d_re[k] - yr * d_im[k]);
    echo_sum += syy_[k];
    error_sum += see_[k];
    const float cyd = (syd_re_[k] * syd_re_[k] + syd_im_[k] * syd_im_[k]) /
                      (syy_[k] * sdd_[k] + kTiny);
    coherent_sum += cyd * syy_[k];
  }
  // The leak is learnt where the microphone is mostly echo (coherent with
  // the estimate): there the error is what the filter leaves.
  if (echo_sum > 1e-9 && coherent_sum > 0.8 * echo_sum) {
    const float ratio = static_cast<float>(std::min(1.0, error_sum / echo_sum));
    leak_ = 0.95f * leak_ + 0.05f * std::max(ratio, 1e-4f);
  }
  double high_num = 0, high_den = 0;
  const auto high_first = static_cast<std::size_t>(kHighFirst * static_cast<float>(bins_ - 1));
  for (std::size_t k = 0; k < bins_; ++k) {
    const float coherence = (sye_re_[k] * sye_re_[k] + sye_im_[k] * sye_im_[k]) /
                            (syy_[k] * see_[k] + kTiny);
    const float residual = coherence * see_[k] + leak_ * syy_[k];
    float g = 1.0f - kOverSubtraction * residual / (see_[k] + kTiny);
    g = std::clamp(g, kFloor, 1.0f);
    gain_[k] = g < gain_[k] ? g : kRelease * gain_[k] + (1 - kRelease) * g;
    gains[k] = gain_[k];
    if (k >= high_first) {
      high_num += syy_[k];
      high_den += sdd_[k];
    }
  }
  // Above the low band nothing is cancelled: the share of echo in the
  // microphone's top bins says how much of the band is echo.
  float g = high_den > 0 ? 1.0f - kOverSubtraction * static_cast<float>(high_num / high_den) : 1.0f;
  g = std::clamp(g, kFloor, 1.0f);
  high_gain_ = g < high_gain_ ? g : kRelease * high_gain_ + (1 - kRelease) * g;
  return high_gain_;
}
