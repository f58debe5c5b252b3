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
// tail); it is learnt only while the far end talks alone, which is also when
// more than the estimate is subtracted. The far end talks alone when nearly
// all of the microphone's power is coherent with Y: nearly as much as it
// usually is while it does (a converged filter: 0.95; a filter still
// learning the room less), so that a near talker a little quieter than the
// echo beside him is not taken for more echo. While the filter relearns a
// changed room, Y is the old room's echo and less of the microphone is
// coherent with it: then a lower share will do, and what is usual is
// learnt from those frames too. With no echo estimate every gain is 1: the
// microphone passes.
//
// The room's own background (a fan, hum, hiss) is kept: per bin, its level
// is the minimum of the error's smoothed power over the last two seconds
// (speech and what the filter left of the echo both pause within that; the
// echo itself, taken out by the filter, never counts), and no gain takes a
// bin below it. A recording keeps the room as it sounded, also while the
// far end talks, instead of a room that falls silent at each of his turns.
#pragma once

#include <cstddef>
#include <vector>

class ResidualSuppressor {
 public:
  // What tells, in a frame, that the error holds no echo, so that the
  // background may be learnt from it.
  enum class EchoEvidence {
    kUnknown,   // nothing: the background is not learnt
    kSilent,    // the app has been silent for all the room can bring back
    kMeasured,  // the filter models the echo: the suppressor's own measure
                // of the echo in each bin holds
  };

  explicit ResidualSuppressor(std::size_t bins);
  void Reset();

  // One frame: the spectra of microphone and error (split re/im, `bins`
  // each); `relearning`: the filter is learning a changed room (see
  // AdaptiveFilter::Relearning). Writes a gain per bin to `gains` and
  // returns the gain for the band above the low band.
  // `high_power`: the microphone's mean power per sample above the low
  // band in this block (0: not known, and nothing of it is kept there).
  float Update(const float* d_re, const float* d_im, const float* e_re, const float* e_im,
               bool relearning, float* gains, float high_power = 0,
               EchoEvidence evidence = EchoEvidence::kUnknown);

  // The room's background per bin as last estimated, in the units of the
  // error's power |E|^2 (0 until a first stretch of it was seen), and above
  // the low band per sample.
  float background(std::size_t bin) const { return background_[bin]; }
  float high_background() const { return background_[bins_]; }

  // After the last Update: the near talker talks (the far end may too), and
  // what the filter leaves is not echo it could model better. A filter
  // taking over a rival's model now would take his voice for the room.
  bool double_talk() const { return double_talk_; }
  // After the last Update: the error grew several times louder within a
  // frame or two while the far end does not talk alone. Where the filter
  // cancels the echo, that is a near talker's word beginning: the coherence
  // double_talk() rests on is averaged over 100 ms, and for that long after
  // a pause in which the far end talked alone it still says the error is
  // the echo's. (Where the filter cancels nothing, the far end's own words
  // begin so too.)
  bool onset() const { return onset_; }

  // After the last Update: how many samples later than the echo estimate
  // the echo in the microphone arrives, from the cross-spectrum of estimate
  // and error over the last frames (about 100 ms). Meaningful for slides of
  // a fraction of a sample, while the filter models the room; a near talker
  // only makes it noisier. Worked out on each call, from the spectra
  // the suppressor keeps anyway.
  double echo_lag() const;

 private:
  std::size_t bins_;
  std::vector<float> see_fast_, see_, syy_, sdd_, sye_re_, sye_im_, syd_re_, syd_im_;
  std::vector<float> gain_;
  std::vector<float> coherence_;
  std::vector<float> cyd_;
  bool far_alone_ = false;
  bool double_talk_ = false;
  bool onset_ = false;
  // The share of the microphone's power coherent with the echo estimate, as
  // it usually is while the far end talks alone.
  float far_alone_share_ = 0;
  std::vector<float> leaks_;
  float high_gain_ = 1.0f;
  // The background by minimum statistics, per bin and (last entry) above
  // the low band: each one's least quickly smoothed power in the current
  // stretch of frames and in the stretches before, and the mean power of
  // the frames near that least.
  void TrackBackground(float high_power, bool high_is_echo_free);
  std::vector<float> power_, quick_;
  std::vector<float> stretch_min_;
  std::vector<float> stretch_mins_;  // kStretches x (bins + 1), a ring
  // The same of every frame, echo or not.
  std::vector<float> any_stretch_min_, any_stretch_mins_;
  // The least of the stretches before the current one.
  std::vector<float> past_min_, any_past_min_;
  std::vector<float> background_;
  std::vector<char> echo_free_;  // in the last frame
  float high_smoothed_ = 0;
  std::size_t stretch_frames_ = 0, stretches_ = 0;
  std::size_t far_alone_frames_ = 0;  // since the reset
};
