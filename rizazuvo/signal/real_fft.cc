#include "rizazuvo/signal/real_fft.h"

#include <cmath>
#include <numbers>

RealFft::RealFft(std::size_t size)
    : n_(size),
      m_(size / 2),
      bit_reverse_(m_),
      twiddle_re_(m_),
      twiddle_im_(m_),
      split_re_(m_ + 1),
      split_im_(m_ + 1),
      work_re_(m_),
      work_im_(m_) {
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < m_) ++bits;
  for (std::size_t i = 0; i < m_; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
    bit_reverse_[i] = r;
  }
  for (std::size_t h = 1; h < m_; h *= 2) {
    for (std::size_t j = 0; j < h; ++j) {
      const double angle = -std::numbers::pi * static_cast<double>(j) / static_cast<double>(h);
      twiddle_re_[h + j] = static_cast<float>(std::cos(angle));
      twiddle_im_[h + j] = static_cast<float>(std::sin(angle));
    }
  }
  for (std::size_t k = 0; k <= m_; ++k) {
    const double angle =
        -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_);
    split_re_[k] = static_cast<float>(std::cos(angle));
    split_im_[k] = static_cast<float>(std::sin(angle));
  }
}

void RealFft::Complex(bool inverse) {
  float* re = work_re_.data();
  float* im = work_im_.data();
  const float sign = inverse ? -1.0f : 1.0f;
  for (std::size_t h = 1; h < m_; h *= 2) {
    const float* wr = twiddle_re_.data() + h;
    const float* wi = twiddle_im_.data() + h;
    for (std::size_t s = 0; s < m_; s += 2 * h) {
      float* ar = re + s;
      float* ai = im + s;
      float* br = re + s + h;
      float* bi = im + s + h;
      for (std::size_t j = 0; j < h; ++j) {
        const float w_i = sign * wi[j];
        const float tr = br[j] * wr[j] - bi[j] * w_i;
        const float ti = br[j] * w_i + bi[j] * wr[j];
        br[j] = ar[j] - tr;
        bi[j] = ai[j] - ti;
        ar[j] += tr;
        ai[j] += ti;
      }
    }
  }
}

void RealFft::Forward(const float* in, float* re, float* im) {
  // The even samples as real parts, the odd ones as imaginary parts.
  for (std::size_t i = 0; i < m_; ++i) {
    const std::size_t r = bit_reverse_[i];
    work_re_[r] = in[2 * i];
    work_im_[r] = in[2 * i + 1];
  }
  Complex(false);
  const float* zr = work_re_.data();
  const float* zi = work_im_.data();
  re[0] = zr[0] + zi[0];
  im[0] = 0.0f;
  re[m_] = zr[0] - zi[0];
  im[m_] = 0.0f;
  for (std::size_t k = 1; k < m_; ++k) {
    // Even part E = (Z[k] + conj Z[m-k]) / 2, odd part O = (Z[k] - conj Z[m-k]) / 2i.
    const float ar = zr[k], ai = zi[k];
    const float br = zr[m_ - k], bi = -zi[m_ - k];
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
    const float or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
    const float wr = split_re_[k], wi = split_im_[k];
    re[k] = er + or_ * wr - oi * wi;
    im[k] = ei + or_ * wi + oi * wr;
  }
}

void RealFft::Inverse(const float* re, const float* im, float* out) {
  // Rebuilds Z[k] = E[k] + i O[k] from X[k] and X[m-k], then inverts the
  // half-size complex transform.
  for (std::size_t k = 0; k < m_; ++k) {
    const float ar = re[k], ai = k == 0 ? 0.0f : im[k];
    const float br = re[m_ - k], bi = (k == 0) ? 0.0f : -im[m_ - k];
    const float er = ar + br, ei = ai + bi;  // 2E
    const float dr = ar - br, di = ai - bi;  // 2 W^k O
    // O' = (X[k] - conj X[m-k]) * conj W^k
    const float wr = split_re_[k], wi = -split_im_[k];
    const float or_ = dr * wr - di * wi, oi = dr * wi + di * wr;
    const std::size_t r = bit_reverse_[k];
    work_re_[r] = er - oi;
    work_im_[r] = ei + or_;
  }
  Complex(true);
  for (std::size_t i = 0; i < m_; ++i) {
    out[2 * i] = work_re_[i];
    out[2 * i + 1] = work_im_[i];
  }
}
