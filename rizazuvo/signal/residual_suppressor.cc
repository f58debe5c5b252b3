#include "rizazuvo/signal/residual_suppressor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

// Spectra are averaged over about 100 ms (frames of 10.7 ms).
constexpr float kSmoothing = 0.9f;
// Coherence of unrelated signals averaged over that many frames.
constexpr float kCoherenceBias = 0.1f;
// Bins on either side averaged into a bin's coherence.
constexpr std::size_t kCoherenceSpread = 2;
// While the far end talks alone, more than the estimate is subtracted: an
// echo left at -10 dB of itself is still heard. While the near talker talks
// too, what is coherent with the echo estimate, and no more: he is not
// coherent with it, so that part is the echo's, and what is left of the
// echo beside him counts against him as much as what is taken of his voice.
constexpr float kOverSubtraction = 3.0f;
constexpr float kDoubleTalkSubtraction = 1.0f;
constexpr float kHighOverSubtraction = 1.5f;
// The coherent residual is at most as loud as the echo estimate itself.
constexpr float kCoherentCap = 1.0f;
// A near talker's word shows in the error at once but in its 100 ms average
// only later: the gain also weighs the error of the last frame or two, less
// than its average so that the residual's own fluctuation does not lift it.
constexpr float kFastSmoothing = 0.5f;
constexpr float kFastShare = 0.3f;
constexpr float kFloor = 0.01f;  // -40 dB
// Gains fall at once and rise within a few frames.
constexpr float kRelease = 0.5f;
// The leak is learnt where the microphone's coherence with the echo estimate
// is at least this, rises by this share of the way per frame, and starts at
// -10 dB.
constexpr float kLeakCoherence = 0.8f;
constexpr float kLeakRise = 0.1f;
// The far end talks alone when the share of the microphone's power that is
// coherent with the echo estimate is within kFarAloneMargin of what it
// usually is then (averaged over about a second of such frames), and at
// least kFarAloneCoherence; above kFarAloneCertain it always does. Echo
// 3 dB louder than a near talker still leaves a share of 0.7 now and then.
constexpr float kFarAloneCoherence = 0.7f;
constexpr float kFarAloneCertain = 0.95f;
constexpr float kFarAloneMargin = 0.05f;
constexpr float kFarAloneSmoothing = 0.99f;
constexpr float kInitialFarAloneShare = 0.75f;
constexpr float kInitialLeak = 0.1f;
// Echo coherent with the estimate makes up at least this share of what the
// filter leaves: its echo path has moved (the room changed while the near
// talker talks), whatever else talks. A path that slid by a fraction of a
// sample (the clocks' drift, which the canceller follows through
// echo_lag()) leaves less: a filter that took over then would bring the
// near talker's voice with it.
constexpr float kMovedEchoShare = 0.2f;
// A word begins: the error's power over the last frame or two is this many
// times its average over the last 100 ms.
constexpr float kOnsetRise = 3.0f;
// The band above the low band follows its top bins (4 to 6 kHz).
constexpr float kHighFirst = 4000.0f / 6000.0f;
// The background: a bin's power smoothed over about 30 ms, its least over
// six stretches of 32 frames (2 s): speech pauses within that in every bin,
// and so does what the filter leaves of the echo. A frame within 6 dB of
// that least holds the background alone, and the background is the mean
// power of such frames (over about 200 ms of them), so that neither the
// least's bias below the mean nor a talker who hardly pauses moves it.
// Until a first such frame, it is the least times its usual bias.
constexpr float kQuickSmoothing = 0.7f;
constexpr std::size_t kStretchFrames = 32;
constexpr std::size_t kStretches = 6;
constexpr float kNoiseOnly = 10.0f;
constexpr float kBackgroundSmoothing = 0.95f;
constexpr float kMinimumBias = 3.0f;
constexpr float kBoundBias = 10.0f;
// Above the low band the microphone is the only measure, and it holds the
// echo too: its background is learnt only from blocks whose top bins hold
// less than this share of echo.
constexpr float kHighEchoFreeShare = 0.05f;
// In the low band, a bin's background is learnt from frames whose error
// holds less than this share of echo (by the suppressor's own measure).
constexpr float kEchoFreeShare = 0.1f;
constexpr float kEchoFreeEstimate = 0.3f;
// That measure holds once the share of the estimate the filter never
// explains has been learnt: after a second of the far end alone.
constexpr std::size_t kMeasureFrames = 94;

}  // namespace

ResidualSuppressor::ResidualSuppressor(std::size_t bins) : bins_(bins) { Reset(); }

void ResidualSuppressor::Reset() {
  for (auto* v : {&see_fast_, &see_, &syy_, &sdd_, &sye_re_, &sye_im_, &syd_re_, &syd_im_})
    v->assign(bins_, 0.0f);
  gain_.assign(bins_, 1.0f);
  coherence_.assign(bins_, 0.0f);
  cyd_.assign(bins_, 0.0f);
  far_alone_ = false;
  double_talk_ = false;
  onset_ = false;
  far_alone_share_ = kInitialFarAloneShare;
  leaks_.assign(bins_, kInitialLeak);
  high_gain_ = 1.0f;
  constexpr float kUnseen = std::numeric_limits<float>::infinity();
  stretch_min_.assign(bins_ + 1, kUnseen);
  stretch_mins_.assign(kStretches * (bins_ + 1), kUnseen);
  any_stretch_min_.assign(bins_ + 1, kUnseen);
  any_stretch_mins_.assign(kStretches * (bins_ + 1), kUnseen);
  past_min_.assign(bins_ + 1, kUnseen);
  any_past_min_.assign(bins_ + 1, kUnseen);
  background_.assign(bins_ + 1, 0.0f);
  echo_free_.assign(bins_ + 1, 0);
  quick_.assign(bins_ + 1, 0.0f);
  power_.assign(bins_ + 1, 0.0f);
  high_smoothed_ = 0;
  stretch_frames_ = stretches_ = 0;
  far_alone_frames_ = 0;
}

void ResidualSuppressor::TrackBackground(float high_power, bool high_is_echo_free) {
  // Entry `bins_` is the band above the low band.
  echo_free_[bins_] = high_is_echo_free;
  power_[bins_] = high_power;
  constexpr float kUnseen = std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k <= bins_; ++k) {
    quick_[k] = kQuickSmoothing * quick_[k] + (1 - kQuickSmoothing) * power_[k];
    // Echo and talkers only add to the background: the least power of any
    // frame, echo or not, bounds it from above, so that a background once
    // taken too high (a talker who hardly paused) comes down while the far
    // end talks on.
    any_stretch_min_[k] = std::min(any_stretch_min_[k], quick_[k]);
    const float bound = std::min(any_stretch_min_[k], any_past_min_[k]);
    if (background_[k] > kBoundBias * bound) background_[k] = kBoundBias * bound;
    if (!echo_free_[k]) continue;
    stretch_min_[k] = std::min(stretch_min_[k], quick_[k]);
    const float least = std::min(stretch_min_[k], past_min_[k]);
    // Nobody talks in the bin: its power is near its least of late. The
    // background is the mean of such frames.
    if (background_[k] <= 0) {
      background_[k] = kMinimumBias * least;
    } else if (quick_[k] < kNoiseOnly * least) {
      background_[k] = kBackgroundSmoothing * background_[k] + (1 - kBackgroundSmoothing) * power_[k];
    }
  }
  if (++stretch_frames_ < kStretchFrames) return;
  // A stretch is complete: it replaces the oldest.
  stretch_frames_ = 0;
  const std::size_t slot = stretches_++ % kStretches;
  std::copy(stretch_min_.begin(), stretch_min_.end(), stretch_mins_.begin() + slot * (bins_ + 1));
  std::fill(stretch_min_.begin(), stretch_min_.end(), kUnseen);
  std::copy(any_stretch_min_.begin(), any_stretch_min_.end(),
            any_stretch_mins_.begin() + slot * (bins_ + 1));
  std::fill(any_stretch_min_.begin(), any_stretch_min_.end(), kUnseen);
  std::fill(past_min_.begin(), past_min_.end(), kUnseen);
  std::fill(any_past_min_.begin(), any_past_min_.end(), kUnseen);
  for (std::size_t i = 0; i < kStretches; ++i) {
    for (std::size_t k = 0; k <= bins_; ++k) {
      past_min_[k] = std::min(past_min_[k], stretch_mins_[i * (bins_ + 1) + k]);
      any_past_min_[k] = std::min(any_past_min_[k], any_stretch_mins_[i * (bins_ + 1) + k]);
    }
  }
}

float ResidualSuppressor::Update(const float* d_re, const float* d_im, const float* e_re,
                                 const float* e_im, bool relearning, float* gains,
                                 float high_power, EchoEvidence evidence) {
  const float a = kSmoothing, b = 1 - kSmoothing;
  constexpr float kTiny = 1e-12f;
  for (std::size_t k = 0; k < bins_; ++k) {
    const float yr = d_re[k] - e_re[k], yi = d_im[k] - e_im[k];
    const float y2 = yr * yr + yi * yi;
    const float e2 = e_re[k] * e_re[k] + e_im[k] * e_im[k];
    power_[k] = e2;
    see_[k] = a * see_[k] + b * e2;
    see_fast_[k] = kFastSmoothing * see_fast_[k] + (1 - kFastSmoothing) * e2;
    syy_[k] = a * syy_[k] + b * y2;
    sdd_[k] = a * sdd_[k] + b * (d_re[k] * d_re[k] + d_im[k] * d_im[k]);
    // Y conj(E), Y conj(D)
    sye_re_[k] = a * sye_re_[k] + b * (yr * e_re[k] + yi * e_im[k]);
    sye_im_[k] = a * sye_im_[k] + b * (yi * e_re[k] - yr * e_im[k]);
    syd_re_[k] = a * syd_re_[k] + b * (yr * d_re[k] + yi * d_im[k]);
    syd_im_[k] = a * syd_im_[k] + b * (yi * d_re[k] - yr * d_im[k]);
  }
  // What no linear relation explains (the loudspeaker's distortion, the
  // tail), as a share of the echo estimate per bin, learnt only while the
  // microphone is nearly all echo: as much of its power coherent with the
  // echo estimate as usual then. A near talker anywhere in the band stops
  // the learning, so his power is never taken for echo.
  double coherent = 0, total = 0;
  for (std::size_t k = 0; k < bins_; ++k) {
    cyd_[k] = (syd_re_[k] * syd_re_[k] + syd_im_[k] * syd_im_[k]) / (syy_[k] * sdd_[k] + kTiny);
    coherent += cyd_[k] * sdd_[k];
    total += sdd_[k];
  }
  const float share = total > 0 ? static_cast<float>(coherent / total) : 0.0f;
  const float usual =
      std::clamp(far_alone_share_ - kFarAloneMargin, kFarAloneCoherence, kFarAloneCertain);
  far_alone_ = total > 0 && share > usual;
  // A changed room: the echo estimate is the old room's, so less of the
  // microphone is coherent with it, and all of it is still echo. What is
  // usual follows it there too: once the new room is learnt, the filter may
  // leave more of the echo than the old room's did, and a far end alone
  // measured against the old room's share would be taken for double talk.
  const bool subtract_fully =
      far_alone_ || (relearning && total > 0 && share > kFarAloneCoherence);
  if (subtract_fully)
    far_alone_share_ = kFarAloneSmoothing * far_alone_share_ + (1 - kFarAloneSmoothing) * share;
  if (far_alone_) {
    ++far_alone_frames_;
    for (std::size_t k = 0; k < bins_; ++k) {
      if (syy_[k] < 1e-10f || cyd_[k] < kLeakCoherence) continue;
      leaks_[k] += kLeakRise * (std::min(1.0f, see_[k] / syy_[k]) - leaks_[k]);
    }
  }
  double high_num = 0, high_den = 0;
  const auto high_first = static_cast<std::size_t>(kHighFirst * static_cast<float>(bins_ - 1));
  double coherent_error = 0, error_total = 0;
  for (std::size_t k = 0; k < bins_; ++k) {
    coherence_[k] = (sye_re_[k] * sye_re_[k] + sye_im_[k] * sye_im_[k]) /
                    (syy_[k] * see_[k] + kTiny);
    coherent_error +=
        std::max(0.0f, (coherence_[k] - kCoherenceBias) / (1 - kCoherenceBias)) * see_[k];
    error_total += see_[k];
  }
  double_talk_ = !far_alone_ && !relearning &&
                 coherent_error <= kMovedEchoShare * error_total;
  double fast_total = 0;
  for (std::size_t k = 0; k < bins_; ++k) fast_total += see_fast_[k];
  onset_ = !far_alone_ && !relearning && fast_total > kOnsetRise * error_total;
  for (std::size_t k = 0; k < bins_; ++k) {
    // Averaged over neighbouring bins, the estimate of an unrelated pair's
    // coherence stays near its bias instead of jumping about it.
    const std::size_t from = k >= kCoherenceSpread ? k - kCoherenceSpread : 0;
    const std::size_t to = std::min(bins_, k + kCoherenceSpread + 1);
    float sum = 0;
    for (std::size_t j = from; j < to; ++j) sum += coherence_[j];
    const float coherence = std::max(
        0.0f, (sum / static_cast<float>(to - from) - kCoherenceBias) / (1 - kCoherenceBias));
    // While the near talker talks, only what is coherent with the estimate
    // is taken for echo: the learnt share is a power, and a bin's power is
    // mostly his wherever the echo beside him is not much louder.
    const float coherent_residual = std::min(coherence * see_[k], kCoherentCap * syy_[k]);
    // The error holds little echo: the bin's echo is weaker than the error
    // altogether, and what the filter leaves of it (coherent with the
    // estimate, and the share it never explains) is well below the error.
    echo_free_[k] = evidence == EchoEvidence::kSilent ||
                    (evidence == EchoEvidence::kMeasured && far_alone_frames_ >= kMeasureFrames &&
                     syy_[k] < kEchoFreeEstimate * see_[k] &&
                     coherent_residual + leaks_[k] * syy_[k] < kEchoFreeShare * see_[k]);
    const float residual =
        subtract_fully ? coherent_residual + leaks_[k] * syy_[k] : coherent_residual;
    const float subtraction = subtract_fully ? kOverSubtraction : kDoubleTalkSubtraction;
    const float error_power = std::max(see_[k], kFastShare * see_fast_[k]);
    float g = 1.0f - subtraction * residual / (error_power + kTiny);
    g = std::clamp(g, kFloor, 1.0f);
    gain_[k] = g < gain_[k] ? g : kRelease * gain_[k] + (1 - kRelease) * g;
    // What is left is at least the room's background.
    gains[k] = std::max(gain_[k], std::min(1.0f, std::sqrt(background_[k] / (see_[k] + kTiny))));
    if (k >= high_first) {
      high_num += syy_[k] + residual;
      high_den += sdd_[k];
    }
  }
  // Above the low band nothing is cancelled: the share of echo (estimate
  // and what is left of it) in the microphone's top bins says how much of
  // the band is echo.
  const float echo_share = high_den > 0 ? static_cast<float>(high_num / high_den) : 0.0f;
  high_smoothed_ = kSmoothing * high_smoothed_ + (1 - kSmoothing) * high_power;
  TrackBackground(high_power, evidence == EchoEvidence::kSilent ||
                                 (evidence == EchoEvidence::kMeasured &&
                                  far_alone_frames_ >= kMeasureFrames &&
                                  echo_share < kHighEchoFreeShare));
  float g = 1.0f - kHighOverSubtraction * echo_share;
  g = std::clamp(g, kFloor, 1.0f);
  high_gain_ = g < high_gain_ ? g : kRelease * high_gain_ + (1 - kRelease) * g;
  if (high_smoothed_ <= 0) return high_gain_;
  return std::max(high_gain_, std::min(1.0f, std::sqrt(background_[bins_] / high_smoothed_)));
}

double ResidualSuppressor::echo_lag() const {
  // An echo that arrives d samples later than the estimate Y is Y e^(-j w d),
  // so the error holds (e^(-j w d) - 1) Y ~ -j w d Y of it, and
  // Im(Y conj(E)) = w d |Y|^2 per bin. Each bin's measure of d is as
  // uncertain as its error is loud against w^2 |Y|^2: the least-squares fit
  // weighs it by w^2 |Y|^2 / |E|^2, so that the bins a near talker fills
  // count little. (Not the lowest two bins, where the frame's window blurs
  // the phase, nor the highest, whose phase is that of a real number.)
  constexpr float kTiny = 1e-12f;
  double fit = 0, weight = 0;
  for (std::size_t k = 2; k + 1 < bins_; ++k) {
    const double w = std::numbers::pi * static_cast<double>(k) / static_cast<double>(bins_ - 1);
    const double error = see_[k] + kTiny;
    fit += w * sye_im_[k] / error;
    weight += w * w * syy_[k] / error;
  }
  return weight > 0 ? fit / weight : 0.0;
}
