#include "rizazuvo/signal/delay_estimator.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// About 1.5 s of blocks of 10.7 ms.
constexpr float kSmoothing = 0.993f;
// A band's running level follows its power within about half a second.
constexpr float kLevelSmoothing = 0.98f;
// Chance agreement is a mismatch of 0.5; an echo at the best lag brings it
// well below.
constexpr float kFoundBelow = 0.40f;
constexpr float kLostAbove = 0.44f;
// ... and below the other lags too: an echo arrives at one delay (and the
// room's reflections just after it), so most lags still agree by chance
// only. Signals that agree about as well at every lag (steady sounds in
// both, a pulse both carry at the same instant, whose aftermath looks alike
// at any small shift) hold no delay to find, so no echo either.
constexpr float kFoundStandOut = 0.05f;
constexpr float kLostStandOut = 0.03f;
// Blocks of active reference before a lag is believed.
constexpr std::size_t kMinUpdates = 40;
// The smoothed mismatch starts at chance, and that start weighs in for
// seconds: a distorted, reverberant echo only brings it below kFoundBelow
// after about two seconds of speech. The best lag's own blocks, without
// that start, say sooner that an echo is likely: once it has seen 40
// blocks of its own (its start's share below 0.993^40 = 0.755) that agree
// well below chance, and it stands out as a find asks. Likely holds until
// that evidence weakens (its own agreement back above kFoundBelow, or the
// lag standing out less than a find keeps), so that the canceller does not
// start and stop on its noise.
constexpr float kLikelyBelow = 0.36f;
// A found echo is given up after 3 s of blocks that say it is gone: the
// reference active, the microphone quiet but for its background, and the
// found lag no longer agreeing (as kLostAbove and kLostStandOut tell). While
// a near talker talks, the agreement falls too, and that says nothing.
constexpr std::size_t kLostBlocks = 281;
constexpr float kLikelyStartShare = 0.76f;

}  // namespace

DelayEstimator::DelayEstimator(std::size_t max_lag, std::size_t bins, std::size_t first_bin,
                               std::size_t last_bin, std::size_t min_lag)
    : max_lag_(max_lag), min_lag_(std::min(min_lag, max_lag - 1)), sorted_(max_lag_ - min_lag_) {
  last_bin = std::min(last_bin, bins - 1);
  // Bands widen with frequency (equal ratios), at least one bin each.
  const double ratio = std::pow(static_cast<double>(last_bin + 1) / first_bin, 1.0 / kBands);
  double edge = static_cast<double>(first_bin);
  band_start_.push_back(first_bin);
  for (std::size_t b = 1; b <= kBands; ++b) {
    edge *= ratio;
    const std::size_t start = std::max(band_start_.back() + 1, static_cast<std::size_t>(edge));
    band_start_.push_back(std::min(start, last_bin + 1));
  }
  band_start_.back() = last_bin + 1;
  Reset();
}

void DelayEstimator::Reset() {
  reference_level_.assign(kBands, 0.0f);
  mic_level_.assign(kBands, 0.0f);
  reference_bits_.assign(max_lag_, 0);
  reference_active_.assign(max_lag_, 0);
  mismatch_.assign(max_lag_, 0.5f);
  prior_weight_.assign(max_lag_, 1.0f);
  newest_ = 0;
  updates_ = 0;
  lag_ = min_lag_;
  found_ = false;
  likely_ = false;
  unanswered_ = 0;
}

std::uint32_t DelayEstimator::Bits(const float* power, std::vector<float>& level,
                                   const float* floor) {
  std::uint32_t bits = 0;
  for (std::size_t b = 0; b < kBands; ++b) {
    float sum = 0;
    for (std::size_t k = band_start_[b]; k < band_start_[b + 1]; ++k) sum += power[k];
    const float log_power = std::log2(sum + floor[0]);
    // The level starts at the first block's, so that the first bits mean something.
    level[b] = level[b] == 0.0f ? log_power
                                : kLevelSmoothing * level[b] + (1 - kLevelSmoothing) * log_power;
    if (log_power > level[b]) bits |= 1u << b;
  }
  return bits;
}

void DelayEstimator::Update(const float* reference_power, const float* mic_power,
                            bool near_quiet) {
  // Below about -90 dBFS per band nothing is compared: silence has no shape.
  static const float kFloor[1] = {1e-6f};
  float reference_energy = 0;
  for (std::size_t k = band_start_.front(); k < band_start_.back(); ++k)
    reference_energy += reference_power[k];
  newest_ = (newest_ + 1) % max_lag_;
  const bool active = reference_energy > 1e-3f;
  reference_active_[newest_] = active ? 1 : 0;
  reference_bits_[newest_] = active ? Bits(reference_power, reference_level_, kFloor) : 0;
  const std::uint32_t mic_bits = Bits(mic_power, mic_level_, kFloor);
  bool any = false;
  for (std::size_t lag = min_lag_; lag < max_lag_; ++lag) {
    const std::size_t slot = (newest_ + max_lag_ - lag) % max_lag_;
    if (reference_active_[slot] == 0) continue;
    any = true;
    const float differ =
        static_cast<float>(std::popcount(reference_bits_[slot] ^ mic_bits)) / kBands;
    mismatch_[lag] = kSmoothing * mismatch_[lag] + (1 - kSmoothing) * differ;
    // (Flushed to zero once negligible, before it would turn denormal.)
    prior_weight_[lag] = prior_weight_[lag] > 1e-6f ? prior_weight_[lag] * kSmoothing : 0.0f;
  }
  if (!any) return;
  ++updates_;
  const auto best =
      std::min_element(mismatch_.begin() + static_cast<std::ptrdiff_t>(min_lag_), mismatch_.end());
  const float best_mismatch = *best;
  if (updates_ < kMinUpdates) return;
  const std::size_t best_lag = static_cast<std::size_t>(best - mismatch_.begin());
  // How well the best lag stands out from the median lag, which chance
  // gives these two signals. Each lag's average is taken without its
  // starting value's share, as the longer lags start later: the median
  // would otherwise lean towards 0.5 for a while.
  const auto unbiased = [this](std::size_t lag) {
    const float w = prior_weight_[lag];
    return w < 1.0f ? (mismatch_[lag] - 0.5f * w) / (1.0f - w) : 0.5f;
  };
  for (std::size_t lag = min_lag_; lag < max_lag_; ++lag) sorted_[lag - min_lag_] = unbiased(lag);
  const auto middle = sorted_.begin() + static_cast<std::ptrdiff_t>(sorted_.size() / 2);
  std::nth_element(sorted_.begin(), middle, sorted_.end());
  const float own = unbiased(best_lag);  // the best lag's own agreement
  const float stand_out = *middle - own;
  if (!found_) {
    lag_ = best_lag;
    found_ = best_mismatch < kFoundBelow && stand_out > kFoundStandOut;
    if (found_) {
      likely_ = false;
    } else if (!likely_) {
      likely_ = prior_weight_[best_lag] < kLikelyStartShare && own < kLikelyBelow &&
                stand_out > kFoundStandOut;
    } else if (own > kFoundBelow || stand_out < kLostStandOut) {
      likely_ = false;
    }
  } else if (best_mismatch > kLostAbove || stand_out < kLostStandOut) {
    if (near_quiet && ++unanswered_ >= kLostBlocks) {
      found_ = false;
      unanswered_ = 0;
    }
  } else {
    unanswered_ = 0;
    if (best_lag != lag_ && best_mismatch < mismatch_[lag_] - 0.02f) {
      // A clearly better lag: the loudspeaker's delay changed.
      lag_ = best_lag;
    }
  }
}

void DelayEstimator::Shift(long blocks) {
  if (blocks == 0) return;
  // Reference moved later by `blocks`: the echo now sits `blocks` fewer
  // blocks after it.
  std::vector<float> moved(max_lag_, 0.5f);
  std::vector<float> moved_weight(max_lag_, 1.0f);
  for (std::size_t lag = 0; lag < max_lag_; ++lag) {
    const long to = static_cast<long>(lag) - blocks;
    if (to >= 0 && to < static_cast<long>(max_lag_)) {
      moved[static_cast<std::size_t>(to)] = mismatch_[lag];
      moved_weight[static_cast<std::size_t>(to)] = prior_weight_[lag];
    }
  }
  mismatch_ = moved;
  prior_weight_ = moved_weight;
  const long lag = static_cast<long>(lag_) - blocks;
  lag_ = static_cast<std::size_t>(
      std::clamp(lag, static_cast<long>(min_lag_), static_cast<long>(max_lag_) - 1));
  // The ring of reference bits holds the old placement; it refills within max_lag_ blocks.
}
