// A real-input FFT of a power-of-two size, for the echo canceller's block
// filters. Spectra are kept as separate real and imaginary arrays of n/2 + 1
// bins (DC to Nyquist), so that the loops over bins vectorise.
#pragma once

#include <cstddef>
#include <vector>

class RealFft {
 public:
  // `size` is a power of two, at least 4.
  explicit RealFft(std::size_t size);

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }

  // X[k] = sum over t of x[t] e^(-2 pi i k t / n), for k = 0 .. n/2.
  void Forward(const float* in, float* re, float* im);
  // The inverse without the 1/n: Inverse(Forward(x)) is n * x. The imaginary
  // parts of DC and Nyquist are ignored.
  void Inverse(const float* re, const float* im, float* out);

 private:
  // In-place complex FFT of n/2 points on work_re_/work_im_.
  void Complex(bool inverse);

  std::size_t n_;
  std::size_t m_;  // n / 2
  std::vector<unsigned> bit_reverse_;
  // Twiddles of the complex FFT, stage by stage: entry h + j is
  // e^(-2 pi i j / 2h) for the stage that joins halves of size h.
  std::vector<float> twiddle_re_;
  std::vector<float> twiddle_im_;
  // e^(-2 pi i k / n) for the split of the complex result into the real one.
  std::vector<float> split_re_;
  std::vector<float> split_im_;
  std::vector<float> work_re_;
  std::vector<float> work_im_;
};
