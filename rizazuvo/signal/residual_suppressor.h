// Suppresses per frequency what the linear filter leaves of the echo: the
// loudspeaker's distortion, the tail beyond the filter and whatever it has
// not learnt yet (a room that just changed). It works on short-time spectra
// of the microphone (D) and of the filter's error (E) in the low band; the
// filter's echo estimate is Y = D - E.
//
// Echo is told from the near talker by coherence, not by power: the part of
// E that is coherent with Y (over about 60 ms, per bin) is echo the filter
// has not removed, however loud; a near talker is not coherent with the
// reference, however loud the echo beside it. On top of that, a learnt
// fraction of |Y|^2 stands for what no linear relation explains (distortion,
// the tail). With no echo estimate every gain is 1: the microphone passes.
#pragma once

#include <cstddef>
#include <vector>

class ResidualSuppressor {
 public:
  explicit ResidualSuppressor(std::size_t bins);
  void Reset();

  // One frame: the spectra of microphone and error (split re/im, `bins`
  // each). Writes a gain per bin to `gains` and returns the gain for the
  // band above the low band.
  float Update(const float* d_re, const float* d_im, const float* e_re, const float* e_im,
               float* gains);

  // Learnt fraction of the echo estimate left in the error (for tests).
  float leak() const { return leak_; }

 private:
  std::size_t bins_;
  std::vector<float> see_, syy_, sdd_, sye_re_, sye_im_, syd_re_, syd_im_;
  std::vector<float> gain_;
  float leak_ = 0.01f;
  float high_gain_ = 1.0f;
};
