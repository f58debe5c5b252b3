#include "rizazuvo/signal/adaptive_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

// The room's expected response: the first partition holds up to kPriorEnergy,
// later ones fall as a reverberation time of kPriorRt60 s makes them.
constexpr float kPriorEnergy = 0.5f;
constexpr float kPriorRt60 = 0.6f;
// The model forgets: how much of a partition's variance a block keeps (A^2).
constexpr float kTransition = 0.9995f;
// A partition never becomes so certain that a changed room is learnt slowly.
constexpr float kVarianceFloor = 3e-2f;
// The error's power per bin, over a few blocks.
constexpr float kErrorSmoothing = 0.5f;
// A changed room: the share of the error's power coherent with the
// reference at the model's strongest partition (over about 100 ms) rises
// above what a converged model leaves (about 0.1, mostly the estimate's
// bias); a near talker lowers it. From kRelearnShare on, the background's
// uncertainty is raised towards the prior, fully kRelearnRange above it, so
// the room is learnt again at the speed of a fresh start.
constexpr float kCoherenceSmoothing = 0.9f;
constexpr float kRelearnShare = 0.3f;
constexpr float kRelearnRange = 0.1f;
// Relearning is reported for about a second after the share last rose above
// kRelearnShare: the share falls as the background learns, well before the
// foreground takes over.
constexpr int kRelearnHoldBlocks = 94;
constexpr double kEnergySmoothing = 0.7;
// The background takes over after this many blocks in a row with an error
// clearly below the foreground's.
constexpr int kBetterBlocks = 3;
constexpr double kBetterRatio = 0.7;
// ... and is put back after this many blocks of an error far above it.
constexpr int kWorseBlocks = 6;
constexpr double kWorseRatio = 4.0;
// The background moves by turning each partition's phase for moves up to
// this many samples (see Advance).
constexpr double kLargestRotation = 0.1;

}  // namespace

ReferenceHistory::ReferenceHistory(std::size_t depth)
    : depth_(depth), re_(depth * kBins), im_(depth * kBins) {
  Clear();
}

void ReferenceHistory::Clear() {
  std::fill(re_.begin(), re_.end(), 0.0f);
  std::fill(im_.begin(), im_.end(), 0.0f);
  std::fill(power_.begin(), power_.end(), 0.0f);
  std::fill(frame_.begin(), frame_.end(), 0.0f);
  block_energy_ = 0;
}

void ReferenceHistory::Push(const float* block) {
  std::copy(frame_.begin() + kBlock, frame_.end(), frame_.begin());
  std::copy(block, block + kBlock, frame_.begin() + kBlock);
  newest_ = (newest_ + 1) % depth_;
  float* re = &re_[newest_ * kBins];
  float* im = &im_[newest_ * kBins];
  fft_.Forward(frame_.data(), re, im);
  float energy = 0;
  for (std::size_t t = 0; t < kBlock; ++t) energy += block[t] * block[t];
  block_energy_ = energy;
  for (std::size_t k = 0; k < kBins; ++k) power_[k] = re[k] * re[k] + im[k] * im[k];
}

AdaptiveFilter::AdaptiveFilter(std::size_t partitions) : partitions_(partitions) {
  foreground_.re.resize(partitions * kBins);
  foreground_.im.resize(partitions * kBins);
  background_ = foreground_;
  Reset();
}

void AdaptiveFilter::ScaleForeground(float gain) {
  for (float& v : foreground_.re) v *= gain;
  for (float& v : foreground_.im) v *= gain;
}

void AdaptiveFilter::Reset() {
  prior_.resize(partitions_);
  variance_.resize(partitions_ * kBins);
  error_power_.assign(kBins, 0.0f);
  for (std::size_t p = 0; p < partitions_; ++p) {
    prior_[p] = kPriorEnergy * std::exp(-13.8f * static_cast<float>(p * kBlock) /
                                        (kPriorRt60 * 12000.0f));
    std::fill_n(&variance_[p * kBins], kBins, prior_[p]);
  }
  for (Filter* f : {&foreground_, &background_}) {
    std::fill(f->re.begin(), f->re.end(), 0.0f);
    std::fill(f->im.begin(), f->im.end(), 0.0f);
  }
  fg_error_energy_ = bg_error_energy_ = mic_energy_ = 0;
  better_blocks_ = worse_blocks_ = 0;
  keep_foreground_ = false;
  constrain_next_ = 0;
  for (auto* v : {&sxe_re_, &sxe_im_, &sxx_, &see_}) std::fill(v->begin(), v->end(), 0.0f);
  partition_energy_.assign(partitions_, 0.0f);
  strongest_ = 0;
  coherent_share_ = 0;
  relearn_hold_ = 0;
}

void AdaptiveFilter::Filtering(const Filter& filter, const ReferenceHistory& reference,
                               std::size_t bulk, const float* mic, float* echo, float* error) {
  std::fill(acc_re_.begin(), acc_re_.end(), 0.0f);
  std::fill(acc_im_.begin(), acc_im_.end(), 0.0f);
  // Restrict: no two of these overlap, so that the compiler may work on
  // many bins at a time.
  float* __restrict ar = acc_re_.data();
  float* __restrict ai = acc_im_.data();
  for (std::size_t p = 0; p < partitions_; ++p) {
    const float* __restrict xr = reference.re(bulk + p);
    const float* __restrict xi = reference.im(bulk + p);
    const float* __restrict hr = &filter.re[p * kBins];
    const float* __restrict hi = &filter.im[p * kBins];
    for (std::size_t k = 0; k < kBins; ++k) {
      ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
      ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
    }
  }
  fft_.Inverse(ar, ai, frame_.data());
  constexpr float kScale = 1.0f / kFftSize;
  for (std::size_t t = 0; t < kBlock; ++t) {
    echo[t] = frame_[kBlock + t] * kScale;
    error[t] = mic[t] - echo[t];
  }
}

void AdaptiveFilter::Predict(const ReferenceHistory& reference, std::size_t bulk,
                             std::size_t partitions, float* echo) {
  std::fill(acc_re_.begin(), acc_re_.end(), 0.0f);
  std::fill(acc_im_.begin(), acc_im_.end(), 0.0f);
  float* ar = acc_re_.data();
  float* ai = acc_im_.data();
  for (std::size_t p = 0; p < std::min(partitions, partitions_); ++p) {
    const float* xr = reference.re(bulk + p);
    const float* xi = reference.im(bulk + p);
    const float* hr = &foreground_.re[p * kBins];
    const float* hi = &foreground_.im[p * kBins];
    for (std::size_t k = 0; k < kBins; ++k) {
      ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
      ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
    }
  }
  fft_.Inverse(ar, ai, frame_.data());
  constexpr float kScale = 1.0f / kFftSize;
  for (std::size_t t = 0; t < kBlock; ++t) echo[t] = frame_[kBlock + t] * kScale;
}

void AdaptiveFilter::Constrain(Filter& filter, std::size_t partition) {
  float* hr = &filter.re[partition * kBins];
  float* hi = &filter.im[partition * kBins];
  fft_.Inverse(hr, hi, frame_.data());
  constexpr float kScale = 1.0f / kFftSize;
  for (std::size_t t = 0; t < kBlock; ++t) frame_[t] *= kScale;
  std::fill(frame_.begin() + kBlock, frame_.end(), 0.0f);
  fft_.Forward(frame_.data(), hr, hi);
}

namespace {

// One partition's step: its taps move along conj(X) E by the Kalman gain,
// and its uncertainty shrinks by what was learnt, then moves toward the
// taps' own power (the room may change), never below `floor`. No two of
// the arrays overlap (restrict), so that the compiler works on many bins
// at a time.
void UpdatePartition(const float* __restrict xr, const float* __restrict xi,
                     const float* __restrict er, const float* __restrict ei,
                     const float* __restrict inverse_predicted, float floor,
                     float* __restrict hr, float* __restrict hi, float* __restrict var) {
  for (std::size_t k = 0; k < AdaptiveFilter::kBins; ++k) {
    const float gain = var[k] * inverse_predicted[k];
    const float x2 = xr[k] * xr[k] + xi[k] * xi[k];
    hr[k] += gain * (xr[k] * er[k] + xi[k] * ei[k]);
    hi[k] += gain * (xr[k] * ei[k] - xi[k] * er[k]);
    const float updated = var[k] * (1.0f - 0.5f * gain * x2);
    const float drifted = kTransition * updated + (1 - kTransition) * (hr[k] * hr[k] + hi[k] * hi[k]);
    var[k] = drifted > floor ? drifted : floor;
  }
}

}  // namespace

void AdaptiveFilter::Process(const ReferenceHistory& reference, std::size_t bulk,
                             const float* mic, float* echo, float* error, bool adapt) {
  Filtering(foreground_, reference, bulk, mic, echo, error);
  Filtering(background_, reference, bulk, mic, bg_echo_.data(), bg_error_.data());

  double fg = 0, bg = 0, m = 0;
  for (std::size_t t = 0; t < kBlock; ++t) {
    fg += static_cast<double>(error[t]) * error[t];
    bg += static_cast<double>(bg_error_[t]) * bg_error_[t];
    m += static_cast<double>(mic[t]) * mic[t];
  }
  fg_error_energy_ = kEnergySmoothing * fg_error_energy_ + (1 - kEnergySmoothing) * fg;
  bg_error_energy_ = kEnergySmoothing * bg_error_energy_ + (1 - kEnergySmoothing) * bg;
  mic_energy_ = kEnergySmoothing * mic_energy_ + (1 - kEnergySmoothing) * m;

  if (!adapt) return;

  // Which filter is better; decided before this block's adaptation.
  const double floor = 1e-10 * kBlock;
  if (!keep_foreground_ && bg_error_energy_ + floor < kBetterRatio * fg_error_energy_ &&
      bg_error_energy_ < mic_energy_) {
    if (++better_blocks_ >= kBetterBlocks) {
      foreground_ = background_;
      better_blocks_ = 0;
      fg_error_energy_ = bg_error_energy_;
      std::copy(bg_echo_.begin(), bg_echo_.end(), echo);
      std::copy(bg_error_.begin(), bg_error_.end(), error);
    }
  } else {
    better_blocks_ = 0;
  }
  if (bg_error_energy_ > kWorseRatio * fg_error_energy_ + floor &&
      bg_error_energy_ > mic_energy_) {
    if (++worse_blocks_ >= kWorseBlocks) {
      background_ = foreground_;
      worse_blocks_ = 0;
      bg_error_energy_ = fg_error_energy_;
      return;
    }
  } else {
    worse_blocks_ = 0;
  }

  std::fill(frame_.begin(), frame_.begin() + kBlock, 0.0f);
  std::copy(bg_error_.begin(), bg_error_.end(), frame_.begin() + kBlock);
  fft_.Forward(frame_.data(), err_re_.data(), err_im_.data());
  const float* er = err_re_.data();
  const float* ei = err_im_.data();

  // Kalman gain per bin and partition (diagonal): the partition's
  // uncertainty over the uncertainty of the whole prediction plus the
  // error's power, which holds the near talker and the noise. A near talker
  // makes the gain small by itself; a partition the model is sure of moves
  // little.
  std::fill(input_power_.begin(), input_power_.end(), 0.0f);
  float* predicted = input_power_.data();
  for (std::size_t p = 0; p < partitions_; ++p) {
    const float* xr = reference.re(bulk + p);
    const float* xi = reference.im(bulk + p);
    const float* var = &variance_[p * kBins];
    for (std::size_t k = 0; k < kBins; ++k) predicted[k] += var[k] * (xr[k] * xr[k] + xi[k] * xi[k]);
  }
  {
    const float* xr = reference.re(bulk + strongest_);
    const float* xi = reference.im(bulk + strongest_);
    const float a = kCoherenceSmoothing, b = 1 - kCoherenceSmoothing;
    double coherent = 0, total = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      sxe_re_[k] = a * sxe_re_[k] + b * (xr[k] * er[k] + xi[k] * ei[k]);
      sxe_im_[k] = a * sxe_im_[k] + b * (xr[k] * ei[k] - xi[k] * er[k]);
      sxx_[k] = a * sxx_[k] + b * (xr[k] * xr[k] + xi[k] * xi[k]);
      see_[k] = a * see_[k] + b * (er[k] * er[k] + ei[k] * ei[k]);
      coherent += (sxe_re_[k] * sxe_re_[k] + sxe_im_[k] * sxe_im_[k]) / (sxx_[k] + 1e-12f);
      total += see_[k];
    }
    coherent_share_ = total > 0 ? static_cast<float>(coherent / total) : 0.0f;
  }
  for (std::size_t k = 0; k < kBins; ++k) {
    const float e2 = er[k] * er[k] + ei[k] * ei[k];
    error_power_[k] = kErrorSmoothing * error_power_[k] + (1 - kErrorSmoothing) * e2;
    // 1 / (predicted + R/M * error power)
    predicted[k] = 1.0f / (predicted[k] + 0.5f * error_power_[k] + 1e-12f);
  }
  const float relearn = std::clamp((coherent_share_ - kRelearnShare) / kRelearnRange, 0.0f, 1.0f);
  if (relearn > 0) {
    relearn_hold_ = kRelearnHoldBlocks;
  } else if (relearn_hold_ > 0) {
    --relearn_hold_;
  }
  for (std::size_t p = 0; p < partitions_; ++p) {
    const float floor = std::max(kVarianceFloor, relearn) * prior_[p];
    UpdatePartition(reference.re(bulk + p), reference.im(bulk + p), er, ei, predicted, floor,
                    &background_.re[p * kBins], &background_.im[p * kBins],
                    &variance_[p * kBins]);
  }
  // One partition a block is brought back to a causal response of kBlock
  // taps; the others drift little in between.
  Constrain(background_, constrain_next_);
  {
    const float* hr = &background_.re[constrain_next_ * kBins];
    const float* hi = &background_.im[constrain_next_ * kBins];
    float energy = 0;
    for (std::size_t k = 0; k < kBins; ++k) energy += hr[k] * hr[k] + hi[k] * hi[k];
    partition_energy_[constrain_next_] = energy;
    strongest_ = static_cast<std::size_t>(
        std::max_element(partition_energy_.begin(), partition_energy_.end()) -
        partition_energy_.begin());
  }
  constrain_next_ = (constrain_next_ + 1) % partitions_;
}

void AdaptiveFilter::MoveBulk(long blocks) {
  if (blocks == 0) return;
  // Tap at partition p with the old bulk sits at partition p - blocks now.
  for (Filter* f : {&foreground_, &background_}) {
    Filter moved{std::vector<float>(f->re.size(), 0.0f), std::vector<float>(f->im.size(), 0.0f)};
    for (std::size_t p = 0; p < partitions_; ++p) {
      const long to = static_cast<long>(p) - blocks;
      if (to < 0 || to >= static_cast<long>(partitions_)) continue;
      std::copy_n(&f->re[p * kBins], kBins, &moved.re[static_cast<std::size_t>(to) * kBins]);
      std::copy_n(&f->im[p * kBins], kBins, &moved.im[static_cast<std::size_t>(to) * kBins]);
    }
    *f = std::move(moved);
  }
}

void AdaptiveFilter::Advance(double samples) {
  if (samples == 0) return;
  // The foreground is what is heard, and it does not adapt: it is
  // resampled exactly. The background adapts every block and is brought
  // back to causal partitions one a block, so for the small moves that
  // follow a slide (a few hundredths of a sample, every 85 ms at most) a
  // rotation of each partition's phase does: it costs about a tenth of a
  // resampling, and what it misplaces at the partitions' edges (about
  // `samples` times the taps there) is learnt away within a few blocks.
  Resample(foreground_, samples);
  if (std::abs(samples) <= kLargestRotation) {
    Rotate(background_, samples);
  } else {
    Resample(background_, samples);
  }
}

void AdaptiveFilter::Resample(Filter& filter, double samples) {
  // The impulse response itself is resampled at t + samples (a windowed
  // sinc for the fraction) and cut into partitions again, so that what
  // crosses a partition's edge lands in the next one.
  constexpr std::size_t kHalf = 16;
  const double whole = std::floor(samples);
  const double fraction = samples - whole;
  const bool integral = fraction == 0;
  std::array<float, 2 * kHalf> taps{};
  for (std::size_t j = 0; j < taps.size(); ++j) {
    // Tap j weighs h[t + whole - kHalf + 1 + j], at distance d from t + samples.
    const double d = static_cast<double>(j) - (kHalf - 1) - fraction;
    const double sinc =
        std::abs(d) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
    const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * d / (kHalf + 1));
    taps[j] = static_cast<float>(sinc * window);
  }
  // The response between zeros wide enough that every tap reads inside.
  const std::size_t pad = static_cast<std::size_t>(std::abs(whole)) + kHalf + 1;
  padded_.assign(partitions_ * kBlock + 2 * pad, 0.0f);
  for (std::size_t p = 0; p < partitions_; ++p) {
    fft_.Inverse(&filter.re[p * kBins], &filter.im[p * kBins], frame_.data());
    for (std::size_t t = 0; t < kBlock; ++t) padded_[pad + p * kBlock + t] = frame_[t] / kFftSize;
  }
  for (std::size_t p = 0; p < partitions_; ++p) {
    // Output t of this partition is from[t] (whole samples) or
    // sum over j of taps[j] from[t + j].
    const long first = static_cast<long>(pad + p * kBlock) + static_cast<long>(whole) -
                       (integral ? 0L : static_cast<long>(kHalf - 1));
    const float* from = &padded_[static_cast<std::size_t>(first)];
    float* __restrict out = frame_.data();
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    if (integral) {
      std::copy_n(from, kBlock, out);
    } else {
      // Tap by tap over the whole block, which the compiler vectorises.
      for (std::size_t j = 0; j < taps.size(); ++j) {
        const float tap = taps[j];
        const float* __restrict in = from + j;
        for (std::size_t t = 0; t < kBlock; ++t) out[t] += tap * in[t];
      }
    }
    fft_.Forward(frame_.data(), &filter.re[p * kBins], &filter.im[p * kBins]);
  }
}

void AdaptiveFilter::Rotate(Filter& filter, double samples) {
  // h(t + s) has the spectrum H e^{j w s}; the Nyquist bin stays real. Each
  // partition turns on its own, so what should cross its edges wraps round
  // within it instead.
  std::array<float, kBins> turn_re{}, turn_im{};
  for (std::size_t k = 0; k < kBins; ++k) {
    const double angle = 2 * std::numbers::pi * static_cast<double>(k) * samples / kFftSize;
    turn_re[k] = static_cast<float>(std::cos(angle));
    turn_im[k] = k + 1 == kBins ? 0.0f : static_cast<float>(std::sin(angle));
  }
  const float* __restrict cr = turn_re.data();
  const float* __restrict ci = turn_im.data();
  for (std::size_t p = 0; p < partitions_; ++p) {
    float* __restrict hr = &filter.re[p * kBins];
    float* __restrict hi = &filter.im[p * kBins];
    for (std::size_t k = 0; k < kBins; ++k) {
      const float r = hr[k] * cr[k] - hi[k] * ci[k];
      hi[k] = hr[k] * ci[k] + hi[k] * cr[k];
      hr[k] = r;
    }
  }
}
