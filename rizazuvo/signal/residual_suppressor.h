// Suppresses per frequency what the linear filter leaves of the echo: the
// loudspeaker's distortion, the tail beyond the filter and whatever it has
// not learnt yet (a room that just changed). It works on short-time spectra
// of the microphone (D) and of the filter's error (E) in the low band; the
// filter's echo estimate is Y = D - E.
//
// Echo is told from the near talker by coherence, not by power: the part of
// E that is coherent with Y (over about 100 ms, averaged over five bins) is
// echo the filter has not removed; a near talker is not coherent with the
// reference, however loud the echo beside it. On top of that, a learnt share
// of |Y|^2 stands for what no linear relation explains (distortion, the
// tail); it is learnt only while most of the microphone's power is coherent
// with Y, which is also when more than the estimate is subtracted. With no
// echo estimate every gain is 1: the microphone passes.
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

 private:
  std::size_t bins_;
  std::vector<float> see_, syy_, sdd_, sye_re_, sye_im_, syd_re_, syd_im_;
  std::vector<float> gain_;
  std::vector<float> coherence_;
  std::vector<float> cyd_;
  bool far_alone_ = false;
  std::vector<float> leaks_;
  float high_gain_ = 1.0f;
};
