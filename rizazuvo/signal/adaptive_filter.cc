#include "rizazuvo/signal/adaptive_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Normalised step of the background (per bin, over all partitions' power).
constexpr float kStep = 0.5f;
constexpr double kEnergySmoothing = 0.7;
// The background takes over after this many blocks in a row with an error
// clearly below the foreground's.
constexpr int kBetterBlocks = 3;
constexpr double kBetterRatio = 0.7;
// ... and is put back after this many blocks of an error far above it.
constexpr int kWorseBlocks = 6;
constexpr double kWorseRatio = 4.0;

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

void AdaptiveFilter::Reset() {
  for (Filter* f : {&foreground_, &background_}) {
    std::fill(f->re.begin(), f->re.end(), 0.0f);
    std::fill(f->im.begin(), f->im.end(), 0.0f);
  }
  fg_error_energy_ = bg_error_energy_ = mic_energy_ = 0;
  better_blocks_ = worse_blocks_ = 0;
  constrain_next_ = 0;
}

void AdaptiveFilter::Filtering(const Filter& filter, const ReferenceHistory& reference,
                               std::size_t bulk, const float* mic, float* echo, float* error) {
  std::fill(acc_re_.begin(), acc_re_.end(), 0.0f);
  std::fill(acc_im_.begin(), acc_im_.end(), 0.0f);
  float* ar = acc_re_.data();
  float* ai = acc_im_.data();
  for (std::size_t p = 0; p < partitions_; ++p) {
    const float* xr = reference.re(bulk + p);
    const float* xi = reference.im(bulk + p);
    const float* hr = &filter.re[p * kBins];
    const float* hi = &filter.im[p * kBins];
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

void AdaptiveFilter::Constrain(Filter& filter, std::size_t partition) {
  float* hr = &filter.re[partition * kBins];
  float* hi = &filter.im[partition * kBins];
  fft_.Inverse(hr, hi, frame_.data());
  constexpr float kScale = 1.0f / kFftSize;
  for (std::size_t t = 0; t < kBlock; ++t) frame_[t] *= kScale;
  std::fill(frame_.begin() + kBlock, frame_.end(), 0.0f);
  fft_.Forward(frame_.data(), hr, hi);
}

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
  if (bg_error_energy_ + floor < kBetterRatio * fg_error_energy_ &&
      bg_error_energy_ < mic_energy_) {
    if (++better_blocks_ >= kBetterBlocks) {
      foreground_ = background_;
      ++takeovers_;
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

  // Normalised LMS per bin over the partitions' reference power.
  std::fill(input_power_.begin(), input_power_.end(), 0.0f);
  float total = 0;
  for (std::size_t p = 0; p < partitions_; ++p) {
    const float* xr = reference.re(bulk + p);
    const float* xi = reference.im(bulk + p);
    for (std::size_t k = 0; k < kBins; ++k) input_power_[k] += xr[k] * xr[k] + xi[k] * xi[k];
  }
  for (float v : input_power_) total += v;
  // Bins the reference hardly reaches adapt slowly instead of amplifying noise.
  const float regularisation =
      0.01f * total / static_cast<float>(kBins) + 1e-7f * kFftSize * static_cast<float>(partitions_);
  for (std::size_t k = 0; k < kBins; ++k) input_power_[k] = kStep / (input_power_[k] + regularisation);

  std::fill(frame_.begin(), frame_.begin() + kBlock, 0.0f);
  std::copy(bg_error_.begin(), bg_error_.end(), frame_.begin() + kBlock);
  fft_.Forward(frame_.data(), err_re_.data(), err_im_.data());
  for (std::size_t k = 0; k < kBins; ++k) {
    err_re_[k] *= input_power_[k];
    err_im_[k] *= input_power_[k];
  }
  const float* er = err_re_.data();
  const float* ei = err_im_.data();
  for (std::size_t p = 0; p < partitions_; ++p) {
    const float* xr = reference.re(bulk + p);
    const float* xi = reference.im(bulk + p);
    float* hr = &background_.re[p * kBins];
    float* hi = &background_.im[p * kBins];
    for (std::size_t k = 0; k < kBins; ++k) {
      // conj(X) E
      hr[k] += xr[k] * er[k] + xi[k] * ei[k];
      hi[k] += xr[k] * ei[k] - xi[k] * er[k];
    }
  }
  Constrain(background_, constrain_next_);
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
  for (Filter* f : {&foreground_, &background_}) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) * samples / kFftSize;
      const auto c = static_cast<float>(std::cos(angle));
      const auto s = static_cast<float>(std::sin(angle));
      for (std::size_t p = 0; p < partitions_; ++p) {
        float& re = f->re[p * kBins + k];
        float& im = f->im[p * kBins + k];
        const float r = re * c - im * s;
        im = re * s + im * c;
        re = r;
      }
    }
  }
}

double AdaptiveFilter::foreground_energy() const {
  double sum = 0;
  for (std::size_t i = 0; i < foreground_.re.size(); ++i)
    sum += static_cast<double>(foreground_.re[i]) * foreground_.re[i] +
           static_cast<double>(foreground_.im[i]) * foreground_.im[i];
  return sum / kFftSize;
}

std::vector<float> AdaptiveFilter::ForegroundResponse() {
  std::vector<float> out(partitions_ * kBlock);
  for (std::size_t p = 0; p < partitions_; ++p) {
    fft_.Inverse(&foreground_.re[p * kBins], &foreground_.im[p * kBins], frame_.data());
    for (std::size_t t = 0; t < kBlock; ++t) out[p * kBlock + t] = frame_[t] / kFftSize;
  }
  return out;
}
